#!/usr/bin/env python3
"""Checks the user's guide (docs/guide-ja.md) of a source tree. Usage:
  check_guide.py SOURCE_ROOT

Fails, with one line FILE:LINE: PROBLEM for each, when
  - a text the guide quotes in 「…」 is not the program's own: one of its
    Japanese pieces occurs in none of the program's sources, and the quote is
    not in tests/docs/guide-quotes.txt (the few texts of other programs'
    screens the guide quotes). The pieces are the quote split at … and at runs
    of ASCII: values the program puts in (N, 30, rec_….mp4, a model's name)
    and Markdown's ** stand there in the guide. They must all occur in one
    source; a quote of ASCII alone must occur whole;
  - a quote of that list's pending section (a text of a change not yet in the
    sources) now occurs in the sources: it belongs out of the list;
  - the guide uses a word its style sheet replaces: 箱 (for a dialog; 送信箱,
    the outbox's name, stays), あなた, 知らせ, 中央の値, 本アプリ, a tab name
    padded with spaces (「 基本設定 」); and outside the program's quoted texts
    and code: 監視アプリ or 帰宅 in prose, Webhook in prose (ウェブフック),
    投稿 more than once.
The sources are the program's folders, its packaging and its installer:
adjacent C++ string literals are joined and \\n (NSIS $\\r$\\n) breaks a text,
so a text shown on two lines is quoted as two quotes.
"""
import pathlib
import re
import sys

SOURCE_DIRS = ["app", "config", "core", "delivery", "discord", "gui", "monitor", "settings_ui", "vision",
               "tools", "packaging"]
SOURCE_SUFFIXES = {".cpp", ".h", ".nsi", ".nsh", ".desktop", ".in", ".txt", ".1"}
# Where a value the program puts in at run time may stand.
STAND_IN = re.compile(r"[\x00-\x7f]+|…")


def pieces_found(quote, corpus):
    """None when the quote is found; else the piece (or the quote) that is
    not. The pieces must all occur in one source: a text put together from
    pieces (a mode's words, a time left) is put together in one file."""
    pieces = [piece for piece in STAND_IN.split(quote) if piece]
    if not pieces:
        return None if any(quote in text for text in corpus) else quote
    for piece in pieces:
        if not any(piece in text for text in corpus):
            return piece
    return None if any(all(piece in text for piece in pieces) for text in corpus) else "its pieces in one source"


def corpus_of(root):
    """The sources' texts, one a file."""
    texts = []
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).rglob("*")):
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                text = path.read_text(encoding="utf-8", errors="replace")
                text = re.sub(r'"[ \t]*\r?\n[ \t]*"', "", text)  # "…" "…" across lines
                text = text.replace("$\\r$\\n", "\n").replace("\\n", "\n")
                texts.append(text)
    return texts


def quotes_of(line):
    """The outermost 「…」 of a line, nested quotes kept inside."""
    found, depth, start = [], 0, 0
    for i, ch in enumerate(line):
        if ch == "「":
            if depth == 0:
                start = i + 1
            depth += 1
        elif ch == "」" and depth > 0:
            depth -= 1
            if depth == 0:
                found.append(line[start:i])
    return found


def without_quotes_and_code(line):
    line = re.sub(r"`[^`]*`", "", line)
    out, depth = [], 0
    for ch in line:
        if ch == "「":
            depth += 1
        elif ch == "」" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def read_list(path):
    """The list's quotes, and those of its pending section."""
    others, pending = set(), set()
    section = others
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if line.startswith("# pending"):
            section = pending
        elif line and not line.startswith("#"):
            section.add(line)
    return others, pending


def main():
    root = pathlib.Path(sys.argv[1])
    guide = root / "docs" / "guide-ja.md"
    rel = guide.relative_to(root)
    corpus = corpus_of(root)
    others, pending = read_list(root / "tests" / "docs" / "guide-quotes.txt")
    problems = []
    fence = False
    prose_posts = []
    for number, line in enumerate(guide.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            fence = not fence
            continue
        where = f"{rel}:{number}"
        for word, why in [("あなた", "あなた (the reader is not addressed)"), ("知らせ", "知らせ (通知)"),
                          ("中央の値", "中央の値 (中央値)"), ("本アプリ", "本アプリ (Kestrelwatch)")]:
            if word in line:
                problems.append(f"{where}: {why}")
        if re.search(r"(?<!送信)箱", line):
            problems.append(f"{where}: 箱 (ダイアログ; only 送信箱 stays)")
        if fence:
            continue
        prose = without_quotes_and_code(line)
        for word, why in [("監視アプリ", "監視アプリ as a name in prose (Kestrelwatch)"),
                          ("帰宅", "帰宅 (席に戻る)"), ("Webhook", "Webhook in prose (ウェブフック)")]:
            if word in prose:
                problems.append(f"{where}: {why}")
        if "投稿" in prose:
            prose_posts.append(where)
        for quote in quotes_of(line):
            if quote != quote.strip():
                problems.append(f"{where}: a quote padded with spaces: 「{quote}」")
                continue
            if quote in pending:
                if pieces_found(quote, corpus) is None:
                    problems.append(f"{where}: 「{quote}」 is in the sources now: take it out of the pending list")
                continue
            if quote in others:
                continue
            missing = pieces_found(quote, corpus)
            if missing is not None:
                problems.append(f"{where}: 「{quote}」 is not the program's own text (not found: {missing})")
    if len(prose_posts) > 1:
        problems += [f"{where}: 投稿 in prose more than once (通知)" for where in prose_posts]
    for problem in problems:
        print(problem)
    if not problems:
        print("every quote of the guide is the program's own or listed, and its words follow the style sheet")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
