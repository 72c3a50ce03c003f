# frequency_response.awk: the effect's magnitude response, from the tap table build/dump_taps prints.
#
#   H(f) = 1 + gain * sum over taps of c * exp(-2 pi i f d / 44100)
#
# which is the filter's steady-state response to a sine, before the limiter (the float roundings of the
# tap sum left out). Variables, set with -v:
#   gains    blank-separated gains (default "0.8")
#   at       blank-separated frequencies in Hz: prints "f dB dB ..." (one dB per gain) for each
#   points   without at: a log grid of this many frequencies from 20 Hz to 20 kHz (default 27632, fine
#            enough at 20 kHz to resolve every notch), printing "f raw smooth raw smooth ..." where
#            smooth is the power averaged over a third of an octave, what the ear hears as colour
#   summary  with the grid: a file to write each gain's highest and lowest raw and smoothed levels to
#
#   dump_taps | awk -v gains="0.3 0.8" -f dev/frequency_response.awk > response.dat
BEGIN {
    pi = atan2(0, -1)
    if (gains == "") gains = "0.8"
    ng = split(gains, g, " ")
    if (points == "") points = 27632
}
!/^#/ { n++; d[n] = $2; c[n] = $6 }

# The tap sum's response at f, as re_t and im_t.
function taps_at(f,    k, w) {
    re_t = 0; im_t = 0
    for (k = 1; k <= n; k++) {
        w = 2 * pi * f * d[k] / 44100
        re_t += c[k] * cos(w)
        im_t -= c[k] * sin(w)
    }
}
function db(power) { return 10 * log(power + 1e-30) / log(10) }

END {
    if (at != "") {
        nf = split(at, fs, " ")
        for (i = 1; i <= nf; i++) {
            taps_at(fs[i])
            line = fs[i]
            for (j = 1; j <= ng; j++) line = line " " db((1 + g[j] * re_t) ^ 2 + (g[j] * im_t) ^ 2)
            print line
        }
        exit
    }
    lo = log(20); step = (log(20000) - lo) / (points - 1)
    half = int(log(2) / 6 / step + 0.5)  # grid points in a sixth of an octave
    for (i = 0; i < points; i++) {
        f[i] = exp(lo + step * i)
        taps_at(f[i])
        for (j = 1; j <= ng; j++) {
            power[j, i] = (1 + g[j] * re_t) ^ 2 + (g[j] * im_t) ^ 2
            total[j, i] = (i > 0 ? total[j, i - 1] : 0) + power[j, i]
        }
    }
    for (j = 1; j <= ng; j++) { rmax[j] = smax[j] = -1e9; rmin[j] = smin[j] = 1e9 }
    for (i = 0; i < points; i++) {
        a = i - half < 0 ? 0 : i - half
        b = i + half > points - 1 ? points - 1 : i + half
        line = sprintf("%.3f", f[i])
        for (j = 1; j <= ng; j++) {
            raw = db(power[j, i])
            smooth = db((total[j, b] - (a > 0 ? total[j, a - 1] : 0)) / (b - a + 1))
            line = line sprintf(" %.3f %.3f", raw, smooth)
            if (raw > rmax[j]) { rmax[j] = raw; frmax[j] = f[i] }
            if (raw < rmin[j]) { rmin[j] = raw; frmin[j] = f[i] }
            if (smooth > smax[j]) { smax[j] = smooth; fsmax[j] = f[i] }
            if (smooth < smin[j]) { smin[j] = smooth; fsmin[j] = f[i] }
        }
        print line
    }
    if (summary != "") {
        for (j = 1; j <= ng; j++) {
            printf "gain %s: %+.1f dB (%.0f Hz) to %+.1f dB (%.0f Hz); a third of an octave: %+.1f dB (%.0f Hz) to %+.1f dB (%.0f Hz)\n", \
                g[j], rmax[j], frmax[j], rmin[j], frmin[j], smax[j], fsmax[j], smin[j], fsmin[j] > summary
        }
    }
}
