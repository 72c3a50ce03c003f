#!/usr/bin/env bash
# Runs the release build on x86-64 CPUs this machine is not: under qemu-user, once as a plain x86-64 with
# SSE2 only (qemu64) and once as a Haswell (AVX2 and FMA, no AVX-512). On each it
#   - checks that the filter kernels the emulated CPU lacks are refused,
#   - runs every kernel it has on a 3-second demo clip at the gains in GAINS (a plain one, a negative one
#     that reaches the limiter, one so large that every sum overflows, one so small that the products
#     are subnormal) and compares each output with this machine's, byte for byte,
#   - runs varno itself (the kernel the dispatcher picks, and the conversions' clones) the same way,
#   - runs the filter tests that EMULATED_TESTS selects by name: the dispatcher's choice, the portable
#     kernel and the one the emulated CPU level adds through the midpoint corners in every part of a
#     kernel call and through odd splits, and the output-step corners. New tests whose names match are picked up. The long sweeps of every signal
#     and gain stay with the native run, which holds this machine's output to the oracle, and so does
#     the sequential kernel, whose code no CPU level changes,
#   - runs the 16-bit tap sums for any rate's delays on the kernel the emulated CPU level adds,
#   - runs the output pass's tests, the portable form and the one the emulated CPU level adds held to
#     output_step,
#   - runs the tests of the exact filter for any float input on the kernel the emulated CPU level adds
#     (the near-ties its screen must redo, the output-step corners; odd splits and the long sweeps of
#     every input class, held to the plain twin, stay with the native run) and those of the plugin core
#     that go through the clones this CPU level picks.
# This shows the binary built without -march=native runs on any x86-64 and gives the same bits there.
#
#   dev/emulated_x86.sh [build-dir]     (default: build, configured and built if missing)
#
# Installs qemu-user from Debian's packages if it is missing. The two CPUs run side by side: about 3
# minutes on a loaded 2-core machine, the Haswell the longer (TCG emulates AVX2 slowly).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build}")

. tools/packages.sh
need_packages emulated_x86.sh qemu-user
if [[ ! -x $build/varno_filter_tests ]]; then
  cmake -S . -B "$build" -DBUILD_TESTING=ON >/dev/null  # a build set up by run_demo.sh leaves tests out
fi
cmake --build "$build" -j2 --target varno varno_with_kernel make_demo varno_filter_tests varno_pass_tests \
  varno_exact_tests varno_plugin_tests >/dev/null

GAINS="0.8 -1.7 1e30 1e-30"
EMULATED_TESTS='KernelChoice.*:*Corner*:*Split*'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_demo" "$work/in.wav" 3
for gain in $GAINS; do
  "$build/varno" "$work/in.wav" "$work/native$gain.wav" "$gain" >/dev/null
done

# on_cpu CPU HAS LACKS: the checks above on one emulated CPU; HAS and LACKS are lists of filter kernels.
on_cpu() {
  local cpu=$1 has=$2 lacks=$3 log="$work/$1.log"
  {
    echo "== x86-64 emulated as $cpu"
    for kernel in $lacks; do
      if qemu-x86_64 -cpu "$cpu" "$build/varno_with_kernel" "$kernel" "$work/in.wav" "$work/$cpu-$kernel.wav" 0.8 \
        >/dev/null 2>&1; then
        echo "FAIL: the $kernel kernel ran on $cpu"
        return 1
      fi
    done
    for gain in $GAINS; do
      for kernel in $has; do
        qemu-x86_64 -cpu "$cpu" "$build/varno_with_kernel" "$kernel" "$work/in.wav" "$work/$cpu-$kernel.wav" "$gain" \
          >/dev/null
        cmp "$work/native$gain.wav" "$work/$cpu-$kernel.wav"
      done
      qemu-x86_64 -cpu "$cpu" "$build/varno" "$work/in.wav" "$work/$cpu.wav" "$gain" >/dev/null
      cmp "$work/native$gain.wav" "$work/$cpu.wav"
    done
    echo "kernels taken: $has; refused: $lacks; outputs at gains $GAINS identical to this machine's"
    # The kernel tests run on the portable kernel (its loops are cloned per CPU level) and on the kernel
    # this CPU level adds (the last of HAS); an older level's kernel is the same code on every CPU that
    # has it, and runs on the emulated CPU that adds it. The sequential kernel stays with the native run.
    local own=${has##* } skip="" kernel
    for kernel in sequential sse2 avx2 avx512; do [[ $kernel == "$own" ]] || skip+=":Kernels/*/$kernel"; done
    skip=${skip#:}
    # The 16-bit tap sums for any rate's delays run on the kernel this level adds only: their portable
    # double form took 40 s under an emulated Haswell, and runs natively.
    qemu-x86_64 -cpu "$cpu" "$build/varno_filter_tests" --gtest_brief=1 \
      --gtest_filter="$EMULATED_TESTS:Kernels/GridSums.*/$own-$skip"
    qemu-x86_64 -cpu "$cpu" "$build/varno_pass_tests" --gtest_brief=1 --gtest_filter="-$skip"
    # The exact filter's and the plugin core's clones for this CPU level, on the tests whose time goes
    # into the clones rather than into plain references (qemu runs 256-bit code slowly); the rest stays
    # with the native run. Of the exact filter's kernels only the one this CPU level adds (the last of
    # HAS) runs its near-ties and output-step corners here: the other kernels run them natively, and
    # their odd splits too, and on an emulated Haswell the whole set took over ten minutes of CI.
    qemu-x86_64 -cpu "$cpu" "$build/varno_exact_tests" --gtest_brief=1 \
      --gtest_filter="*ExactKernel.OutputStepCorners*/$own:*ExactKernel.TapNearTies*/$own:Pcm16Grid.*:ExactStep.Corners*"
    qemu-x86_64 -cpu "$cpu" "$build/varno_plugin_tests" --gtest_brief=1 \
      --gtest_filter='PluginCore.*:*HostCalls*1024*:*HostCalls*mixed*'
  } >"$log" 2>&1
}

status=0
on_cpu qemu64 "portable sse2" "avx2 avx512" &
plain=$!
on_cpu Haswell "portable sse2 avx2" "avx512" &
haswell=$!
wait "$plain" || status=1
wait "$haswell" || status=1
# qemu warns about each feature of the Haswell model it cannot emulate (none that the filter uses).
grep -hv "TCG doesn't support requested feature" "$work/qemu64.log" "$work/Haswell.log"
exit "$status"
