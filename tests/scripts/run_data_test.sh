#!/usr/bin/env bash
# scripts/run and the root .gitignore: started inside the repository, the
# program's data (config.json with the webhook's token, the log, the outbox,
# clips, the state and lock files) goes to build/run/; started elsewhere it
# stays in the current directory; and whatever the program leaves at the root
# of the work tree is ignored by git.
# Usage: run_data_test.sh REPOSITORY
set -euo pipefail
repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# A repository of stand-ins: the real scripts/run and .gitignore; deps.sh
# builds nothing; the program writes what the real one writes where it runs.
fake="$work/repo"
mkdir -p "$fake/scripts" "$fake/build" "$fake/docs"
cp "$repo/scripts/run" "$fake/scripts/run"
cp "$repo/.gitignore" "$fake/.gitignore"
cat > "$fake/scripts/deps.sh" <<'DEPS'
BUILD_PACKAGES=()
TEST_PACKAGES=()
install_packages() { :; }
configure_and_build() { :; }
DEPS
cat > "$fake/build/kestrelwatch" <<'PROGRAM'
#!/usr/bin/env bash
pwd -P > "$KW_TEST_WHERE"
echo '{"discordWebhookUrl": "https://discord.com/api/webhooks/1/token"}' > config.json
echo '{}' > config.json.1800000000.bak
echo 'log' > app_log.txt
echo 'old log' > app_log.1.txt
mkdir -p outbox/r-000000000001 && echo '{}' > outbox/r-000000000001/entry.json
echo clip > rec_20270115_093000.mp4
echo clip > rec_20270115_093030.avi
echo state > kestrelwatch.state
echo "rec_20270115_093100.mp4" > kestrelwatch.clip
echo lock > kestrelwatch.lock
PROGRAM
chmod +x "$fake/scripts/run" "$fake/build/kestrelwatch"
git -C "$fake" init -q
export KW_TEST_WHERE="$work/where"

# Inside the repository (its root, a folder of it): build/run/, private.
for start in "$fake" "$fake/docs"; do
  (cd "$start" && "$fake/scripts/run" > /dev/null)
  [ "$(cat "$KW_TEST_WHERE")" = "$(cd "$fake/build/run" && pwd -P)" ] || fail "started in $start, ran in $(cat "$KW_TEST_WHERE")"
  [ -f "$fake/build/run/config.json" ] || fail "no config.json in build/run"
  [ ! -e "$start/config.json" ] || fail "config.json left in $start"
  [ "$(stat -c %a "$fake/build/run")" = 700 ] || fail "build/run is not the user's alone"
done

# Elsewhere: the current directory, as before.
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && "$fake/scripts/run" > /dev/null)
[ "$(cat "$KW_TEST_WHERE")" = "$(cd "$work/elsewhere" && pwd -P)" ] || fail "started elsewhere, ran in $(cat "$KW_TEST_WHERE")"
[ -f "$work/elsewhere/config.json" ] || fail "no config.json where it was started"

# What the program leaves at the root, run there by hand: nothing for git.
(cd "$fake" && KW_TEST_WHERE="$work/where" build/kestrelwatch)
left="$(git -C "$fake" ls-files --others --exclude-standard -- . ':!scripts' ':!.gitignore' ':!docs')"
[ -z "$left" ] || fail "git sees what the program left: $left"
# Only at the root: a file of that name in a folder of the repository counts.
echo '{}' > "$fake/docs/config.json"
git -C "$fake" check-ignore -q docs/config.json && fail "docs/config.json is ignored"

[ "$fails" = 0 ] && echo "run_data_test: all passed"
exit "$fails"
