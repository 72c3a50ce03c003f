#!/usr/bin/env bash
# Cross-compiles the filter's exactness tests, the output pass's, the unit tests, the exact filter's and
# the plugin core's tests for aarch64 with Debian's g++-aarch64-linux-gnu and runs them under qemu-user.
# There is no x87 there and long double is a 128-bit format, so this shows the filter is exact without
# either: the facts the exactness proof rests on, the steps and filter_sample against the oracle, the
# portable kernel and output pass (NEON, as the compiler vectorises them) against filter_sample and
# output_step, the exact filter for any float input, and the plugin core setting and restoring FPCR.
#
#   dev/cross_aarch64.sh [work-dir]     (default: build-aarch64)
#
# Installs the cross compiler and qemu-user from Debian's packages if missing, and builds GoogleTest for
# aarch64 from the sources Debian ships in /usr/src/googletest.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:-build-aarch64}")
sysroot=/usr/aarch64-linux-gnu

. tools/packages.sh
need_packages cross_aarch64.sh g++-aarch64-linux-gnu qemu-user googletest

mkdir -p "$work"
cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_FIND_ROOT_PATH $sysroot $work/gtest-install)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;$sysroot)
TOOLCHAIN

if [[ ! -f $work/gtest-install/lib/cmake/GTest/GTestConfig.cmake ]]; then
  cmake -S /usr/src/googletest -B "$work/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/gtest-install" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$work/gtest-build" -j2 >/dev/null
  cmake --install "$work/gtest-build" >/dev/null
fi

cmake -S . -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DVARNO_WERROR=ON -DCMAKE_PREFIX_PATH="$work/gtest-install" >/dev/null
cmake --build "$work/build" -j2 --target varno_filter_tests varno_pass_tests varno_unit_tests varno_exact_tests \
  varno_plugin_tests varno_riff_tests varno
file "$work/build/varno_filter_tests"
# The test programs run in two lanes side by side, one per core, each lane's log printed when both have
# ended; a failure in either fails the script.
on_aarch64() { qemu-aarch64 -L "$sysroot" "$work/build/$1" --gtest_brief=1 "${@:2}"; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
{
  # The sequential kernel is filter_sample itself, which the unit tests hold to the oracle here; its runs
  # in the kernel tests compare it with itself.
  on_aarch64 varno_filter_tests --gtest_filter='-*/sequential'
  on_aarch64 varno_pass_tests
  # The chunk walker and the sample conversions (shifts, and the conversions' rounding) on aarch64.
  on_aarch64 varno_riff_tests
} >"$logs/first" 2>&1 &
first=$!
{
  on_aarch64 varno_unit_tests
  # The exact filter for any float input and the plugin core, whose run sets and restores FPCR here. The
  # exact filter's sequential kernel is exact_sample, which its own tests hold to the oracle here on every
  # input class; the long sweep of those classes against it stays with the native run.
  on_aarch64 varno_exact_tests --gtest_filter='-*/sequential:*MatchesItsPlainTwin*'
  on_aarch64 varno_plugin_tests
} >"$logs/second" 2>&1 &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
cat "$logs/first" "$logs/second"
exit "$status"
