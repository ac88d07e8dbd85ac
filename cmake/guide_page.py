#!/usr/bin/env python3
"""Turns the user's guide (Markdown) into the one HTML page that ships.

    guide_page.py GUIDE.md OUTPUT.html

Python-Markdown (Debian's python3-markdown) does the conversion; this script
only wraps its output in a page, gives the headings the anchors that the
guide's own table of contents links to (the way GitHub makes them, so the
Markdown reads the same in the repository), joins the source's line breaks
between Japanese characters (a browser shows each as a space, which Japanese
text does not have), and embeds every picture as a data: URI so that the page
is a single file. A link to anything that does not
ship with the page (another document of the repository, a local file) stops
the build with the name of the link: the shipped page must not point at it.
"""

import base64
import html
import pathlib
import re
import sys

import markdown

MIME_TYPES = {
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".gif": "image/gif",
    ".svg": "image/svg+xml",
    ".webp": "image/webp",
}

# Links that leave the page for the web, or stay inside it.
ALLOWED_LINK = re.compile(r"^(#|https?://|mailto:)")

STYLE = """
body { margin: 0; background: #f6f7f9; color: #1d2430;
       font-family: "Noto Sans CJK JP", "Yu Gothic UI", "Meiryo", sans-serif; line-height: 1.75; }
main { max-width: 54rem; margin: 0 auto; padding: 1.5rem 2rem 4rem; background: #fff; }
h1 { font-size: 1.8rem; border-bottom: 3px solid #3b6fd8; padding-bottom: .3rem; }
h2 { font-size: 1.4rem; margin-top: 2.5rem; border-left: 6px solid #3b6fd8; padding-left: .6rem; }
h3 { font-size: 1.15rem; margin-top: 1.8rem; }
table { border-collapse: collapse; margin: 1rem 0; }
th, td { border: 1px solid #c9ced6; padding: .35rem .6rem; vertical-align: top; text-align: left; }
th { background: #eef1f6; }
img { max-width: 100%; height: auto; border: 1px solid #d6dae1; }
code { background: #eef1f6; padding: 0 .25rem; border-radius: 3px; font-size: .92em; }
pre { background: #eef1f6; padding: .6rem .8rem; overflow-x: auto; }
pre code { background: none; padding: 0; }
a { color: #2456b8; }
"""


def github_slug(value, separator):
    """A heading's anchor as GitHub makes it: lower case, punctuation dropped,
    each space a hyphen (letters of every script kept as they are)."""
    value = value.strip().lower()
    value = re.sub(r"[^\w\- ]", "", value)
    return value.replace(" ", separator)


def embed_pictures(body, folder):
    def replace(match):
        src = html.unescape(match.group(2))
        if src.startswith("data:"):
            return match.group(0)
        if re.match(r"^[a-z]+:", src):
            sys.exit(f"guide_page.py: the picture {src} is not a file beside the guide")
        path = folder / src
        mime = MIME_TYPES.get(path.suffix.lower())
        if mime is None or not path.is_file():
            sys.exit(f"guide_page.py: the picture {src} is missing or of an unknown kind")
        data = base64.b64encode(path.read_bytes()).decode("ascii")
        return f'{match.group(1)}"data:{mime};base64,{data}"'

    return re.sub(r'(<img\b[^>]*?\ssrc=)"([^"]*)"', replace, body)


# A line break between two Japanese characters (kana, kanji, full-width forms
# and punctuation) outside <pre>: the source's wrapping, not a space.
JAPANESE = "\u3000-\u30ff\u3400-\u9fff\uff00-\uffef"
WRAP = re.compile(f"(?<=[{JAPANESE}])\n[ \t]*(?=[{JAPANESE}])")


def join_japanese_lines(body):
    parts = re.split(r"(<pre\b.*?</pre>)", body, flags=re.DOTALL)
    return "".join(part if part.startswith("<pre") else WRAP.sub("", part) for part in parts)


def check_links(body):
    bad = [html.unescape(h) for h in re.findall(r'<a\b[^>]*?\shref="([^"]*)"', body)
           if not ALLOWED_LINK.match(html.unescape(h))]
    if bad:
        sys.exit("guide_page.py: links to what does not ship with the page: " + ", ".join(bad))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: guide_page.py GUIDE.md OUTPUT.html")
    source = pathlib.Path(sys.argv[1])
    output = pathlib.Path(sys.argv[2])
    text = source.read_text(encoding="utf-8")
    converter = markdown.Markdown(
        extensions=["tables", "fenced_code", "sane_lists", "toc"],
        extension_configs={"toc": {"slugify": github_slug}},
    )
    body = join_japanese_lines(converter.convert(text))
    check_links(body)
    body = embed_pictures(body, source.parent)
    heading = re.search(r"^#\s+(.+)$", text, re.MULTILINE)
    title = html.escape(heading.group(1).strip()) if heading else "Kestrelwatch"
    page = (
        "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        f"<title>{title}</title>\n<style>{STYLE}</style>\n</head>\n"
        f"<body>\n<main>\n{body}\n</main>\n</body>\n</html>\n"
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    temporary = output.with_name(output.name + ".tmp")
    temporary.write_text(page, encoding="utf-8")
    temporary.replace(output)


if __name__ == "__main__":
    main()
