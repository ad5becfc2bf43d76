#!/usr/bin/env bash
# What a conversion makes of unusual option sets, read back with ffprobe:
# the channel count comes from the mapped input, -programid keeps other
# programs out, -ss with -copyts cuts at the asked time, GIFs play once
# unless asked, a failed task leaves no unreadable file, the final report
# shows a sane quantizer, a frame-hook module is set up once per task, and
# refused numbers name their option.
set -u
zconv=$1 plugins=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/media_check.sh"
cd "$tmp" || exit 1

channels() { ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$1"; }
kinds() { ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$1" | tr '\n' ' '; }

ffmpeg -v error -f lavfi -i "sine=duration=1" -ac 1 mono.wav
ffmpeg -v error -f lavfi -i "sine=duration=1" -ac 2 stereo.wav
ffmpeg -v error -f lavfi -i "sine=duration=1" -ac 6 six.wav
convert "stereo mapped before mono" -i stereo.wav -i mono.wav -map 0:0 -acodec pcm_s16le a.wav
[ "$(channels a.wav)" = 2 ] || fail "stereo mapped from the first of two inputs came out with $(channels a.wav) channels"
convert "mono mapped before 5.1" -i mono.wav -i six.wav -map 0:0 -acodec pcm_s16le b.wav
[ "$(channels b.wav)" = 1 ] || fail "mono mapped from the first of two inputs came out with $(channels b.wav) channels"
convert "5.1 mapped after mono" -i mono.wav -i six.wav -map 1:0 -acodec pcm_s16le c.wav
[ "$(channels c.wav)" = 6 ] || fail "5.1 mapped from the second input came out with $(channels c.wav) channels"
convert "-ac still asked" -i stereo.wav -i six.wav -map 0:0 -ac 1 -acodec pcm_s16le d.wav
[ "$(channels d.wav)" = 1 ] || fail "-ac 1 gave $(channels d.wav) channels"

# ADPCM with an odd frame size (IMA WAV) takes full frames; a short odd last
# frame (SSI in .kvag) gets one sample of silence instead of a crash.
convert "ADPCM IMA WAV" -i stereo.wav -acodec adpcm_ima_wav adpcm.wav
near "$(field adpcm.wav end audio)" 1.0 0.05 || fail "ADPCM IMA WAV lasts $(field adpcm.wav end audio)"
convert "ADPCM SSI, odd length" -i mono.wav -t 0.29 -f kvag adpcm.kvag
[ -s adpcm.kvag ] || fail "no .kvag written"

# Program 1 holds the picture only, program 2 the sound only.
ffmpeg -v error -f lavfi -i "testsrc=size=160x120:rate=25:duration=2" -f lavfi -i "sine=duration=2" \
  -map 0:v -map 1:a -c:v mpeg2video -c:a mp2 -program program_num=1:st=0 -program program_num=2:st=1 two.ts
convert "program 1" -programid 1 -i two.ts -vcodec mpeg4 -acodec mp2 p1.mkv
[ "$(kinds p1.mkv)" = "video " ] || fail "-programid 1 gave: $(kinds p1.mkv)"
convert "program 2" -programid 2 -i two.ts -vcodec mpeg4 -acodec mp2 p2.mkv
[ "$(kinds p2.mkv)" = "audio " ] || fail "-programid 2 gave: $(kinds p2.mkv)"

# 3 s at 25 fps cut at 1.02 s with the timestamps kept: 1.04 s is the first picture, 49 of them.
ffmpeg -v error -f lavfi -i "testsrc=size=160x120:rate=25:duration=3" -c:v mpeg4 -g 10 three.mkv
convert "-ss -copyts" -ss 1.02 -copyts -i three.mkv -vcodec mpeg4 cut.mkv
first=$(field cut.mkv start video) count=$(field cut.mkv packets video)
{ near "$first" 1.04 0.001 && [ "$count" = 49 ]; } || fail "-ss 1.02 -copyts: first picture at $first, $count pictures"

# The loop block of a GIF ("NETSCAPE2.0") is there only when a loop is asked.
convert "GIF" -i three.mkv -t 0.4 once.gif
grep -q NETSCAPE2.0 once.gif && fail "a GIF without -loop_output loops"
convert "GIF -loop_output -1" -i three.mkv -t 0.4 -loop_output -1 once2.gif
grep -q NETSCAPE2.0 once2.gif && fail "a GIF with -loop_output -1 loops"
convert "GIF -loop_output 0" -i three.mkv -t 0.4 -loop_output 0 always.gif
grep -q NETSCAPE2.0 always.gif || fail "-loop_output 0 wrote no loop block"

# Every sound packet damaged: with -xerror the task fails and leaves nothing.
ffmpeg -v error -f lavfi -i "testsrc=size=160x120:rate=25:duration=1" -f lavfi -i "sine=duration=1" \
  -c:v mpeg4 -c:a aac clip.mkv
ffmpeg -v error -i clip.mkv -c copy -bsf:a noise=amount=2 damaged.mkv
if "$zconv" transcode -y -xerror -i damaged.mkv -vcodec mpeg4 -acodec mp2 failed.mkv >log 2>&1; then
  fail "-xerror with damaged sound finished"
fi
[ -e failed.mkv ] && fail "-xerror left $(stat -c %s failed.mkv) bytes ffprobe reads as: $(ffprobe -v error failed.mkv 2>&1 | head -1)"

# The final report's quantizer of a video-only libx264 output.
convert "libx264 video only" -i three.mkv -t 1 -vcodec libx264 x264.mkv
q=$(tr '\r' '\n' <log | grep '(final)' | sed -n 's/.* q=\([-0-9.]*\) .*/\1/p')
awk -v q="$q" 'BEGIN { exit !(q != "" && q >= -1 && q < 100) }' || fail "final report shows q=$q"

# A frame-hook module is configured once and released once per task.
convert "frame hook" -i three.mkv -t 0.4 -vhook "$plugins/counting.so|$tmp/calls" -vcodec mpeg4 hooked.mkv
[ "$(tr '\n' ' ' <calls)" = "Configure Release " ] || fail "frame hook calls: $(tr '\n' ' ' <calls)"

# me_threshold after the input, before the output, says it does nothing.
convert "me_threshold" -i three.mkv -t 0.4 -vcodec mpeg4 -me_threshold 5 me.mkv
grep -q "me_threshold has no effect" log || fail "me_threshold as an output option said nothing"

# Numbers refused with their option named; nothing converted.
matrix=0$(printf ',8%.0s' $(seq 63))
"$zconv" transcode -y -i three.mkv -vcodec mpeg2video -intra_matrix "$matrix" m.mpg >log 2>&1
rc=$?
{ [ $rc = 2 ] && grep -q "of option \"intra_matrix\" at coeff 0: must be 1 to 255" log; } \
  || fail "intra_matrix with a 0: exit $rc, $(tail -1 log)"
"$zconv" transcode -y -i three.mkv -map 99999999999:0 big.mkv >log 2>&1
rc=$?
{ [ $rc = 2 ] && grep -q "for option \"map\": a number is out of range" log; } || fail "-map 99999999999:0: exit $rc, $(tail -1 log)"

# A negative container start is not printed by the probe (a stream's is).
ffmpeg -v error -f lavfi -i "sine=duration=1" -c:a mp2 -avoid_negative_ts disabled -output_ts_offset -0.5 negative.mkv
"$zconv" probe negative.mkv >log 2>&1 || fail "probe: $(tail -1 log)"
grep -q '^StartTime: -' log && fail "the probe printed a negative start: $(grep '^StartTime' log)"
grep -q 'StartTime: -0.5' log || fail "the stream's start went missing: $(grep Stream log)"
echo "PASS"
