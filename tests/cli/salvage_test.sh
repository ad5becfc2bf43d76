#!/usr/bin/env bash
# A damaged file whose pictures Debian's ffmpeg salvages keeps them here
# too: an ISMV with bit flips (its first picture decodes with damage, the
# second is cut short) lost its only picture when the decoder, working on
# two pictures at once, reported the damage at the end of the input.
set -u
zconv=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/media_check.sh"
cd "$tmp" || exit 1
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config"

kinds() {
  ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "$1" 2>/dev/null |
    awk -F, '$2 > 0 { print $1 }' | sort -u | paste -sd, -
}
ffmpeg -v error -f lavfi -i "testsrc=duration=1:size=160x120:rate=25" \
  -f lavfi -i "sine=frequency=440:duration=1:sample_rate=44100" -c:v libx264 -c:a aac clip.ismv
python3 - <<'PY'
import random
d = bytearray(open("clip.ismv", "rb").read())
rnd = random.Random("clip.ismv-24")
for _ in range(rnd.randint(1, 40)):
    at = rnd.randrange(min(64, len(d) - 1), len(d))
    d[at] ^= 1 << rnd.randrange(8)
open("damaged.ismv", "wb").write(d)
PY
ffmpeg -v error -i damaged.ismv -c:v mpeg4 -s 320x240 -c:a aac reference.mp4 >/dev/null 2>&1
[ "$(kinds reference.mp4)" = "audio,video" ] || { echo "SKIP: ffmpeg salvages no picture here ($(kinds reference.mp4))"; exit 0; }
mkdir out
"$zconv" convert --profile "Small screen" --out out damaged.ismv >log 2>&1 || fail "damaged ISMV: $(tail -2 log)"
[ "$(kinds out/damaged.mp4)" = "audio,video" ] || fail "damaged ISMV converted with $(kinds out/damaged.mp4) only"
convert "two decoder threads" -threads 2 -i damaged.ismv -vcodec mpeg4 -an threads.mkv
[ "$(kinds threads.mkv)" = video ] || fail "two decoder threads kept no picture"
echo PASS
