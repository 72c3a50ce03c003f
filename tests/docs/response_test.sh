#!/usr/bin/env bash
# The frequency response the README's picture shows is the program's: dev/frequency_response.awk's level
# at a frequency and gain matches the level of a sine that build/varno filters, measured on its output.
#
#   response_test.sh source-dir path/to/varno path/to/dump_taps
#
# Peaks, dips and plain stretches of the response at gains 0.3, 0.8, 2 and -0.8, within 0.1 dB. Skipped
# without sox, which makes the sines.
set -euo pipefail
source=$(realpath "$1")
varno=$(realpath "$2")
dump_taps=$(realpath "$3")
. "$(dirname "$0")/common.sh"

need sox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$dump_taps" >taps.dat

# RMS level in dB of a canonical file's left channel, from 0.5 s (past the longest reflection) to its end.
level() {
    od -An -v -t d2 -w4 -j $((44 + 22050 * 4)) "$1" |
        awk '{ s += $1 * $1; n++ } END { printf "%.4f\n", 10 * log(s / n) / log(10) }'
}

# gain, frequency in Hz: the bump and the dip of each average, the highest peak, and plain stretches.
cases=("0.3 64" "0.3 190" "0.3 5550" "0.8 57" "0.8 1000" "2 44" "2 288" "2 5547" "-0.8 116" "-0.8 2132")
for row in "${cases[@]}"; do
    read -r gain hz <<<"$row"
    predicted=$(awk -v gains="$gain" -v at="$hz" -f "$source/dev/frequency_response.awk" taps.dat | awk '{ print $2 }')
    # Quiet enough that even the +19.6 dB peak at gain 2 stays far from full scale.
    sox -n -r 44100 -c 2 -b 16 -e signed-integer sine.wav synth 2 sine "$hz" vol 0.03
    "$varno" sine.wav out.wav "$gain" >/dev/null
    head -c "$(stat -c %s out.wav)" sine.wav >in.wav  # the same audio as the output
    measured=$(awk -v a="$(level in.wav)" -v b="$(level out.wav)" 'BEGIN { printf "%.3f", b - a }')
    awk -v p="$predicted" -v m="$measured" 'BEGIN { d = p - m; exit !(d < 0.1 && d > -0.1) }' ||
        fail "gain $gain at $hz Hz: the response says $predicted dB, varno gives $measured dB"
    echo "gain $gain, $hz Hz: $measured dB (response $predicted dB)"
done
echo "PASSED: the frequency response matches the filter"
