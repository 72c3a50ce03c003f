#!/usr/bin/env bash
# web_bench.sh: times the web page in headless Chromium beside the program on 10-minute recordings: 16-bit
# stereo at 44.1 kHz and 24-bit stereo at 48 kHz (made with sox), at the gains 0.8 and 1.5. Each round runs
# varno once (hyperfine) and the page once, alternately; the figures are medians and fastest rounds over
# the rounds (bench/web_bench.js says what is timed). A benchmark, not a test: quote the CPU line with the
# figures, and say whether the machine was shared.
#
#   dev/web_bench.sh [build-dir] [rounds]      (defaults: build, 5)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$source_dir/build}")
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$source_dir/tools/packages.sh"
need_packages web_bench.sh "${PROGRAM_PACKAGES[@]}" "${WEB_PACKAGES[@]}" sox hyperfine
[ -x "$build/varno" ] || { echo "web_bench.sh: no $build/varno: build it first (README, Build)." >&2; exit 1; }
[ -d "$source_dir/tests/web/node_modules/puppeteer-core" ] ||
    (cd "$source_dir/tests/web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

"$source_dir/tools/web_build.sh" "$work/site" >/dev/null
sox -V1 -n -r 44100 -b 16 -c 2 "$work/song-16bit-44k.wav" synth 600 pinknoise gain -10
sox -V1 -n -r 48000 -b 24 -c 2 "$work/song-24bit-48k.wav" synth 600 pinknoise gain -10

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; $(chromium --version 2>/dev/null | head -1)"
node "$source_dir/bench/web_bench.js" "$work/site" "$build/varno" "$work" "$rounds" \
    "$work/song-16bit-44k.wav:600" "$work/song-24bit-48k.wav:600" -- 0.8 1.5
