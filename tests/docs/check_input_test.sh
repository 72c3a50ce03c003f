#!/usr/bin/env bash
# tools/check_input.sh's verdicts on the layouts the README names, each made by the tool a user would
# have used, and what varno really does with the three the README describes most sharply.
#
#   check_input_test.sh source-dir path/to/varno path/to/make_demo
#
# Verdicts: a good file; mono, 48 kHz, 24-bit and floating point from sox; 24-bit from ffmpeg; ffmpeg's
# default LIST chunk and a large LIST chunk of tags. Runs: the short LIST chunk plays (sox opens the
# output, as long as the good file's), the large one gives an output no player opens, 24-bit samples come
# out as loud noise. Skipped when sox or ffmpeg is not installed.
set -euo pipefail
source=$(realpath "$1")
varno=$(realpath "$2")
make_demo=$(realpath "$3")
. "$(dirname "$0")/common.sh"

need sox
need ffmpeg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
check="$source/tools/check_input.sh"

"$make_demo" good.wav 2
sox good.wav -c 1 mono.wav
sox good.wav -r 48000 r48000.wav
sox good.wav -b 24 sox24.wav
sox good.wav -e floating-point -b 32 float.wav
ffmpeg -nostdin -v error -i good.wav -c:a pcm_s24le ffmpeg24.wav
ffmpeg -nostdin -v error -i good.wav -c:a pcm_s16le list.wav
ffmpeg -nostdin -v error -i good.wav -metadata comment="$(head -c 3000 /dev/zero | tr '\0' x)" -c:a pcm_s16le biglist.wav

# file|the verdict, or a pattern of it
verdicts=(
    "good.wav|good.wav: suitable"
    "mono.wav|mono.wav: not suitable: 1 channel, not 2"
    "r48000.wav|r48000.wav: not suitable: 48000 Hz, not 44100"
    "sox24.wav|sox24.wav: not suitable: *24 bits per sample, not 16*"
    "float.wav|float.wav: not suitable: *floating-point samples, not integer PCM*32 bits per sample, not 16*"
    "ffmpeg24.wav|ffmpeg24.wav: not suitable: *24 bits per sample, not 16*"
    "list.wav|list.wav: not suitable: the audio starts at byte [0-9]*, not 44 (after a LIST chunk of [0-9]* bytes)"
    "biglist.wav|biglist.wav: not suitable: the audio starts at byte *, not 44 (after a LIST chunk of 30?? bytes)"
)
for row in "${verdicts[@]}"; do
    file=${row%%|*} want=${row#*|}
    status=0
    got=$("$check" "$file") || status=$?
    # shellcheck disable=SC2053 # the verdicts are patterns
    [[ $got == $want ]] || fail "$file: got '$got', want '$want'"
    want_status=1
    [ "$file" = good.wav ] && want_status=0
    [ "$status" = "$want_status" ] || fail "$file: exit status $status, want $want_status"
done
status=0
"$check" good.wav list.wav >/dev/null || status=$?
[ "$status" = 1 ] || fail "one unsuitable file among several gave status $status, not 1"

# What varno makes of them.
for f in good list biglist sox24; do "$varno" "$f.wav" "out-$f.wav" 0.8 >/dev/null; done
length() { sox --i -D "$1" 2>/dev/null; }
[ -n "$(length out-list.wav)" ] && [ "$(length out-list.wav)" = "$(length list.wav)" ] ||
    fail "the output of the short LIST chunk does not open as the input did"
! sox --i out-biglist.wav >/dev/null 2>&1 || fail "the output of the large LIST chunk opens after all"
rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
awk -v noise="$(rms out-sox24.wav)" -v good="$(rms out-good.wav)" 'BEGIN { exit !(noise > 3 * good) }' ||
    fail "24-bit input did not come out as loud noise"
echo "PASSED: input check verdicts"
