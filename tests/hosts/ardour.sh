#!/usr/bin/env bash
# The plugin in Ardour 7, headless: ardour_session.lua makes a session whose stereo track carries the
# plugin and records a take from silence; the take's two source files are replaced with the input's
# channels (headless Lua cannot import), and ardour7-export renders the session through the master bus
# as 32-bit float.
#
#   ardour.sh lv2|ladspa PLUGIN-ID GAIN left.wav right.wav SECONDS output.wav
#
# The inputs are mono float WAVs at 44100 Hz, at least SECONDS long; they should begin with silence,
# which Ardour's export fade-in then covers. Exit status 0 with output.wav written, 1 on failure. Each
# run has its own configuration and session folder, every call a timeout.
set -uo pipefail
kind=$1 id=$2 gain=$3 left=$4 right=$5 seconds=$6 output=$7
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "ardour.sh: $*" >&2; exit 1; }

# A fresh configuration: nothing from the user's Ardour, and nothing left behind.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
timeout 120 ardour7-lua "$here/ardour_session.lua" "$work/session" varno "$seconds" "$kind" "$id" "$gain" \
    >"$work/lua.log" 2>&1 || fail "ardour7-lua failed: $(tail -5 "$work/lua.log")"
mapfile -t sources < <(sed -n 's/^source //p' "$work/lua.log")
[ ${#sources[@]} -eq 2 ] || fail "the take has ${#sources[@]} source files, not 2: $(tail -5 "$work/lua.log")"
cp "$left" "${sources[0]}" && cp "$right" "${sources[1]}" || fail "cannot replace the take's files"
# ardour7-export 7.3 aborts now and then with "double free or corruption", with no plugin in the
# session as well (2 exports in 6 of a session without one, on the development machine): an abort is
# the host's, and the export is run again, up to 5 times.
for attempt in 1 2 3 4 5; do
    rm -f "$output"
    timeout 120 ardour7-export -b float -o "$output" "$work/session" varno >"$work/export.log" 2>&1
    status=$?
    [ $status -eq 134 ] && grep -q 'double free or corruption' "$work/export.log" && continue
    [ $status -eq 0 ] || fail "ardour7-export failed: $(tail -5 "$work/export.log")"
    break
done
[ $status -eq 0 ] || fail "ardour7-export aborted 5 times: $(tail -5 "$work/export.log")"
[ -s "$output" ] || fail "ardour7-export wrote nothing: $(tail -5 "$work/export.log")"
