#!/usr/bin/env bash
# Runs the README's conversion and batch command lines, exactly as written there, on generated clips.
#
#   recipes_test.sh sox|ffmpeg|batch README.md path/to/varno path/to/make_demo
#
# sox:    a 24-bit 48 kHz mono FLAC through the sox conversion, then varno on the WAV it writes.
# ffmpeg: a tagged 48 kHz mono MP3 with cover art through the ffmpeg conversion, then varno on the WAV
#         (tags and all); the MP3 itself named .wav is refused with the README's recipe.
# batch:  the xargs line on a folder of clips (one name with a blank), then on a folder where one input
#         is missing, which must give xargs's status 123 and that run's message in its log.
# The sox and ffmpeg cases are skipped when the tool is not installed.
set -euo pipefail
mode=$1
README=$(realpath "$2")
varno=$(realpath "$3")
make_demo=$(realpath "$4")
. "$(dirname "$0")/common.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The README's lines run from the project's top folder (build/varno) or, after the
# install, call varno by name: the scratch folder offers both.
mkdir "$work/bin" "$work/build"
ln -s "$varno" "$work/bin/varno"
ln -s "$varno" "$work/build/varno"
ln -s "$(dirname "$README")/tools" "$work/tools"
export PATH="$work/bin:$PATH"
cd "$work"

case $mode in
sox)
    need sox
    "$make_demo" demo.wav 3
    sox demo.wav -r 48000 -c 1 -b 24 song.flac

    bash -c "$(readme_line "sox song.flac ")"
    [ "$(text_at song.wav 0)" = RIFF ] || fail "sox wrote no WAV"
    varno song.wav song-theatre.wav 0.8 >run.log || fail "varno failed: $(cat run.log)"
    grep -q "^Audio: 24-bit PCM, 1 channel, 48000 Hz$" run.log || fail "varno did not read the converted layout"
    grep -q "^FILE 0:0[23]$" run.log || fail "the run did not keep the whole recording"
    expect_same_layout song.wav song-theatre.wav
    ;;
ffmpeg)
    need ffmpeg
    encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null || true)
    [[ $encoders == *libmp3lame* ]] || skip "this ffmpeg has no MP3 encoder"
    "$make_demo" demo.wav 3
    # Tags and a cover picture are what make ffmpeg add chunks and a second stream.
    ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=32x32:d=1 -frames:v 1 cover.jpg
    ffmpeg -nostdin -v error -i demo.wav -i cover.jpg -map 0:a -map 1:v -c:a libmp3lame -ar 48000 -ac 1 \
        -c:v copy -disposition:v attached_pic -metadata title="Test song" -metadata artist=Tester song.mp3

    bash -c "$(readme_line "ffmpeg -i song.mp3 ")" </dev/null
    [ "$(text_at song.wav 0)" = RIFF ] || fail "ffmpeg wrote no WAV"
    [ "$(audio_start song.wav)" -gt 44 ] || fail "ffmpeg wrote no chunk before the audio; the test shows nothing"
    varno song.wav song-theatre.wav 0.8 >run.log || fail "varno failed: $(cat run.log)"
    expect_same_layout song.wav song-theatre.wav

    # The MP3 itself, named .wav, is refused with the recipe, and an earlier output is kept.
    cp song.mp3 named.wav
    echo kept >out.wav
    status=0
    varno named.wav out.wav 0.8 >/dev/null 2>err.log || status=$?
    [ "$status" = 1 ] || fail "an MP3 named .wav gave status $status"
    grep -q "^Input file named.wav is an MP3 file.*ffmpeg -i named.wav converted.wav$" err.log ||
        fail "the refusal was: $(cat err.log)"
    [ "$(cat out.wav)" = kept ] || fail "the refusal touched the earlier output"
    ;;
batch)
    batch=$(readme_line "mkdir -p theatre && ")
    mkdir good broken
    for name in "one.wav" "two words.wav" "three.wav"; do "$make_demo" "good/$name" 1.2; done
    (cd good && bash -c "$batch") || fail "the batch line failed on good input"
    for name in "one.wav" "two words.wav" "three.wav"; do
        out="good/theatre/$name"
        expect_same_layout "good/$name" "$out"
        grep -q "^FILE 0:01$" "$out.log" || fail "$out.log lacks the run's summary"
    done

    "$make_demo" broken/fine.wav 1.2
    ln -s nowhere.wav broken/missing.wav
    status=0
    (cd broken && bash -c "$batch") || status=$?
    [ "$status" = 123 ] || fail "the batch line gave status $status with a missing input, not 123"
    grep -q "^Cannot open input file missing.wav: No such file or directory$" broken/theatre/missing.wav.log ||
        fail "no message for the missing input"
    expect_same_layout broken/fine.wav broken/theatre/fine.wav
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "PASSED: $mode recipes"
