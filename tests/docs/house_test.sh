#!/usr/bin/env bash
# The house's picture in the README is the one dev/house.sh draws from the include lines today, the
# house keeps its rules, and the check does catch a broken rule: a copy of the sources with one arrow
# turned back (the format room including the filter's header), then with a script of tools/ running one
# of dev/, must fail it.
#
#   house_test.sh source-dir
set -euo pipefail
source=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$source/dev/house.sh" >"$work/picture"
# The README keeps the picture between these two lines, inside a code block.
sed -n '/^<!-- house picture: dev\/house.sh -->$/,/^<!-- end of house picture -->$/p' "$source/README.md" |
  sed '1,2d;$d' | sed '$d' >"$work/readme"
if ! diff -u "$work/readme" "$work/picture"; then
  echo "FAIL: the README's picture of the house is not what dev/house.sh draws (run it and paste the result)"
  exit 1
fi

# A copy with an arrow from riff to reflection must be refused, and the line that breaks the rule named.
mkdir "$work/copy"
(cd "$source" && git ls-files -z -co --exclude-standard -- dev riff reflection app wav plugins web tools bench fuzz tests 2>/dev/null ||
  find dev riff reflection app wav plugins web tools bench fuzz tests -type f -print0) |
  (cd "$source" && xargs -0 cp --parents -t "$work/copy")
victim=$(ls "$work/copy/riff/"*.cpp | head -1)
sed -i '0,/^#include "/s//#include "reflection\/taps.h"\n#include "/' "$victim"
if "$work/copy/dev/house.sh" >"$work/broken" 2>&1; then
  echo "FAIL: the check passed a format room that includes the filter's table"
  exit 1
fi
grep -q "BROKEN: riff and reflection must not include each other" "$work/broken"
grep -q "riff/$(basename "$victim"):" "$work/broken"

# And a user's script that runs a developer's one.
echo '"$source_dir/dev/house.sh"' >>"$work/copy/tools/run_demo.sh"
if "$work/copy/dev/house.sh" >"$work/broken" 2>&1; then
  echo "FAIL: the check passed a script of tools/ that runs one of dev/"
  exit 1
fi
grep -q "BROKEN: tools is what users run and must not use dev" "$work/broken"
grep -q "tools/run_demo.sh:" "$work/broken"
echo "house picture current, rules kept, a broken rule caught"
