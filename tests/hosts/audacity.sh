#!/usr/bin/env bash
# The plugins in Audacity 3.2, under Xvfb, driven through mod-script-pipe: the input imported, the stereo
# effect applied to all of it, the result exported as 32-bit float WAV, once per plugin kind.
#
#   audacity.sh LADSPA_DIR LV2_DIR input.wav output-prefix
#
# Writes output-prefix-lv2.wav and output-prefix-ladspa.wav. Scripted effect commands in Audacity 3.2
# ignore their parameters, so the effect runs at the plugin's default gain, 0.5. A first launch with a
# fresh configuration registers the plugins and answers no commands, so Audacity starts twice. Each run
# has its own configuration and temporary folder, every pipe call a timeout, and Xvfb and Audacity are
# ended on every way out. Exit status 0 with both files written, 1 on failure.
set -uo pipefail
ladspa_dir=$1 lv2_dir=$2 input=$(realpath "$3") prefix=$(realpath -m "$4")
work=$(mktemp -d)
to_pipe=/tmp/audacity_script_pipe.to.$(id -u)
from_pipe=/tmp/audacity_script_pipe.from.$(id -u)
xvfb='' audacity=''
stop() {  # ends a process this script started and waits for it
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    local i
    for i in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    exec 5>&- 6<&-
    stop "$audacity"
    stop "$xvfb"
    rm -f "$to_pipe" "$from_pipe"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "audacity.sh: $*" >&2; [ -f "$work/audacity.log" ] && grep -v -e Gdk -e '^$' "$work/audacity.log" | tail -5 >&2; exit 1; }

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
    XDG_CACHE_HOME=$work/home/.cache LADSPA_PATH=$ladspa_dir LV2_PATH=$lv2_dir
config=$HOME/.config/audacity
mkdir -p "$config" "$work/tmp"
# The script pipe module on, exports as 32-bit float WAV (libsndfile's WAV container, float subtype),
# and the temporary files in this run's folder.
cat >"$config/audacity.cfg" <<CFG
[Module]
mod-script-pipe=1
[ModulePath]
mod-script-pipe=/usr/lib/audacity/modules/mod-script-pipe.so
[Directories]
TempDir=$work/tmp
[FileFormats/ExportFormat_SF1_Type]
WAV_10000=6
CFG

# Xvfb picks a free display and writes its number to the given descriptor.
exec 7>"$work/display"
timeout 300 Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 7>&-
for i in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(cat "$work/display")

rm -f "$to_pipe" "$from_pipe"  # left by an Audacity that was killed
# Sends one command and reads its reply up to "BatchCommand finished", waiting at most $2 seconds for
# each line; fails unless the reply says OK, or returns 1 when no reply came.
command() {
    local line reply=''
    printf '%s\n' "$1" >&5
    while IFS= read -r -t "${2:-60}" line <&6; do
        reply+="$line"$'\n'
        if [[ $line == "BatchCommand finished: "* ]]; then
            IFS= read -r -t 1 line <&6  # the empty line that ends every reply
            [[ $reply == *"finished: OK"* ]] || fail "$1: $reply"
            return 0
        fi
    done
    [ -n "${2:-}" ] && return 1
    fail "$1: no reply within 60 s (so far: $reply)"
}
# A launch that registers new plugins or modules answers no commands, so Audacity is started until one
# answers (the third, with a fresh configuration); before each start the module is switched on again.
answered=''
for launch in 1 2 3 4; do
    sed -i 's/^mod-script-pipe=[0-9]*$/mod-script-pipe=1/' "$config/audacity.cfg"
    timeout 240 audacity >"$work/audacity.log" 2>&1 &
    audacity=$!
    for i in $(seq 120); do [ -p "$to_pipe" ] && [ -p "$from_pipe" ] && break; sleep 0.25; done
    if [ -p "$to_pipe" ] && [ -p "$from_pipe" ]; then
        # A command sent before the main window is up goes unanswered: give it a moment.
        sleep 3
        exec 5>"$to_pipe" 6<"$from_pipe"
        command "Help: Command=Help" 15 && { answered=yes; break; }
        exec 5>&- 6<&-
    fi
    stop "$audacity"
    audacity=''
    rm -f "$to_pipe" "$from_pipe"
done
[ -n "$answered" ] || fail "Audacity answered no command in 4 launches"
grep -qi varno "$config/pluginregistry.cfg" || fail "Audacity registered no VARNO plugin"
for kind in lv2 ladspa; do
    command "Import2: Filename=$input"
    command "SelectAll:"
    command "VarnoTheatreReflections,Stereo($kind):"
    rm -f "$prefix-$kind.wav"
    command "Export2: Filename=$prefix-$kind.wav NumChannels=2"
    [ -s "$prefix-$kind.wav" ] || fail "Audacity exported no $prefix-$kind.wav"
    command "SelectAll:"
    command "RemoveTracks:"
done
