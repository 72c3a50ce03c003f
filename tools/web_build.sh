#!/usr/bin/env bash
# web_build.sh: builds the web page into a folder of static files: the page (web/), its worker and the
# engine compiled to WebAssembly with Debian's emscripten. Serve the folder with tools/web_serve.sh, or
# put it on any static web server.
#
#   tools/web_build.sh [site-dir]      (default: build-web/site beside tools/)
#
# The WebAssembly build goes to the folder's sibling "wasm" (for the default: build-web/wasm).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
site=${1:-$source_dir/build-web/site}
. "$source_dir/tools/packages.sh"
need_packages web_build.sh "${PROGRAM_PACKAGES[@]}" "${WEB_PACKAGES[@]}"

mkdir -p "$site"
site=$(cd "$site" && pwd)
wasm_build=$(dirname "$site")/wasm
# emscripten's JavaScript optimizer finds Debian's acorn there when the machine's node is not Debian's.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs
log=$wasm_build.log
mkdir -p "$wasm_build"
if ! { emcmake cmake -S "$source_dir" -B "$wasm_build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$wasm_build" -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "web_build.sh: the WebAssembly build failed (its log is above, and in $log)." >&2
    exit 1
fi
cp "$source_dir"/web/index.html "$source_dir"/web/style.css "$source_dir"/web/app.js "$source_dir"/web/worker.js \
    "$wasm_build"/varno_web.js "$wasm_build"/varno_web.wasm "$site"/
echo "web_build.sh: the page is in $site"
