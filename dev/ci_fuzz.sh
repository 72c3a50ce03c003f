#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs
# the three side by side for a short while (so the run takes the time of one), each from the seed corpus
# under fuzz/corpus/. New inputs the fuzzers find go to a scratch folder, never into the repository; a
# crash fails the script and leaves its input in build-fuzz/ to reproduce with
# `build-fuzz/<target> <input file>`.
#
#   dev/ci_fuzz.sh            # 60 seconds per target
#   VARNO_FUZZ_SECONDS=600 dev/ci_fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${VARNO_FUZZ_SECONDS:-60}"

# A fresh machine lacks clang and its libFuzzer runtime.
. tools/packages.sh
need_packages ci_fuzz.sh clang libclang-rt-dev

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_FUZZ=ON \
  -DBUILD_TESTING=OFF
cmake --build build-fuzz -j2 --target pipeline_fuzz riff_fuzz gain_fuzz

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# The three run side by side, each with its log in the scratch folder; the logs are printed when all
# have ended, so the step takes the time of one fuzzer.
run_fuzzer() {
  local target="$1" max_len="$2"
  mkdir -p "$scratch/$target"
  {
    echo "== $target: $seconds s"
    build-fuzz/"$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix=build-fuzz/"$target"- "$scratch/$target" fuzz/corpus/"${target%_fuzz}"
  } >"$scratch/$target.log" 2>&1
}
# The pipeline needs room for more than one 96000-byte block; gain texts stay short.
run_fuzzer pipeline_fuzz 300000 &
pipeline=$!
# Headers are short; a few kilobytes reach every chunk kind and the walker's pieces.
run_fuzzer riff_fuzz 8192 &
riff=$!
run_fuzzer gain_fuzz 4096 &
gain=$!
status=0
for job in "$pipeline" "$riff" "$gain"; do wait "$job" || status=1; done
cat "$scratch/pipeline_fuzz.log" "$scratch/riff_fuzz.log" "$scratch/gain_fuzz.log"
exit "$status"
