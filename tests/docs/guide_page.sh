#!/usr/bin/env bash
# The shipped guide page in headless Chromium: it renders, every picture
# loads, every in-page link has its anchor and no link points at anything that
# does not ship with the page.
#   guide_page.sh PAGE.html
set -euo pipefail
page="$1"
[ -s "$page" ] || { echo "no guide page at $page"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The page with a check that runs once it has loaded and writes its verdict
# into the document, which --dump-dom then prints.
cp "$page" "$work/page.html"
cat >> "$work/page.html" <<'SCRIPT'
<script>
window.addEventListener('load', () => {
  const images = [...document.images];
  const broken = images.filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.alt || i.src.slice(0, 40));
  const outside = [...document.querySelectorAll('a[href]')].map(a => a.getAttribute('href'))
    .filter(h => !/^(#|https?:\/\/|mailto:)/.test(h));
  const dangling = [...document.querySelectorAll('a[href^="#"]')]
    .map(a => decodeURIComponent(a.getAttribute('href').slice(1)))
    .filter(id => !document.getElementById(id));
  const verdict = document.createElement('pre');
  verdict.id = 'kw-verdict';
  verdict.textContent = 'images=' + images.length + ' broken=' + JSON.stringify(broken) +
    ' outside=' + JSON.stringify(outside) + ' dangling=' + JSON.stringify(dangling) +
    ' height=' + document.body.scrollHeight;
  document.body.appendChild(verdict);
});
</script>
SCRIPT
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile"
       --virtual-time-budget=5000 --dump-dom)
# Chromium's sandbox does not start as root (CI's user); a user's run keeps it.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
verdict=$(timeout 120 chromium "${flags[@]}" "file://$work/page.html" 2>/dev/null |
          sed -n 's/.*<pre id="kw-verdict">\([^<]*\)<.*/\1/p')
echo "verdict: ${verdict:-none (the page did not load or its check did not run)}"
[[ "$verdict" =~ ^images=([0-9]+)\ broken=\[\]\ outside=\[\]\ dangling=\[\]\ height=([0-9]+)$ ]] || exit 1
[ "${BASH_REMATCH[1]}" -gt 0 ] || { echo "the page shows no picture"; exit 1; }
[ "${BASH_REMATCH[2]}" -gt 1000 ] || { echo "the page is nearly empty"; exit 1; }
# The source's line breaks inside Japanese text are joined (a browser would
# show each as a space), except in code blocks.
wrapped=$(perl -CSD -0777 -ne 's{<pre\b.*?</pre>}{}gs; my $j = qr/[\x{3000}-\x{30ff}\x{3400}-\x{9fff}\x{ff00}-\x{ffef}]/;
                               while (/($j{0,12})\n[ \t]*($j{1,12})/g) { print "$1 | $2\n" }' "$page")
[ -z "$wrapped" ] || { echo "line breaks left inside Japanese text:"; echo "$wrapped" | head; exit 1; }
