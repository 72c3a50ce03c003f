#!/usr/bin/env bash
# Times the program (varno on the file itself) and the LADSPA plugin inside ffmpeg on a 10-minute stereo
# recording at 48 kHz, as 24-bit PCM and as 32-bit float (material that goes through the exact filter for
# any float), against ffmpeg's afir running a 90-tap FIR of the same length on the same file, and against
# ffmpeg decoding and encoding the file with no filter, at each gain given. Each round runs the four
# commands once each (hyperfine --runs 1), so a load that comes and goes touches them alike; it prints
# medians and fastest rounds of the wall time and of the processor time (user + system), and each route's
# ratio to afir at the same gain.
#
#   dev/bench_plugin.sh [build-dir] [rounds] [gains]
#       (default: build, 7 rounds, gains "0.3 0.8 1.5"; files under $TMPDIR or /tmp)
#
# afir gets the impulse response make_impulse writes for each gain (the 44.1 kHz delays): at 48 kHz the
# plugin's delays are 9 % longer, which leaves afir's work, a partitioned convolution with an impulse of
# that length, as it is. Installs ffmpeg, sox and hyperfine from Debian's packages if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
rounds=${2:-7}
gains=${3:-0.3 0.8 1.5}
seconds=600

. tools/packages.sh
need_packages bench_plugin.sh ffmpeg sox hyperfine
cmake --build "$build" -j2 --target varno make_demo make_impulse varno_ladspa >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_demo" "$work/demo.wav" "$seconds" >/dev/null
sox "$work/demo.wav" -b 24 "$work/pcm24.wav" rate -v 48000
sox "$work/demo.wav" -e floating-point -b 32 "$work/float.wav" rate -v 48000
export LADSPA_PATH="$build/ladspa"

for gain in $gains; do
  "$build/make_impulse" "$work/ir.wav" "$gain"
  for material in pcm24 float; do
    codec=pcm_s24le
    [[ $material == float ]] && codec=pcm_f32le
    in="$work/$material.wav"
    program="$build/varno $in $work/program.wav $gain"
    plugin="ffmpeg -nostdin -v error -y -i $in -af ladspa=f=varno:p=theatre_stereo:c=c0=$gain -c:a $codec $work/plugin.wav"
    afir="ffmpeg -nostdin -v error -y -i $in -i $work/ir.wav -lavfi [0:a][1:a]afir=dry=1:wet=1:gtype=none -c:a $codec $work/afir.wav"
    plain="ffmpeg -nostdin -v error -y -i $in -c:a $codec $work/plain.wav"
    : >"$work/times.csv"
    for ((r = 0; r < rounds; r++)); do
      rm -f "$work/program.wav" "$work/plugin.wav" "$work/afir.wav" "$work/plain.wav"
      hyperfine -N --runs 1 --style none --export-csv "$work/round.csv" \
        -n program "$program" -n plugin "$plugin" -n afir "$afir" -n "decode+encode" "$plain" >/dev/null
      # Wall time, and processor time (user + system), which a machine shared with other work sways less.
      tail -n +2 "$work/round.csv" | awk -F, '{ printf "%s,%s\n%s cpu,%.6f\n", $1, $2, $1, $5 + $6 }' >>"$work/times.csv"
    done
    echo "== $material, 48 kHz stereo, $seconds s of audio, gain $gain, $rounds rounds"
    stat() {  # route: "median fastest" of its times
      grep "^$1," "$work/times.csv" | cut -d, -f2 | sort -g |
        awk '{ t[NR] = $1 } END { printf "%.3f %.3f\n", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2, t[1] }'
    }
    for kind in "" " cpu"; do
      read -r afir_median afir_fastest <<<"$(stat "afir$kind")"
      for route in program plugin afir decode+encode; do
        read -r median fastest <<<"$(stat "$route$kind")"
        awk -v r="$route${kind:+ (processor time)}" -v m="$median" -v f="$fastest" -v am="$afir_median" \
          -v af="$afir_fastest" -v audio="$seconds" 'BEGIN {
            printf "%-30s median %6.3f s, fastest %6.3f s, %5.0f x real time, against afir %.2f x (fastest %.2f x)\n",
                   r, m, f, audio / m, am / m, af / f }'
      done
    done
  done
done
