#!/usr/bin/env bash
# check_input.sh: says whether each file has the one layout varno processes correctly, and if not, what
# is wrong with it. varno never reads the header: it copies the first 44 bytes and takes every byte after
# them as 16-bit stereo samples, so only this layout gives the effect as intended:
#
#   RIFF at byte 0, WAVE at 8, a 16-byte fmt chunk at 12: PCM (format 1), 2 channels, 44100 Hz,
#   16 bits per sample, and the data chunk at byte 36, so the audio starts at byte 44.
#
#   tools/check_input.sh song.wav [more.wav ...]
#
# Prints "FILE: suitable" or "FILE: not suitable: REASONS" for each file. Exit status 0 when every file
# is suitable, 1 when one is not, 2 without a file name. Needs only coreutils.
set -u
[ $# -ge 1 ] || { echo "usage: check_input.sh song.wav [more.wav ...]" >&2; exit 2; }

u16() { od -An -v --endian=little -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
u32() { od -An -v --endian=little -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
text() { tail -c +$(($2 + 1)) "$1" | head -c 4 | tr -c '[:print:]' '?'; }

# The chunks other than fmt before the data chunk, and where the audio starts, as "CHUNKS|START" (START
# empty when no data chunk turns up among the first 64 chunks).
chunks_before_data() {
    local f=$1 size=$2 at=12 id length list="" count=0
    while [ $((at + 8)) -le "$size" ] && [ $((count += 1)) -le 64 ]; do
        id=$(text "$f" "$at")
        length=$(u32 "$f" $((at + 4)))
        if [ "$id" = data ]; then
            echo "${list#, }|$((at + 8))"
            return
        fi
        [ "$id" = "fmt " ] || list="$list, a $id chunk of $length bytes"
        at=$((at + 8 + length + length % 2))
    done
    echo "${list#, }|"
}

check() {
    local f=$1 size reasons=() format channels rate bits found extra start
    if [ ! -f "$f" ] || [ ! -r "$f" ]; then
        echo "$f: not suitable: cannot read it"
        return 1
    fi
    size=$(stat -L -c %s "$f")
    if [ "$size" -lt 44 ] || [ "$(text "$f" 0)" != RIFF ] || [ "$(text "$f" 8)" != WAVE ]; then
        echo "$f: not suitable: not a WAV file (no RIFF/WAVE header)"
        return 1
    fi
    if [ "$(text "$f" 12)" != "fmt " ]; then
        reasons+=("no fmt chunk at byte 12")
    else
        format=$(u16 "$f" 20) channels=$(u16 "$f" 22) rate=$(u32 "$f" 24) bits=$(u16 "$f" 34)
        [ "$(u32 "$f" 16)" = 16 ] || reasons+=("a fmt chunk of $(u32 "$f" 16) bytes, not 16")
        case $format in
        1) ;;
        3) reasons+=("floating-point samples, not integer PCM") ;;
        65534) reasons+=("an extensible format header (format 65534), not plain PCM") ;;
        *) reasons+=("format $format, not PCM (1)") ;;
        esac
        [ "$channels" = 2 ] || reasons+=("$channels channel$([ "$channels" = 1 ] || echo s), not 2")
        [ "$rate" = 44100 ] || reasons+=("$rate Hz, not 44100")
        [ "$bits" = 16 ] || reasons+=("$bits bits per sample, not 16")
    fi
    if [ "$(text "$f" 36)" != data ]; then
        found=$(chunks_before_data "$f" "$size")
        extra=${found%|*} start=${found#*|}
        if [ -z "$start" ]; then
            reasons+=("no data chunk found")
        else
            reasons+=("the audio starts at byte $start, not 44${extra:+ (after $extra)}")
        fi
    fi
    if [ ${#reasons[@]} -eq 0 ]; then
        echo "$f: suitable"
        return 0
    fi
    local joined
    joined=$(printf '; %s' "${reasons[@]}")
    echo "$f: not suitable: ${joined#; }"
    return 1
}

status=0
for f in "$@"; do check "$f" || status=1; done
exit "$status"
