#!/usr/bin/env bash
# The README's headroom advice, followed as a user would.
#
#   headroom_test.sh demo|master source-dir build-dir
#
# demo:   the README's demo command (tools/run_demo.sh, on this build) writes an output with no sample at
#         the limiter's +-32440: the limiter stayed idle.
# master: for the loud master of the README's table, at gains 0.8, 1 and 2: without headroom the limiter
#         acts; the table's attenuation is at least what varno_headroom asks for, and lowering the master
#         by it with sox, as the README says, leaves the limiter idle (varno_headroom, which the unit
#         tests hold to the oracle, counts the samples). Skipped without sox.
set -euo pipefail
mode=$1
source=$(realpath "$2")
build=$(realpath "$3")
README="$source/README.md"
. "$(dirname "$0")/common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The largest |sample| of a canonical file's audio.
largest_sample() {
    od -An -v -t d2 -w2 -j 44 "$1" | awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'
}
# Samples the limiter wrote: +-0.99 of full scale is stored as +-32440.
at_limit() { od -An -v -t d2 -w2 -j 44 "$1" | awk '$1 == 32440 || $1 == -32440 { n++ } END { print n + 0 }'; }
field() { "$build/varno_headroom" "$2" "$3" | sed -n "s/^$1: *//p"; }

case $mode in
demo)
    demo=$(readme_line "tools/run_demo.sh")
    [ "$demo" = tools/run_demo.sh ] || fail "the README's demo command is now '$demo'"
    "$source/tools/run_demo.sh" "$build" >run.log 2>&1 || fail "the demo command failed: $(cat run.log)"
    grep -q "^FILE 0:08$" run.log || fail "the demo run printed no summary: $(cat run.log)"
    expect_canonical_wav demo.wav
    [ "$(at_limit demo-theatre.wav)" = 0 ] || fail "$(at_limit demo-theatre.wav) samples of the demo's output are at the limiter"
    largest=$(largest_sample demo-theatre.wav)
    [ "$largest" -lt 32440 ] || fail "the demo's output reaches $largest, the limiter's level"
    echo "PASSED: the demo's output peaks at $largest, below the limiter"
    ;;
master)
    need sox
    row=$(grep -m 1 '^| Loud master |' "$README") || fail "README has no Loud master row"
    header=$(grep -m 1 '^| Recording | Peak |' "$README") || fail "README has no headroom table"
    "$build/make_material" master master.wav 30
    for gain in 0.8 1 2; do
        # The table's column for this gain.
        column=$(awk -F'|' -v g=" $gain " '{ for (i = 1; i <= NF; i++) if ($i == g) print i }' <<<"$header")
        [ -n "$column" ] || fail "the README's table has no column for gain $gain"
        db=$(awk -F'|' -v c="$column" '{ print $c }' <<<"$row" | sed -n 's/^ *\([0-9.]*\) dB *$/\1/p')
        [ -n "$db" ] || fail "the README gives no attenuation for the loud master at gain $gain"

        limited=$(field limited master.wav "$gain" | sed -n 's/^\([0-9]*\) samples.*/\1/p')
        [ "${limited:-0}" -gt 1000 ] || fail "the master does not drive the limiter hard at gain $gain"
        wanted=$(field headroom master.wav "$gain" | sed -n 's/^lower the input by \([0-9.]*\) dB.*/\1/p')
        awk -v r="$db" -v w="$wanted" 'BEGIN { exit !(w != "" && r + 0 >= w + 0) }' ||
            fail "the README says $db dB at gain $gain, varno_headroom asks for $wanted dB"

        sox master.wav quieter.wav gain "-$db"
        [ "$(field limited quieter.wav "$gain")" = none ] || fail "$db dB leaves the limiter acting at gain $gain"
        echo "gain $gain: $limited samples limited; $db dB down, none"
    done
    echo "PASSED: the README's headroom for a loud master"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
