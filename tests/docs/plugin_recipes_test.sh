#!/usr/bin/env bash
# Runs the plugin lines of the README's "Any format, any host", exactly as written there, in a scratch home
# folder, on clips made from the demo.
#
#   plugin_recipes_test.sh install|sox|ffmpeg|lv2apply README.md build-dir path/to/make_demo path/to/cmake
#
# install:  cmake --install into ~/.local (a scratch home) puts the LADSPA module under lib/ladspa, its
#           category file under share/ladspa/rdf and the LV2 bundle under lib/lv2, where analyseplugin and
#           lv2info find them with the README's variables, the LV2 category included.
# sox:      the copy into ~/.ladspa and ~/.lv2, the LADSPA_PATH line, a 24-bit 48 kHz stereo FLAC through
#           the stereo line, a mono and a 3-channel file through the ladspa -r line.
# ffmpeg:   an MP3 through the ladspa and the lv2 line (the escaped URI).
# lv2apply: a FLAC converted to float and run through lv2apply.
# Each mode is skipped when its tools or the build's plugins are missing, and in sanitizer builds, whose
# plugins need a runtime the hosts do not load.
set -euo pipefail
mode=$1
README=$(realpath "$2")
build=$(realpath "$3")
make_demo=$(realpath "$4")
cmake=$5
. "$(dirname "$0")/common.sh"

grep -q '^VARNO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && skip "sanitizer build: hosts cannot load its plugins"
[ -f "$build/ladspa/varno.so" ] || skip "this build has no LADSPA plugin (ladspa.h was not found)"
[ -f "$build/lv2/varno.lv2/varno.so" ] || skip "this build has no LV2 plugin (lv2/core/lv2.h was not found)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset LADSPA_PATH LV2_PATH
cd "$work"
ln -s "$build" build  # the README's lines name the build folder relative to the source folder

# The README's copy into the home folder and its LADSPA_PATH line, which must stay in this shell.
put_in_home() {
    bash -c "$(readme_line "mkdir -p ~/.ladspa ~/.lv2 ")"
    [ -f "$HOME/.ladspa/varno.so" ] || fail "the copy line left no ~/.ladspa/varno.so"
    [ -f "$HOME/.lv2/varno.lv2/manifest.ttl" ] || fail "the copy line left no ~/.lv2/varno.lv2"
    eval "$(readme_line "export LADSPA_PATH=")"
}

# Length in samples per channel, channel count and rate, as sox reads the file.
shape() { echo "$(soxi -s "$1" 2>/dev/null) $(soxi -c "$1" 2>/dev/null) $(soxi -r "$1" 2>/dev/null)"; }

expect_changed() {
    sox "$1" -t f32 a.raw
    sox "$2" -t f32 b.raw
    ! cmp -s a.raw b.raw || fail "$2 holds the same audio as $1"
}

case $mode in
install)
    # The README's install into ~/.local, then its line that names the folders to the hosts.
    prefix="$HOME/.local"
    "$cmake" --install "$build" --prefix "$prefix" >install.log || fail "install: $(cat install.log)"
    [ -f "$prefix/lib/ladspa/varno.so" ] || fail "no lib/ladspa/varno.so under the prefix"
    [ -f "$prefix/share/ladspa/rdf/varno.rdf" ] || fail "no share/ladspa/rdf/varno.rdf under the prefix"
    for f in varno.so manifest.ttl theatre-stereo.ttl theatre-mono.ttl; do
        [ -f "$prefix/lib/lv2/varno.lv2/$f" ] || fail "no lib/lv2/varno.lv2/$f under the prefix"
    done
    eval "$(readme_line "export LV2_PATH=~/.local")"
    if command -v analyseplugin >/dev/null 2>&1; then
        analyseplugin varno | grep -q 'Plugin Label: "theatre_mono"' ||
            fail "with the README's variables analyseplugin does not list the installed plugins"
    fi
    if command -v lv2info >/dev/null 2>&1; then
        lv2info urn:varno:theatre-stereo >info.txt || fail "with the README's variables lv2info does not find the bundle"
        grep -q "Bundle: *file://$prefix/lib/lv2/varno.lv2/" info.txt || fail "lv2info found another bundle: $(cat info.txt)"
        grep -q 'Class: *Reverb Plugin' info.txt || fail "lv2info shows no category: $(cat info.txt)"
    fi
    ;;
sox)
    need sox
    "$make_demo" demo.wav 3
    sox demo.wav -r 48000 -b 24 song.flac
    put_in_home
    bash -c "$(readme_line "sox -D song.flac ")"
    [ "$(shape song-theatre.flac)" = "$(shape song.flac)" ] ||
        fail "song-theatre.flac is $(shape song-theatre.flac), song.flac $(shape song.flac)"
    expect_changed song.flac song-theatre.flac

    mono=$(readme_line "sox -D voice.wav ")
    sox demo.wav -c 1 voice.wav
    bash -c "$mono"
    [ "$(shape voice-theatre.wav)" = "$(shape voice.wav)" ] || fail "the mono line changed the file's shape"
    expect_changed voice.wav voice-theatre.wav
    sox demo.wav three.wav remix 1 2 1v0.5,2v0.5
    bash -c "${mono//voice/three}"
    [ "$(shape three-theatre.wav)" = "$(shape three.wav)" ] || fail "the mono line changed a 3-channel file's shape"
    ;;
ffmpeg)
    need ffmpeg
    need sox
    encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null || true)
    [[ $encoders == *libmp3lame* ]] || skip "this ffmpeg has no MP3 encoder"
    "$make_demo" demo.wav 3
    ffmpeg -nostdin -v error -i demo.wav -c:a libmp3lame song.mp3
    ffmpeg -nostdin -v error -i song.mp3 song.wav  # the decoded clip, to compare shapes with
    put_in_home
    bash -c "$(readme_line "ffmpeg -y -i song.mp3 -af 'ladspa")" </dev/null 2>ffmpeg.log ||
        fail "the ladspa line failed: $(cat ffmpeg.log)"
    [ "$(shape song-theatre.flac)" = "$(shape song.wav)" ] || fail "ladspa line: $(shape song-theatre.flac)"
    expect_changed song.wav song-theatre.flac
    bash -c "$(readme_line "ffmpeg -y -i song.mp3 -af 'lv2")" </dev/null 2>ffmpeg.log ||
        fail "the lv2 line failed: $(cat ffmpeg.log)"
    [ "$(shape song-theatre.wav)" = "$(shape song.wav)" ] || fail "lv2 line: $(shape song-theatre.wav)"
    [ "$(soxi -e song-theatre.wav 2>/dev/null)" = "Floating Point PCM" ] || fail "the lv2 line wrote no float WAV"
    expect_changed song.wav song-theatre.wav
    ;;
lv2apply)
    need lv2apply
    need sox
    "$make_demo" demo.wav 2
    sox demo.wav song.flac
    put_in_home
    bash -c "$(readme_line "sox song.flac -e floating-point ")" 2>lv2apply.log || fail "lv2apply: $(cat lv2apply.log)"
    [ "$(shape song-theatre.wav)" = "$(shape song.flac)" ] || fail "song-theatre.wav is $(shape song-theatre.wav)"
    [ "$(soxi -e song-theatre.wav 2>/dev/null)" = "Floating Point PCM" ] || fail "lv2apply did not write floats"
    expect_changed song.flac song-theatre.wav
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "PASSED: $mode plugin recipes"
