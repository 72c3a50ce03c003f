#!/usr/bin/env bash
# echogram.sh: draws the pictures the README shows, from the program itself.
#
#   dev/echogram.sh [build-dir]        (default: build)
#
#   docs/echogram.png    the 90 reflection taps: delay in ms against level in dB, sign by colour and
#                        marker, from the table the filter is compiled with (build/dump_taps)
#   docs/response.png    the effect's frequency response at gains 0.3, 0.8, 2 and -0.8, computed from the
#                        same table by dev/frequency_response.awk, with its third-octave average
#   docs/demo-click.png  the left channel of the demo clip around its click at 2.0 s, before and after
#                        a run of build/varno with gain 0.8
#
# Prints the response's extremes per gain, the figures the README quotes. Needs gnuplot; on Debian it
# installs gnuplot-nox when it is missing. Samples are read with od, so nothing else is needed beyond the
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

. tools/packages.sh
need_packages echogram.sh gnuplot-nox

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target dump_taps varno make_demo >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs

# --- Echogram ------------------------------------------------------------------------------------------
"$build/dump_taps" >"$work/taps.dat"

# Columns of taps.dat: tap, delay samples, delay ms, level dB, sign, coefficient. Each tap is a stem
# from the floor to its level; the late train lies about 100 dB below the early taps, so the top panel
# enlarges the first 15 ms where the 14 early reflections are.
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,760 font "DejaVu Sans,11"
set output "docs/echogram.png"
floor = -165
set multiplot layout 2,1 title "VARNO theatre reflections: the 90 taps of the filter (44.1 kHz)" font ",13"
set grid ytics lc rgb "#dddddd"
set ylabel "level (dB, 20 log10 |c|)"
set yrange [floor:5]
set ytics 20
pos(s, v) = (s > 0 ? v : 1/0)
neg(s, v) = (s < 0 ? v : 1/0)

# Below one step of 16-bit audio (2^-15, -90.3 dB) a reflection of a full-scale sound changes no sample.
quiet = -90.3
set object 1 rect from graph 0, first floor to graph 1, first quiet fc rgb "#eeeeee" fs solid noborder behind
set label 1 "below one step of 16-bit audio (-90 dB): inaudible" at graph 0.99, first quiet - 5 right tc rgb "#777777"

set title "Early reflections (taps 0-13) and the start of the late train"
set key bottom left box opaque title "coefficient"
set xrange [0:16]
set xtics 1
set xlabel "delay (ms)"
plot "$work/taps.dat" using (pos(\$5,\$3)):(floor):(0):(\$4-floor) with vectors nohead lw 2 lc rgb "#c0392b" notitle, \
     "" using (neg(\$5,\$3)):(floor):(0):(\$4-floor) with vectors nohead lw 2 lc rgb "#2471a3" notitle, \
     "" using (pos(\$5,\$3)):4 with points pt 9 ps 1.6 lc rgb "#c0392b" title "positive", \
     "" using (neg(\$5,\$3)):4 with points pt 11 ps 1.6 lc rgb "#2471a3" title "negative"

set title "All taps: the late train every 119 samples (2.7 ms), 600 to 9525 samples back"
set key top right box opaque title "coefficient"
set xrange [0:220]
set xtics 20
plot "$work/taps.dat" using (pos(\$5,\$3)):(floor):(0):(\$4-floor) with vectors nohead lw 1.5 lc rgb "#c0392b" notitle, \
     "" using (neg(\$5,\$3)):(floor):(0):(\$4-floor) with vectors nohead lw 1.5 lc rgb "#2471a3" notitle, \
     "" using (pos(\$5,\$3)):4 with points pt 9 ps 1.2 lc rgb "#c0392b" title "positive", \
     "" using (neg(\$5,\$3)):4 with points pt 11 ps 1.2 lc rgb "#2471a3" title "negative"
unset multiplot
GNUPLOT

# --- Frequency response ----------------------------------------------------------------------------------
gains="0.3 0.8 2 -0.8"
awk -v gains="$gains" -v summary="$work/response.txt" -f dev/frequency_response.awk "$work/taps.dat" \
    >"$work/response.dat"

# Columns of response.dat: frequency, then per gain the level and its third-octave average. The raw
# response is a dense comb of peaks and notches (the reflections lie 4 to 13 ms apart); the average is the
# colour that is heard.
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,720 font "DejaVu Sans,11"
set output "docs/response.png"
set multiplot layout 2,2 title "VARNO frequency response: level of a steady sine, before the limiter" font ",13"
set logscale x
set xrange [20:20000]
set xtics ("20" 20, "50" 50, "100" 100, "200" 200, "500" 500, "1k" 1000, "2k" 2000, "5k" 5000, "10k" 10000, "20k" 20000)
set yrange [-40:25]
set ytics 10
set grid lc rgb "#dddddd"
set key bottom left box opaque
set xlabel "frequency (Hz)"
set ylabel "level (dB)"
do for [i=1:4] {
    gain = word("$gains", i)
    set title sprintf("gain %s", gain)
    plot "$work/response.dat" using 1:(column(2*i)) with lines lw 0.6 lc rgb "#9db4cf" title "response", \
         "" using 1:(column(2*i+1)) with lines lw 2.5 lc rgb "#1f4e79" title "third-octave average", \
         0 with lines lc rgb "#888888" dt 2 notitle
}
unset multiplot
GNUPLOT
cat "$work/response.txt"

# --- Demo click before and after -------------------------------------------------------------------------
"$build/make_demo" "$work/demo.wav" 4
"$build/varno" "$work/demo.wav" "$work/theatre.wav" 0.8 >/dev/null

# Left samples from 2 ms before the click at frame 88200 to 18 ms after it, as "ms value" rows.
first=$((88200 - 88))
count=$((88 + 794))
left_channel() {
    od -An -v -t d2 -w4 -j $((44 + first * 4)) -N $((count * 4)) "$1" |
        awk -v first="$first" '{ printf "%.4f %.6f\n", (first + NR - 1 - 88200) / 44.1, $1 / 32768 }'
}
left_channel "$work/demo.wav" >"$work/before.dat"
left_channel "$work/theatre.wav" >"$work/after.dat"

gnuplot <<GNUPLOT
set terminal pngcairo size 1000,600 font "DejaVu Sans,11"
set output "docs/demo-click.png"
set multiplot layout 2,1 title "Demo clip, left channel around the click at 2.0 s: before and after varno (gain 0.8)" font ",13"
set xrange [-2:18]
set yrange [-1.05:1.05]
set ytics 0.5
set grid lc rgb "#dddddd"
set ylabel "sample value"
set title "Input: the dry click and a plucked tone"
plot "$work/before.dat" using 1:2 with lines lw 1.2 lc rgb "#555555" notitle
set title "Output: the early reflections follow the click from 4.2 ms to 13.3 ms; the limiter stays idle"
set xlabel "time after the click (ms)"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "#c0392b"
set arrow 2 from graph 0, first -1 to graph 1, first -1 nohead dt 2 lc rgb "#c0392b"
set label 1 "full scale: the limiter acts only beyond" at graph 0.99, first 0.9 right tc rgb "#c0392b"
plot "$work/after.dat" using 1:2 with lines lw 1.2 lc rgb "#7d3c98" notitle
unset multiplot
GNUPLOT

echo "wrote docs/echogram.png docs/response.png docs/demo-click.png"
