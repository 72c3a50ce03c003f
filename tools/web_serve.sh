#!/usr/bin/env bash
# web_serve.sh: serves the built page (tools/web_build.sh) on this computer only, at
# http://127.0.0.1:PORT/ (default 8023; 0 picks a free port and prints it). Needs no network.
#
#   tools/web_serve.sh [site-dir] [port]      (default: build-web/site beside tools/)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
site=${1:-$source_dir/build-web/site}
port=${2:-8023}
if [ ! -f "$site/index.html" ]; then
    echo "web_serve.sh: no page in $site: build it first with tools/web_build.sh" >&2
    exit 1
fi
cd "$site"
exec python3 -u -m http.server --bind 127.0.0.1 "$port"
