#!/usr/bin/env bash
# run_tests.sh: builds everything and runs the whole test suite. Installs first what the build and the
# tests need if it is missing (tools/packages.sh lists it: GoogleTest, sox, ffmpeg, groff, man, a locale
# with a decimal comma, the plugin headers and hosts), so no test is skipped for a missing tool.
#
#   tools/run_tests.sh [build-dir]     (default: build beside tools/)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build}
. "$source_dir/tools/packages.sh"

need_packages run_tests.sh "${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
