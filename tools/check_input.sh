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
# Prints "FILE: suitable" or "FILE: not suitable: REASONS" for each file, the name shown as varno shows it. Exit status 0 when every file
# is suitable, 1 when one is not, 2 without a file name. Needs only coreutils.
set -u
[ $# -ge 1 ] || { echo "usage: check_input.sh song.wav [more.wav ...]" >&2; exit 2; }

# A name as varno shows it: C0 and C1 controls, DEL, the bidirectional controls (U+061C, U+200E, U+200F,
# U+202A-U+202E, U+2066-U+2069) and every byte that is not valid UTF-8 become \xNN, so a file name can
# neither drive the terminal nor start a line of its own nor show its letters in another order.
shown() {
    local bytes=($(printf '%s' "$1" | od -An -tu1 -v)) out="" i=0 n b length code lowest k next
    n=${#bytes[@]}
    while [ "$i" -lt "$n" ]; do
        b=${bytes[i]} length=0
        if ((b < 128)); then length=1 code=$b lowest=0
        elif ((b >= 194 && b <= 223)); then length=2 code=$((b & 31)) lowest=128
        elif ((b >= 224 && b <= 239)); then length=3 code=$((b & 15)) lowest=2048
        elif ((b >= 240 && b <= 244)); then length=4 code=$((b & 7)) lowest=65536
        fi
        for ((k = 1; k < length; k++)); do
            next=${bytes[i + k]:-0}
            if (((next & 192) != 128)); then length=0; break; fi
            code=$((code << 6 | (next & 63)))
        done
        if ((length > 0 && (code < lowest || code > 1114111 || (code >= 55296 && code <= 57343)))); then length=0; fi
        if ((length == 0)); then
            out+=$(printf '\\x%02x' "$b") i=$((i + 1))
        elif ((code < 32 || code == 127 || (code >= 128 && code <= 159) || code == 1564 || code == 8206 ||
               code == 8207 || (code >= 8234 && code <= 8238) || (code >= 8294 && code <= 8297))); then
            for ((k = 0; k < length; k++)); do out+=$(printf '\\x%02x' "${bytes[i + k]}"); done
            i=$((i + length))
        else
            for ((k = 0; k < length; k++)); do out+=$(printf "\\$(printf '%03o' "${bytes[i + k]}")"); done
            i=$((i + length))
        fi
    done
    printf '%s' "$out"
}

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
        echo "$(shown "$f"): not suitable: cannot read it"
        return 1
    fi
    size=$(stat -L -c %s "$f")
    if [ "$size" -lt 44 ] || [ "$(text "$f" 0)" != RIFF ] || [ "$(text "$f" 8)" != WAVE ]; then
        echo "$(shown "$f"): not suitable: not a WAV file (no RIFF/WAVE header)"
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
        echo "$(shown "$f"): suitable"
        return 0
    fi
    local joined
    joined=$(printf '; %s' "${reasons[@]}")
    echo "$(shown "$f"): not suitable: ${joined#; }"
    return 1
}

status=0
for f in "$@"; do check "$f" || status=1; done
exit "$status"
