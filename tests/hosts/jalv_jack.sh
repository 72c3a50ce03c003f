#!/usr/bin/env bash
# The LV2 plugin live in a JACK chain: jackd on its dummy backend (44100 Hz, 256-frame periods, no sound
# card), jalv running the stereo plugin, jack-play feeding it the input and jack-record taking its output
# as 32-bit float. The caller compares the recording with the filter.
#
#   jalv_jack.sh LV2_DIR input.wav seconds output.wav gain
#
# Exit status 0 with output.wav written; 3 when JACK reported an xrun during the run (a client missed
# its cycle, so samples may be lost or repeated: the run says nothing about the plugin); 1 on failure.
# The input should begin with silence: jack-play starts before its ports are connected. Every call has
# a timeout, and every process this script starts is ended on every way out.
set -uo pipefail
lv2_dir=$1 input=$2 seconds=$3 output=$4 gain=$5
work=$(mktemp -d)
server=varno-test-$$
pids=()
# Ends a process started under timeout: the timeout passes the signal on to the program it runs; a
# program still there after 5 s (jackd can hang in its shutdown) is killed, with its timeout.
stop() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
        sleep 0.1
    done
    kill -KILL $(pgrep -P "$pid") "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
# The clients first, then the server they are connected to.
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
    exec 3>&-
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "jalv_jack.sh: $*" >&2; [ -f "$work/jackd.log" ] && tail -5 "$work/jackd.log" >&2; exit 1; }

export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1 LV2_PATH=$lv2_dir
# -S: the server waits for every client in each cycle (synchronous mode), with a long client timeout, so
# a loaded machine makes cycles late rather than dropping a client's work.
timeout 120 jackd -n "$server" --no-realtime -S -t 10000 -d dummy -r 44100 -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)

# Waits (up to 10 s) until jack_lsp lists a port matching the pattern, and prints its name.
wait_port() {
    local i port
    for i in $(seq 100); do
        port=$(timeout 5 jack_lsp 2>/dev/null | grep -m 1 -x -- "$1") && { echo "$port"; return 0; }
        sleep 0.1
    done
    fail "no port $1 appeared"
}
connect() { timeout 5 jack_connect "$1" "$2" || fail "jack_connect $1 $2 failed"; }

for i in $(seq 100); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
# jalv reads commands from standard input and ends at its end: a FIFO this script holds open keeps it
# going until the script ends.
mkfifo "$work/jalv.in"
exec 3<>"$work/jalv.in"
timeout 115 jalv -n theatre -x -c "gain=$gain" urn:varno:theatre-stereo <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
pids+=($!)
wait_port theatre:out_right >/dev/null

rm -f "$output"
timeout 60 jack-record -n 2 -t "$seconds" "$output" >"$work/record.log" 2>&1 &
record=$!
pids+=($record)
recorder=$(wait_port 'jack-record-[0-9]*:in_2') || exit 1
recorder=${recorder%:in_2}
connect theatre:out_left "$recorder:in_1"
connect theatre:out_right "$recorder:in_2"

# -c 3 (zero-order hold) passes samples unchanged at the server's rate; the default resamples.
JACK_PLAY_CONNECT_TO='varno-none:%d' timeout 60 jack-play -c 3 "$input" >"$work/play.log" 2>&1 &
play=$!
pids+=($play)
player=$(wait_port 'jack-play-[0-9]*:out_2') || exit 1
player=${player%:out_2}
connect "$player:out_1" theatre:in_left
connect "$player:out_2" theatre:in_right

wait "$play" || fail "jack-play failed: $(cat "$work/play.log")"
wait "$record" || fail "jack-record failed: $(cat "$work/record.log")"
[ -s "$output" ] || fail "jack-record wrote nothing"
if grep -q 'XRun: client' "$work/jackd.log"; then
    echo "jalv_jack.sh: xrun: $(grep -m 1 'XRun: client' "$work/jackd.log")" >&2
    exit 3
fi
exit 0
