#!/usr/bin/env bash
# The picture of the house: every top-level folder (room) with the rooms it includes headers from, drawn
# as layers (a room sits above every room it uses) and arrows with their include-line counts. Then the
# rules the house keeps, checked:
#   - no circle: no room reaches itself through its includes;
#   - the format room knows no filter and the filter knows no format (riff and reflection never meet);
#   - what is shipped (app, wav, riff, reflection, plugins, web, tools) never uses tests, bench, fuzz or
#     dev;
#   - what users run (tools) runs nothing of the developers' (dev): outside comments, no line of tools/
#     names a path in dev/, so its scripts and CMake lines are held to the rule as well as its includes;
#   - every include of the house's own headers names its room ("reflection/taps.h", not "taps.h"), so an
#     include line says where it reaches.
# Prints the picture and exits 1 when a rule is broken, naming the include lines that break it.
#
#   dev/house.sh           the picture and the check (tests/docs/house_test.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

ROOMS="app wav riff reflection plugins web tools dev bench fuzz tests"
SHIPPED="app wav riff reflection plugins web tools"
UNSHIPPED="tests bench fuzz dev"

# Every header of the house, by path from the top, for resolving include lines that give a bare name.
headers=$(for room in $ROOMS; do [[ -d $room ]] && find "$room" -name '*.h'; done | sort)

# One line per project include: "from-room to-room file:line".
edges=$(
  for room in $ROOMS; do
    [[ -d $room ]] || continue
    grep -rn --include='*.cpp' --include='*.h' '^#include "' "$room" || true
  done | awk -v headers="$headers" '
    BEGIN {
      n = split(headers, list, "\n")
      for (i = 1; i <= n; ++i) {
        path[list[i]] = 1
        base = list[i]; sub(/.*\//, "", base)
        owners[base] = owners[base] == "" ? list[i] : owners[base] " " list[i]
      }
    }
    {
      split($0, part, ":"); file = part[1]; line = part[2]
      name = $0; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name)
      folder = file; sub(/\/[^\/]*$/, "", folder)
      found = ""
      if ((folder "/" name) in path) found = folder "/" name
      else if (name in path) found = name
      else {
        base = name; sub(/.*\//, "", base)
        if (base in owners && owners[base] !~ / /) found = owners[base]
      }
      if (found == "") next  # a system or generated header
      from = file; sub(/\/.*/, "", from)
      to = found; sub(/\/.*/, "", to)
      if (from != to) print from, to, file ":" line
    }')

# The arrows with their counts, and each room's layer: 1 + the highest layer among the rooms it uses.
arrows=$(awk '{ print $1 " -> " $2 }' <<<"$edges" | sort | uniq -c | awk 'NF { print $2, $3, $4, "(" $1 ")" }')
status=0
declare -A layer=()
for pass in $ROOMS x; do
  changed=0
  for room in $ROOMS; do
    [[ -d $room ]] || continue
    level=1
    while read -r from to; do
      [[ $from == "$room" ]] || continue
      below=${layer[$to]:-1}
      (( below + 1 > level )) && level=$((below + 1))
    done < <(awk '{ print $1, $2 }' <<<"$edges" | sort -u)
    if [[ ${layer[$room]:-0} != "$level" ]]; then layer[$room]=$level; changed=1; fi
  done
  (( changed == 0 )) && break
  if [[ $pass == x ]]; then
    echo "BROKEN: the rooms' includes go round in a circle"
    status=1
  fi
done

echo "The rooms by layer (a room uses only rooms in the layers below it):"
top=0
for room in $ROOMS; do [[ -n ${layer[$room]:-} ]] && (( layer[$room] > top )) && top=${layer[$room]}; done
for ((level = top; level >= 1; --level)); do
  line=""
  for room in $ROOMS; do [[ ${layer[$room]:-} == "$level" ]] && line+="$room  "; done
  [[ -n $line ]] && printf '  %d  %s\n' "$level" "${line%  }"
done
echo
echo "Who includes whom (room -> room it includes headers from, include lines):"
sed 's/^/  /' <<<"$arrows"

broken() {
  echo "BROKEN: $1"
  sed 's/^/    /' <<<"$2"
  status=1
}
crossing=$(awk '($1 == "riff" && $2 == "reflection") || ($1 == "reflection" && $2 == "riff") { print $3 }' <<<"$edges")
[[ -z $crossing ]] || broken "riff and reflection must not include each other" "$crossing"
for from in $SHIPPED; do
  for to in $UNSHIPPED; do
    reach=$(awk -v f="$from" -v t="$to" '$1 == f && $2 == t { print $3 }' <<<"$edges")
    [[ -z $reach ]] || broken "$from is shipped and must not include $to" "$reach"
  done
done
# The system's /dev/null and the like are not the developers' folder.
calls=$(grep -rn 'dev/' tools | sed -E 's#/dev/(null|zero|shm|std(in|out|err)|tty)##g' | grep 'dev/' |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*(#|//)' || true)
[[ -z $calls ]] || broken "tools is what users run and must not use dev" "$calls"
bare=$(
  for room in $ROOMS; do
    [[ -d $room ]] || continue
    grep -rn --include='*.cpp' --include='*.h' '^#include "' "$room" || true
  done | while IFS= read -r found; do
    name=${found#*\"}
    name=${name%%\"*}
    [[ -f $name ]] || echo "$found"
  done)
[[ -z $bare ]] || broken "an include of the house's headers must name its room, from the top folder" "$bare"
exit "$status"
