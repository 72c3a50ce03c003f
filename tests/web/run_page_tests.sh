#!/usr/bin/env bash
# The web page's tests (page_test.js) from CTest: builds the page into the build folder with
# tools/web_build.sh and runs the tests in headless Chromium against build/varno. Skips (status 77) with
# the reason when emscripten, chromium, node or the pinned puppeteer-core (npm ci in tests/web) is missing;
# tools/run_tests.sh installs all of them, so nothing is skipped there.
#
#   run_page_tests.sh VARNO VARNO_HEADROOM WORK-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
varno=$1 headroom=$2 work=$3

skip() { echo "SKIPPED: $1 (tools/run_tests.sh installs it)"; exit 77; }
command -v emcc >/dev/null || skip "no emscripten (Debian package emscripten)"
[ -x /usr/bin/chromium ] || skip "no /usr/bin/chromium (Debian package chromium)"
command -v node >/dev/null || skip "no node (Debian package nodejs)"
[ -d "$here/node_modules/puppeteer-core" ] || skip "no puppeteer-core: run npm ci in tests/web"

mkdir -p "$work"
"$source_dir/tools/web_build.sh" "$work/site" >/dev/null
# The screenshot the README shows is refreshed only on request: VARNO_WEB_SCREENSHOT=docs/web-page.png.
exec node "$here/page_test.js" "$work/site" "$varno" "$headroom" "$work/run" ${VARNO_WEB_SCREENSHOT:+"$VARNO_WEB_SCREENSHOT"}
