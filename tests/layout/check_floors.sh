#!/usr/bin/env bash
# Fails when a source file includes a header from a folder on a higher floor,
# or from a folder on its own floor other than its own. Usage:
#   check_floors.sh SOURCE_ROOT
# The floors, from the ground up; folders on one line share a floor.
set -euo pipefail

FLOORS=(
  "core"
  "config gui"
  "vision"
  "discord"
  "delivery"
  "monitor settings_ui"
  "app tools fuzz"
)
# Folders that must not depend on the GUI toolkit.
NO_QT="core config vision discord delivery monitor"

root="${1:?source root}"
declare -A floor_of
for i in "${!FLOORS[@]}"; do
  for folder in ${FLOORS[$i]}; do floor_of[$folder]=$i; done
done

status=0
for folder in "${!floor_of[@]}"; do
  [ -d "$root/$folder" ] || continue
  own=${floor_of[$folder]}
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    [ -n "${floor_of[$target]+x}" ] || continue
    [ "$target" = "$folder" ] && continue
    if [ "${floor_of[$target]}" -ge "$own" ]; then
      echo "${file#"$root"/}:$line: $folder/ (floor $own) includes $target/ (floor ${floor_of[$target]})"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$root/$folder" \
             --include='*.h' --include='*.cpp' || true)
done
for folder in $NO_QT; do
  [ -d "$root/$folder" ] || continue
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' "$root/$folder" --include='*.h' --include='*.cpp'; then
    echo "$folder/ must not use Qt"
    status=1
  fi
done
if [ $status -eq 0 ]; then echo "every include points to its own folder or a lower floor"; fi
exit $status
