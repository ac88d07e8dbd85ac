#!/bin/sh
# The suite's own check that it leaves the machine as it found it: the modes
# and owners of the shared device files are recorded before the first test and
# compared after the last.
#   device_modes.sh record FILE   writes them to FILE
#   device_modes.sh check FILE    fails when they changed, naming each, and
#                                 puts the recorded mode back when it can
set -u
action="$1"
file="$2"
devices="/dev/null /dev/full"

modes() {
  for d in $devices; do
    [ -e "$d" ] && printf '%s %s\n' "$d" "$(stat -c '%a %u:%g' "$d")"
  done
}

case "$action" in
  record)
    modes > "$file"
    cat "$file"
    ;;
  check)
    if [ ! -f "$file" ]; then
      echo "no record of the device modes before the suite ($file)" >&2
      exit 1
    fi
    status=0
    while read -r device before owner; do
      now="$(stat -c '%a %u:%g' "$device")"
      if [ "$now" != "$before $owner" ]; then
        echo "$device changed during the suite: $before $owner before, $now after" >&2
        chmod "$before" "$device" 2>/dev/null && echo "$device set back to mode $before" >&2
        status=1
      fi
    done < "$file"
    [ "$status" -eq 0 ] && echo "device modes unchanged" && cat "$file"
    exit "$status"
    ;;
  *)
    echo "usage: $0 record|check FILE" >&2
    exit 2
    ;;
esac
