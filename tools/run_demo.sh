#!/usr/bin/env bash
# run_demo.sh: from a bare machine to a first run. Installs a C++ compiler, make and CMake if they are
# missing (Debian, as root or through sudo), builds only varno, varno_headroom (which the README uses
# next) and the demo generator (no tests, so no GoogleTest), writes demo.wav into the current folder and runs varno on it into demo-theatre.wav.
#
#   tools/run_demo.sh [build-dir]      (default: build beside tools/)
#
# A build folder that is already configured is kept as it is, tests and all.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build}
. "$source_dir/tools/packages.sh"

need_packages run_demo.sh "${PROGRAM_PACKAGES[@]}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target varno varno_headroom make_demo >/dev/null
"$build/make_demo" demo.wav
"$build/varno" demo.wav demo-theatre.wav 0.8
