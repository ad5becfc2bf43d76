#!/usr/bin/env bash
# What a name leads to: a file name that looks like an image-sequence pattern
# is that one file, and a playlist's segment that is a link leading out of
# the playlist's folder is not read.
set -u
zconv=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp"
. "$(dirname "$0")/media_check.sh"
cd "$tmp"
source_size="MKV (H.264/AAC, source size)"

# "clip%d.png" (64x48) beside clip0.png, clip1.png, clip2.png (96x64): the
# named file is read, by the probe and by the conversion.
picture() {
  "$zconv" transcode -y -f lavfi -i "color=red:size=$1:duration=0.04:rate=25" -vcodec png -f image2 -update 1 "$2" \
    >/dev/null 2>&1 || fail "making $2"
}
mkdir seq && picture 64x48 'seq/clip%d.png' && picture 64x48 'seq/clip%03d.png'
for i in 0 1 2; do picture 96x64 "seq/clip$i.png"; picture 96x64 "seq/clip00$i.png"; done
for name in 'clip%d.png' 'clip%03d.png'; do
  "$zconv" probe "seq/$name" >probe.txt 2>&1 || fail "probing $name: $(cat probe.txt)"
  grep -q "Video: png.*64x48" probe.txt || fail "the probe of $name read other files: $(grep Video probe.txt)"
  rm -rf out
  "$zconv" convert --profile "$source_size" --out out "seq/$name" >run 2>err || fail "converting $name: $(cat err)"
  out="out/${name%.png}.mkv"
  [ "$(video_entry "$out" width)x$(video_entry "$out" height)" = 64x48 ] \
    || fail "$name converted other files: $(video_entry "$out" width)x$(video_entry "$out" height)"
done
# The transcoder's own vocabulary keeps its image-sequence patterns.
"$zconv" transcode -y -i 'seq/clip%d.png' -vcodec mpeg4 seq.mkv >log 2>&1 || fail "a sequence: $(tail -2 log)"
[ "$(video_entry seq.mkv width)" = 96 ] || fail "the transcoder's sequence pattern is lost"

# A playlist whose segment beside it is a link to a file elsewhere.
mkdir secret lists
"$zconv" transcode -y -f lavfi -i "testsrc=duration=1:size=64x48:rate=10" -vcodec mpeg2video secret/private.ts \
  >/dev/null 2>&1 || fail "segment media"
cp secret/private.ts lists/own.ts
ln -s ../secret/private.ts lists/seg.ts
ln -s own.ts lists/alias.ts
playlist() { printf '#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n%s\n#EXT-X-ENDLIST\n' "$1" >"lists/$2"; }
playlist seg.ts linked.m3u8
"$zconv" convert --out out2 lists/linked.m3u8 >run 2>err; rc=$?
[ $rc -eq 1 ] || fail "a segment linked out of the folder: exit $rc"
grep -q "linked.m3u8: failed: .*seg.ts is outside the folder of the file that names it" err \
  || fail "a segment linked out of the folder: $(cat err)"
[ -z "$(ls -A out2 2>/dev/null)" ] || fail "a segment linked out of the folder left $(ls -A out2)"
# Links that stay inside the folder are read.
playlist alias.ts inside.m3u8
"$zconv" convert --out out3 lists/inside.m3u8 >run 2>err || fail "a segment linked inside the folder: $(cat err)"

# A playlist plays far longer than its own few bytes: the media are in its
# segments, and all of it is converted.
mkdir long
ffmpeg -v error -f lavfi -i "sine=r=8000:d=300" -c:a aac -b:a 16k -ac 1 -f hls -hls_time 100 -hls_list_size 0 \
  -hls_segment_filename 'long/s%d.ts' long/p.m3u8 || fail "long playlist"
"$zconv" convert --profile "Audio only" --out out4 long/p.m3u8 >run 2>err || fail "a long playlist: $(cat err)"
length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 out4/p.m4a)
awk -v d="$length" 'BEGIN { exit !(d > 299 && d < 301) }' || fail "a 300 s playlist became $length s"

echo "names: all checks passed"
