#!/usr/bin/env bash
# headroom_table.sh: the README's headroom table, measured. For each kind of recording that make_material
# synthesises and each gain, varno_headroom gives the attenuation that keeps the limiter idle; the input
# is then lowered by it with sox (as the README says to), measured again to show the limiter idle, and
# the output's loudness rise is read off there.
#
#   dev/headroom_table.sh [build-dir] [seconds]     (defaults: build, 30)
#
# Prints two Markdown tables: the attenuation per kind and gain, and how much louder the output is.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$source_dir/build}")
seconds=${2:-30}
gains=(0.3 0.5 0.8 1 2)
. "$source_dir/tools/packages.sh"
need_packages headroom_table.sh sox

cmake --build "$build" -j"$(nproc)" --target make_material varno_headroom >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# field NAME FILE GAIN: one line of varno_headroom's report, without its label.
field() { "$build/varno_headroom" "$2" "$3" | sed -n "s/^$1: *//p"; }

header="| Recording | Peak | RMS |"
rule="|---|---|---|"
for g in "${gains[@]}"; do header+=" $g |"; rule+="---|"; done
attenuation_table=("$header" "$rule")
loudness_table=("${header/ Peak | RMS |/}" "${rule/---|---|/}")

for kind in master song quiet speech; do
    case $kind in
    master) name="Loud master" ;;
    song) name="Song" ;;
    quiet) name="Quiet song" ;;
    speech) name="Speech" ;;
    esac
    "$build/make_material" "$kind" "$work/$kind.wav" "$seconds"
    peak=$(field "input peak" "$work/$kind.wav" 1 | awk '{ printf "%.1f dBFS", $1 }')
    rms=$(field loudness "$work/$kind.wav" 1 | sed -n 's/.*(RMS \(-\?[0-9.]*\) dBFS in.*/\1 dBFS/p')
    row="| $name | $peak | $rms |"
    louder="| $name |"
    for g in "${gains[@]}"; do
        db=$(field headroom "$work/$kind.wav" "$g" | sed -n 's/^lower the input by \([0-9.]*\) dB.*/\1/p')
        measured="$work/$kind.wav"
        if [ -n "$db" ]; then
            row+=" $db dB |"
            sox "$work/$kind.wav" "$work/quieter.wav" gain "-$db"
            measured="$work/quieter.wav"
            [ "$(field limited "$measured" "$g")" = none ] || { echo "FAIL: $kind at gain $g still limited" >&2; exit 1; }
        else
            row+=" none |"
        fi
        louder+=" $(field loudness "$measured" "$g" | awk '{ printf "%+.1f dB", ($6 == "louder" ? $4 : -$4) }') |"
    done
    attenuation_table+=("$row")
    loudness_table+=("$louder")
done

echo "Attenuation that keeps the limiter idle, by gain ($seconds s of each):"
echo
printf '%s\n' "${attenuation_table[@]}"
echo
echo "How much louder the output is than the input (RMS, limiter idle), by gain:"
echo
printf '%s\n' "${loudness_table[@]}"
