#!/usr/bin/env bash
# Damaged times, read back with ffprobe: times too large for the engine's
# clock (Ogg granule positions near 2^62) are no times, and the sound they
# carry is converted whole, counted from its samples; a jump of hours goes
# into MPEG-4 video (which stores at most an hour between pictures) with the
# last picture shown again across it, and keeps its length.
set -u
zconv=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/media_check.sh"
cd "$tmp" || exit 1

ffmpeg -v error -f lavfi -i "testsrc=duration=2:size=160x120:rate=25" -f lavfi -i "sine=duration=2" \
  -c:v libtheora -c:a libvorbis clean.ogg
# Every page from the sixth on moved by 2^62 granules, its checksum mended.
python3 - <<'PY'
import struct
def crc(data):
    c = 0
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
d = bytearray(open("clean.ogg", "rb").read())
at, n = d.find(b"OggS"), 0
while at >= 0:
    granule = struct.unpack("<q", d[at + 6:at + 14])[0]
    if n >= 6 and granule >= 0:
        d[at + 6:at + 14] = struct.pack("<q", (1 << 62) + granule)
        segments = d[at + 26]
        size = 27 + segments + sum(d[at + 27:at + 27 + segments])
        d[at + 22:at + 26] = bytes(4)
        d[at + 22:at + 26] = struct.pack("<I", crc(bytes(d[at:at + size])))
    at, n = d.find(b"OggS", at + 4), n + 1
open("far.ogg", "wb").write(d)
PY
convert "granules near 2^62" -i far.ogg -vcodec mpeg4 -acodec aac far.mp4
sound=$(field far.mp4 packets audio) end=$(field far.mp4 end audio)
{ [ "$sound" -ge 80 ] && near "$end" 2.0 0.1; } || fail "granules near 2^62: $sound sound packets ending at $end"
# Both streams jump by two hours after their 25th packet.
ffmpeg -v error -f lavfi -i "testsrc=duration=2:size=160x120:rate=25" -f lavfi -i "sine=duration=2" \
  -c:v libx264 -bf 0 -c:a aac steady.mp4
ffmpeg -v error -i steady.mp4 -map 0 -c copy -bsf "setts=pts=PTS+gte(N\\,25)*7200/TB:dts=DTS+gte(N\\,25)*7200/TB" jump.mp4
convert "a jump of two hours" -i jump.mp4 -vcodec mpeg4 -acodec aac jump-out.mp4
vend=$(field jump-out.mp4 end video) aend=$(field jump-out.mp4 end audio)
{ near "$vend" 7202 1 && near "$aend" 7202 1; } || fail "a jump of two hours: pictures end at $vend, sound at $aend"
echo PASS
