#!/usr/bin/env bash
# Checks the documents of a source tree: README.md and docs/*.md. Usage:
#   check_links.sh SOURCE_ROOT
# Fails, with one line FILE:LINE: PROBLEM for each, when
#   - a relative link or picture names a file that does not exist;
#   - a link's #anchor names no heading of its target document (headings are
#     turned into anchors as GitHub does);
#   - a quoted command scripts/NAME --option names no script, or an option
#     that the script's usage comment (its leading # lines) does not name;
#   - a quoted ctest -L/-LE names a label no test carries;
#   - a quoted test case name (`CamelCaseOfSixWordsOrMore`) occurs nowhere
#     under tests/ (a test renamed or removed since the document named it).
# Text inside ``` fences is not read for links (it is for commands).
set -uo pipefail
export LC_ALL=C.UTF-8

root="${1:?source root}"
root="${root%/}"
status=0
problem() { echo "$1: $2"; status=1; }

# The anchors of the headings of document $1, one a line (cached).
declare -A anchor_cache=()
anchors_of() {
  if [ -z "${anchor_cache[$1]+x}" ]; then
    anchor_cache[$1]=$(awk '/^```/ { fence = !fence; next } !fence && /^#+ / { print }' "$1" |
      sed -E 's/^#+[[:space:]]*//; s/[[:space:]]+$//; s/\[([^]]*)\]\([^)]*\)/\1/g; s/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
      awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }')
  fi
  printf '%s\n' "${anchor_cache[$1]}"
}

# The usage comment of script $1: its leading lines that start with #.
usage_of() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { print; next } { exit }' "$1"
}

labels=$(grep -rhoE 'LABELS[[:space:]]+("[^"]*"|[^[:space:])]+)' "$root/tests" --include=CMakeLists.txt 2>/dev/null |
         sed -E 's/^LABELS[[:space:]]+//; s/"//g' | tr ';' '\n' | sort -u)

declare -A usage_cache=()
docs=("$root/README.md")
for doc in "$root"/docs/*.md; do [ -f "$doc" ] && docs+=("$doc"); done

for doc in "${docs[@]}"; do
  [ -f "$doc" ] || continue
  rel="${doc#"$root"/}"
  dir=$(dirname "$doc")

  # Links and pictures outside code fences.
  while IFS=: read -r line target; do
    case "$target" in
      http://* | https://* | mailto:*) continue ;;
    esac
    path="${target%%#*}"
    anchor=""
    [[ "$target" == *"#"* ]] && anchor="${target#*#}"
    if [ -z "$path" ]; then
      file="$doc"
    else
      file="$dir/$path"
      if [ ! -e "$file" ]; then
        problem "$rel:$line" "link to a missing file: $target"
        continue
      fi
    fi
    if [ -n "$anchor" ] && [[ "$file" == *.md ]]; then
      anchors_of "$file" > /dev/null  # fills the cache in this shell
      if ! grep -qxF -- "$anchor" <<<"${anchor_cache[$file]}"; then
        problem "$rel:$line" "no heading for the anchor: $target"
      fi
    fi
  done < <(awk '/^```/ { fence = !fence; next } !fence { print NR ":" $0 }' "$doc" |
           grep -oE '^[0-9]+:|!?\[[^]]*\]\([^)[:space:]]+\)' |
           awk '/^[0-9]+:$/ { n = $0; sub(":", "", n); next } { t = $0; sub(/^.*\]\(/, "", t); sub(/\)$/, "", t); print n ":" t }')

  # scripts/NAME --option ... (a script of the clone's scripts/, not a path
  # that only ends in scripts/NAME, such as tests/scripts/NAME)
  while IFS=: read -r line command; do
    read -r name options <<<"$command"
    script="$root/$name"
    if [ ! -f "$script" ]; then
      problem "$rel:$line" "no such script: $name"
      continue
    fi
    [ -n "${usage_cache[$name]+x}" ] || usage_cache[$name]=$(usage_of "$script")
    usage="${usage_cache[$name]}"
    for option in $options; do
      if [[ "$usage" != *"$option"* && "$usage" != *"${option%%=*}"* ]]; then
        problem "$rel:$line" "$name: its usage does not name $option"
      fi
    done
  done < <(grep -noE '(^|[^/[:alnum:]_.-])scripts/[A-Za-z0-9_.-]+([[:space:]]+--?[A-Za-z][A-Za-z0-9=_-]*)*' "$doc" |
           sed -E 's|^([0-9]+):[^s]?(scripts/)|\1:\2|')

  # ctest -L LABEL / -LE LABEL
  while IFS=: read -r line option; do
    read -r _ label <<<"$option"
    if [[ $'\n'"$labels"$'\n' != *$'\n'"$label"$'\n'* ]]; then
      problem "$rel:$line" "no test carries the label $label"
    fi
  done < <(grep -noE 'ctest[[:space:]]+-LE?[[:space:]]+[A-Za-z0-9_-]+' "$doc" | sed -E 's/ctest[[:space:]]+//')
  # `TheTestCaseNameAsWritten` (a word, then five or more capitalised) as the tests spell it
  while IFS=: read -r line name; do
    name="${name//\`/}"
    if ! grep -rqw --include='*.cpp' --include='*.h' --include='*.txt' --include='*.sh' --include='*.py' -- "$name" "$root/tests"; then
      problem "$rel:$line" "no test is named $name"
    fi
  done < <(grep -noE '`[A-Z][a-z0-9]+([A-Z][a-z0-9]*){5,}`' "$doc")
done

if [ $status -eq 0 ]; then echo "every link, anchor, script option, label and test name in the documents holds"; fi
exit $status
