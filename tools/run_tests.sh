#!/usr/bin/env bash
# run_tests.sh: builds everything and runs the whole test suite. Installs first what the build and the
# tests need if it is missing (tools/packages.sh lists it: GoogleTest, sox, ffmpeg, groff, man, a locale
# with a decimal comma, the plugin headers and hosts; emscripten, chromium and node for the web page, and
# tests/web's pinned puppeteer-core through npm ci), so no test is skipped for a missing tool.
#
#   tools/run_tests.sh [build-dir]     (default: build beside tools/)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build}
. "$source_dir/tools/packages.sh"

need_packages run_tests.sh "${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WEB_PACKAGES[@]}"
# puppeteer-core as tests/web/package-lock.json pins it; it drives the system's chromium and downloads no
# browser. Installed again only when the lock file changed.
web_tests=$source_dir/tests/web
if [ ! "$web_tests/node_modules/.package-lock.json" -nt "$web_tests/package-lock.json" ]; then
    (cd "$web_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
        { echo "run_tests.sh: npm ci in tests/web failed (see npm's message above)." >&2; exit 1; }
fi
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
