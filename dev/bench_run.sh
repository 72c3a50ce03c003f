#!/usr/bin/env bash
# Times whole runs of varno on a 10-minute stereo recording from make_demo at every gain of a fixed list,
# on every filter kernel this CPU has, against ffmpeg's afir running the same 90-tap FIR (the impulse
# response from make_impulse, for that gain) and against cp of the same file. Checks that every output, at
# every gain and on every kernel, is byte-identical to the sequential kernel's (filter_sample per
# sample).
#
#   dev/bench_run.sh [build-dir] [rounds]      (defaults: build, 9)
#
# The fast kernels, afir and cp run alternately: each round runs every one of those commands once
# (hyperfine --runs 1), in a shuffled order, and the figures are medians over the rounds, so a load that
# comes and goes touches all of them alike. The paired ratio to afir is the median of each round's ratio
# of a run to the afir run at the same gain, which a machine whose speed drifts over minutes sways less.
# The SSE2 and portable kernels take seconds and run once per gain. The kernel's own time is
# build/filter_bench's tap_sums_on for that kernel (median of the rounds) times the number of
# 24000-sample channel blocks in the file. Installs ffmpeg and hyperfine from Debian's packages if
# missing. The files go to a fresh folder under $TMPDIR (default /tmp); TMPDIR=/dev/shm keeps them in
# memory, which leaves the disk's write-back out of the times. Machines differ: quote the CPU line with
# the figures.
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-9}
seconds=600
gains=(0.8 0.3 1 0.5 2 -1 0.25)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/../tools/packages.sh"
need_packages bench_run.sh ffmpeg hyperfine

"$build/make_demo" "$work/in.wav" "$seconds"
"$build/make_demo" "$work/probe.wav" 1
data_bytes=$(($(stat -c %s "$work/in.wav") - 44))
channel_blocks=$((data_bytes / 96000 * 2))
for g in "${gains[@]}"; do "$build/make_impulse" "$work/ir$g.wav" "$g"; done

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "CPU: $cpu, $(nproc) cores; files under $(dirname "$work")"
echo "10-minute stereo recording ($data_bytes bytes of audio, $channel_blocks channel blocks of 24000 samples)"

# The kernels this CPU has, fastest first; the dispatcher's pick is the first.
fast=()
slow=()
for kernel in avx512 avx2 sse2 portable; do
  if "$build/varno_with_kernel" "$kernel" "$work/probe.wav" "$work/probe-out.wav" 0 >/dev/null 2>&1; then
    if [[ $kernel == sse2 || $kernel == portable ]]; then slow+=("$kernel"); else fast+=("$kernel"); fi
  fi
done
echo "kernels: ${fast[*]} ${slow[*]} (timed $rounds rounds: ${fast[*]}; once per gain: ${slow[*]})"

# The reference outputs, one sequential run per gain (not timed, so they may share the cores).
printf '%s\n' "${gains[@]}" | xargs -P "$(nproc)" -I{} \
  "$build/varno_with_kernel" sequential "$work/in.wav" "$work/sequential{}.wav" {} >/dev/null

# afir with no automatic gain doubles its output with this stereo response (ffmpeg 5.1: an identity
# response gives twice the input, +6 dB); irgain=0.5 makes it the program's filter, within one 16-bit
# step of varno's output on the demo at gain 0.8 (afir rounds its own way, and writes the response's tail).
afir() {  # gain: the ffmpeg command line, for hyperfine
  echo "ffmpeg -nostdin -v error -y -i $work/in.wav -i $work/ir$1.wav -lavfi [0:a][1:a]afir=dry=1:wet=1:gtype=none:irgain=0.5 -c:a pcm_s16le $work/afir$1.wav"
}

# One round: every command once, in the round's order, times appended to $work/times (name,seconds). Each
# command writes a new file: its output from the round before is removed first, untimed. Replacing a file
# adds the old file's removal and, on ext4, the write-out of the new one to the disk (about 0.1 s for
# 100 MB here), the same for every tool; left in, it would narrow every ratio below.
names=()
outputs=()
lines=()
: >"$work/ratios"  # the paired ratios, one a fast run; a CPU with no fast kernel leaves it empty
timed() {  # name, output file, command line
  names+=("$1")
  outputs+=("$2")
  lines+=("$3")
}
timed cp "$work/cp.wav" "cp $work/in.wav $work/cp.wav"
for g in "${gains[@]}"; do
  for kernel in "${fast[@]}"; do
    timed "$kernel $g" "$work/$kernel$g.wav" "$build/varno_with_kernel $kernel $work/in.wav $work/$kernel$g.wav $g"
  done
  timed "afir $g" "$work/afir$g.wav" "$(afir "$g")"
done
for r in $(seq "$rounds"); do
  # A new order each round (the same from run to run of this script), so that no gain always runs right
  # after cp or afir and inherits what they leave behind (the disk's write-back, a cold cache).
  commands=()
  for i in $(seq 0 $((${#names[@]} - 1)) | awk -v seed="$r" 'BEGIN { srand(seed) } { print rand(), $1 }' |
    sort -g | cut -d' ' -f2); do
    commands+=(-n "${names[i]}" --prepare "rm -f ${outputs[i]}" "${lines[i]}")
  done
  hyperfine -N --runs 1 --style none --export-csv "$work/round.csv" "${commands[@]}" >/dev/null
  tail -n +2 "$work/round.csv" | cut -d, -f1,2 >>"$work/times"
  # Each run against the afir run of its own gain and round, a few seconds apart: on a shared machine
  # whose speed drifts from minute to minute, the ratio holds better than a ratio of two medians.
  tail -n +2 "$work/round.csv" | awk -F, '{ t[$1] = $2; order[++n] = $1 } END {
    for (i = 1; i <= n; ++i) { split(order[i], part, " ")
      if (part[1] != "afir" && part[1] != "cp") printf "%s,%.6f\n", order[i], t["afir " part[2]] / t[order[i]] } }' \
    >>"$work/ratios"
done
for g in "${gains[@]}"; do
  for kernel in "${slow[@]}"; do
    hyperfine -N --runs 1 --style none --export-csv "$work/round.csv" \
      -n "$kernel $g" "$build/varno_with_kernel $kernel $work/in.wav $work/$kernel$g.wav $g" >/dev/null
    tail -n +2 "$work/round.csv" | cut -d, -f1,2 >>"$work/times"
  done
done

# Every output against the sequential one, and the program as shipped (the dispatcher's pick) too.
for g in "${gains[@]}"; do
  "$build/varno" "$work/in.wav" "$work/varno$g.wav" "$g" >/dev/null
  for out in varno "${fast[@]}" "${slow[@]}"; do
    cmp -s "$work/sequential$g.wav" "$work/$out$g.wav" || { echo "OUTPUT DIFFERS: $out at gain $g"; exit 1; }
  done
done
echo "every output identical to the sequential kernel's, at every gain and on every kernel"

times_of() {  # name, or prefix followed by *: those commands' figures, one a line (from FILE, default times)
  awk -F, -v name="$1" '(name ~ /\*$/ ? index($1, substr(name, 1, length(name) - 1)) == 1 : $1 == name) {
    print $2 }' "$work/${2:-times}"
}

median() {  # as times_of: the median, or nan
  times_of "$@" | sort -g | awk '{ t[++n] = $1 } END {
    if (n == 0) { print "nan"; exit }
    printf "%.4f", n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2 }'
}

fastest() {  # as times_of: the least, or nan. A run is never faster than the machine allows, so the
  # fastest of the rounds shows what the machine can do when nothing else gets in the way.
  times_of "$@" | sort -g | awk 'NR == 1 { printf "%.4f", $1 } END { if (NR == 0) print "nan" }'
}

kernel_seconds() {  # kernel: the kernel alone on the whole file, from filter_bench, or nan
  if [[ ! -x $build/filter_bench ]]; then echo nan; return; fi
  "$build/filter_bench" --benchmark_filter="^tap_sums_on/$1\$" --benchmark_repetitions="$rounds" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v want="tap_sums_on/$1" -v blocks="$channel_blocks" 'NR > 1 { name = $1; gsub(/"/, "", name)
      if (name == want || name == want "_median") t = $3 } END { printf "%.4f", t * blocks / 1e9 }'
}

cp_time=$(median cp)
afir_all=$(median 'afir *')
echo
printf '%-6s %-9s %9s %9s %12s %9s %8s %8s\n' gain kernel "run (s)" fastest "x real time" "afir (s)" "x afir" "paired"
for g in "${gains[@]}"; do
  a=$(median "afir $g")
  for kernel in "${fast[@]}" "${slow[@]}"; do
    t=$(median "$kernel $g")
    awk -v g="$g" -v p="$kernel" -v t="$t" -v f="$(fastest "$kernel $g")" -v a="$a" \
      -v r="$(median "$kernel $g" ratios)" -v audio="$seconds" \
      'BEGIN { printf "%-6s %-9s %9.3f %9.3f %12.0f %9.3f %8.2f %8s\n", g, p, t, f, audio / t, a, a / t,
               r == "nan" ? "" : sprintf("%.2f", r) }'
  done
done
echo "(run: the median of the rounds, fastest: the fastest round; x real time and x afir: of the medians;"
echo " paired: the median of each round's ratio to afir at that gain)"
echo
afir_fastest=$(fastest 'afir *')
echo "cp of the same file: $cp_time s; afir over all gains: $afir_all s, fastest round $afir_fastest s (medians;"
echo "afir's time does not depend on the gain)"
# statistic (median or fastest), kernel: the gain whose time by that statistic is longest, then the one
# whose time is shortest
slowest_and_fastest_gain() {
  local g
  for g in "${gains[@]}"; do echo "$("$1" "$2 $g") $g"; done | sort -g | awk '{ g[NR] = $2 } END { print g[NR], g[1] }'
}

for kernel in "${fast[@]}"; do
  alone=$(kernel_seconds "$kernel")
  read -r worst best < <(slowest_and_fastest_gain median "$kernel")
  awk -v p="$kernel" -v w="$worst" -v tw="$(median "$kernel $worst")" -v tb="$(median "$kernel $best")" \
    -v a="$afir_all" -v r="$(median "$kernel $worst" ratios)" -v k="$alone" -v c="$cp_time" -v audio="$seconds" 'BEGIN {
      printf "worst gain on %s: gain %s, %.3f s, %.0f times real time, %.2f x afir (paired %.2f); worst / best gain %.3f",
        p, w, tw, audio / tw, a / tw, r, tw / tb
      if (k == "nan") printf "; kernel alone: filter_bench not built\n"
      else printf "; kernel alone %.3f s, run / (kernel + cp) %.2f\n", k, tw / (k + c) }'
  # The same figures from the fastest rounds: what is left when the machine's noise is taken out.
  read -r worst best < <(slowest_and_fastest_gain fastest "$kernel")
  awk -v p="$kernel" -v w="$worst" -v tw="$(fastest "$kernel $worst")" -v tb="$(fastest "$kernel $best")" \
    -v a="$afir_fastest" 'BEGIN {
    printf "  fastest rounds on %s: slowest gain %s, %.3f s, %.2f x afir'"'"'s fastest; slowest / fastest gain %.3f\n",
      p, w, tw, a / tw, tw / tb }'
done
echo "targets (AVX-512 machine): worst / best gain <= 1.10; worst gain >= 4 x afir on avx512, >= 3 x on avx2;"
echo "run / (kernel + cp) <= 1.35"
