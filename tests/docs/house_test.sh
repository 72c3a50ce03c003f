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

# Copies of the sources, each with one rule broken, must be refused with the line that breaks it named.
mkdir "$work/clean"
(cd "$source" && git ls-files -z -co --exclude-standard -- dev riff reflection app wav plugins web tools bench fuzz tests 2>/dev/null ||
  find dev riff reflection app wav plugins web tools bench fuzz tests -type f -print0) |
  (cd "$source" && xargs -0 cp --parents -t "$work/clean")

# must_refuse what file line message: adds line at the top of file's include lines (or at the end of a
# file that has none) in a fresh copy; the check must fail with message and name file.
must_refuse() {
  local what=$1 file=$2 line=$3 message=$4
  rm -rf "$work/copy"
  cp -a "$work/clean" "$work/copy"
  if grep -q '^#include "' "$work/copy/$file"; then
    sed -i "0,/^#include \"/s//${line//\//\\/}\n#include \"/" "$work/copy/$file"
  else
    echo "$line" >>"$work/copy/$file"
  fi
  if "$work/copy/dev/house.sh" >"$work/broken" 2>&1; then
    echo "FAIL: the check passed $what"
    exit 1
  fi
  grep -qF "BROKEN: $message" "$work/broken" || { echo "FAIL: $what: no \"$message\""; cat "$work/broken"; exit 1; }
  grep -qF "$file:" "$work/broken" || { echo "FAIL: $what: $file not named"; cat "$work/broken"; exit 1; }
}
must_refuse "a format room that includes the filter's table" riff/chunks.cpp '#include "reflection/taps.h"' \
  "riff and reflection must not include each other"
must_refuse "a script of tools/ that runs one of dev/" tools/run_demo.sh '"$source_dir/dev/house.sh"' \
  "tools is what users run and must not use dev"
must_refuse "an include by bare name" reflection/kernels.cpp '#include "taps.h"' \
  "an include of the house's headers must name its room"
must_refuse "a shipped room that includes the tests' oracle" wav/run.cpp '#include "tests/support/oracle.h"' \
  "wav is shipped and must not include tests"
echo "house picture current, rules kept, every broken rule caught"
