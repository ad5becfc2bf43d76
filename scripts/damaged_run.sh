#!/usr/bin/env bash
# A damaged-media run (not a test): clips of 30 container families
# (elementary streams included) are generated, each damaged COUNT ways
# (default 20): byte-level damage (bit flips, truncation, a zeroed run, a
# repeated run) and damage that knows the structure (timestamps made
# negative, duplicated or jumping, sample tables zeroed, sizes made huge).
# Each is converted by `zconv convert` with the small MP4 profile. Reports
# per family the files tried, converted, failed with a message, crashed (a
# signal or a sanitizer report) and hung (over 60 s), how many of the
# failures Debian's ffmpeg converts, and how many converted files lost a
# kind of stream (video, audio) that ffmpeg's output keeps. Inputs that
# crashed or hung are kept with their messages in $KEEP (default
# /tmp/damaged-run-kept). Use the AddressSanitizer build for the crash
# column to mean something:
#   ZCONV=build-asan/bin/zconv scripts/damaged_run.sh [COUNT]
# FAMILIES="mp4 mkv" limits the run to those extensions.
set -uo pipefail
cd "$(dirname "$0")/.."
count=${1:-20}
zconv=$(realpath "${ZCONV:-build/bin/zconv}")
keep=${KEEP:-/tmp/damaged-run-kept}
mkdir -p "$keep"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
cd "$tmp"
picture=(-f lavfi -i "testsrc=duration=1:size=160x120:rate=25")
sound=(-f lavfi -i "sine=frequency=440:duration=1:sample_rate=44100")
make() {  # name, then zconv transcode arguments after the inputs
  local name=$1; shift
  "$zconv" transcode -y "$@" "clean/$name" >/dev/null 2>&1 || echo "cannot make $name" >&2
}
mkdir clean damaged out
make clip.flv "${picture[@]}" "${sound[@]}" -vcodec flv -acodec libmp3lame
make clip.ogg "${picture[@]}" "${sound[@]}" -vcodec libtheora -acodec libvorbis
make clip.webm "${picture[@]}" "${sound[@]}" -vcodec libvpx -acodec libvorbis
make clip.mov "${picture[@]}" "${sound[@]}" -vcodec mpeg4 -acodec aac
make clip.mpg "${picture[@]}" "${sound[@]}" -vcodec mpeg2video -acodec mp2
make clip.ts "${picture[@]}" "${sound[@]}" -vcodec mpeg2video -acodec mp2
make clip.asf "${picture[@]}" "${sound[@]}" -vcodec wmv2 -acodec wmav2
make clip.nut "${picture[@]}" "${sound[@]}" -vcodec mpeg4 -acodec mp2
make clip.mkv "${picture[@]}" "${sound[@]}" -vcodec libx264 -acodec aac
make clip.mp4 "${picture[@]}" "${sound[@]}" -vcodec libx264 -acodec aac
make clip.wav "${sound[@]}" -acodec pcm_s16le
make clip.mp3 "${sound[@]}" -acodec libmp3lame
make clip.flac "${sound[@]}" -acodec flac
# Families our own writer does not make are made by Debian's ffmpeg.
ff() {  # name, then ffmpeg arguments after the inputs
  local name=$1; shift
  ffmpeg -v error -y "$@" "clean/$name" </dev/null >/dev/null 2>&1 || echo "cannot make $name" >&2
}
ff clip.mxf "${picture[@]}" "${sound[@]}" -c:v mpeg2video -c:a pcm_s16le -ar 48000
ff clip.gxf "${picture[@]}" "${sound[@]}" -c:v mpeg2video -s 720x576 -r 25 -c:a pcm_s16le -ar 48000
ff clip.dv "${picture[@]}" "${sound[@]}" -c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -ac 2
ff clip.wtv "${picture[@]}" "${sound[@]}" -c:v mpeg2video -c:a mp2
ff clip.ismv "${picture[@]}" "${sound[@]}" -c:v libx264 -c:a aac
ff clip.f4v "${picture[@]}" "${sound[@]}" -c:v libx264 -c:a aac
ff clip.spx "${sound[@]}" -c:a libspeex -ar 16000
ff clip.opus "${sound[@]}" -c:a libopus
ff clip.wv "${sound[@]}" -c:a wavpack
ff clip.tta "${sound[@]}" -c:a tta
ff clip.apng "${picture[@]}" -plays 0 -f apng
ff clip.h264 "${picture[@]}" -c:v libx264 -bsf:v h264_mp4toannexb -f h264
ff clip.hevc "${picture[@]}" -c:v libx265 -f hevc
ff clip.m4v "${picture[@]}" -c:v mpeg4 -f m4v
ff clip.m2v "${picture[@]}" -c:v mpeg2video -f mpeg2video
ff clip.aac "${sound[@]}" -c:a aac -f adts
ff clip.ac3 "${sound[@]}" -c:a ac3 -f ac3
if [ -n "${FAMILIES:-}" ]; then
  for f in clean/*; do [[ " $FAMILIES " == *" ${f##*.} "* ]] || rm -f "$f"; done
fi
# Timestamps damaged where the container keeps them: every packet moved
# before zero, every second packet given the time of the one before, and a
# jump of an hour after the tenth packet (stream copies by ffmpeg's setts).
mkdir timed
for clean in clean/*; do
  name=$(basename "$clean") stem=${name%.*} ext=${name##*.}
  n=0
  for ts in "PTS-5*TB_INV" "PTS-mod(N\,2)" "PTS+gte(N\,10)*3600*TB_INV"; do
    dts=${ts//PTS/DTS}
    ffmpeg -v error -y -i "$clean" -map 0 -c copy -bsf "setts=pts=${ts//TB_INV/(1/TB)}:dts=${dts//TB_INV/(1/TB)}" \
      "timed/$stem-t$n.$ext" </dev/null >/dev/null 2>&1 || rm -f "timed/$stem-t$n.$ext"
    n=$((n + 1))
  done
done

python3 - "$count" <<'PY'
import os, random, struct, sys
count = int(sys.argv[1])

# Box-structured files (MP4, MOV, ISMV, F4V): offsets of the boxes named.
def boxes(d, names):
    found = []
    for name in names:
        at = d.find(name)
        while at >= 4:
            found.append((name, at - 4))
            at = d.find(name, at + 1)
    return found

def structural(d, rnd, kind):
    """Damage that keeps the file's outline: tables zeroed, sizes huge,
    times negative. Returns None when the file has nothing of the kind."""
    if kind == 4:    # sample tables and times of boxes zeroed or negative
        hits = boxes(d, [b"stts", b"ctts", b"stsz", b"stco", b"stsc", b"stss", b"elst", b"mdhd", b"tfdt", b"trun"])
        if not hits:
            return None
        name, at = rnd.choice(hits)
        body = at + 12  # size, name, version and flags
        if name == b"mdhd":  # time scale zero
            off = body + (20 if d[at + 8] == 1 else 12)
            d[off:off + 4] = bytes(4)
        elif name == b"elst":  # media time negative
            d[body + 8:body + 12] = struct.pack(">i", -rnd.randint(1, 1 << 30))
        elif name in (b"stts", b"ctts", b"trun"):  # a delta or offset of -1 .. -2^31
            n = min(struct.unpack(">I", d[body:body + 4])[0], 64)
            for i in range(max(n, 1)):
                if rnd.random() < 0.5:
                    off = body + 8 + 8 * i
                    d[off:off + 4] = struct.pack(">i", -rnd.randint(1, 1 << 31))
        else:  # the table's entries zeroed
            d[body:body + min(256, len(d) - body)] = bytes(min(256, len(d) - body))
        return d
    if kind == 5:    # a size field made huge
        hits = boxes(d, [b"moov", b"trak", b"mdia", b"stsd", b"mdat", b"moof", b"traf"])
        if hits:
            _, at = rnd.choice(hits)
            d[at:at + 4] = struct.pack(">I", rnd.choice([0xFFFFFFFF, 0x7FFFFFFF, 1, 9]))
            return d
        # Matroska/WebM: an element's size made the largest it can say.
        at = d.find(bytes.fromhex("1F43B675"))  # a cluster
        if at >= 0:
            d[at + 4] = 0x01
            d[at + 5:at + 12] = b"\xff" * 7
            return d
        # Anything else: a length field guessed at a random place.
        at = rnd.randrange(8, max(9, len(d) - 4))
        d[at:at + 4] = b"\x7f\xff\xff\xff"
        return d
    return None

for name in sorted(os.listdir("clean")):
    data = open("clean/" + name, "rb").read()
    stem, ext = os.path.splitext(name)
    for i in range(count):
        rnd = random.Random(f"{name}-{i}")
        d = bytearray(data)
        kind = i % 6
        if kind >= 4:
            shaped = structural(d, rnd, kind)
            if shaped is not None:
                d = shaped
            else:
                kind = rnd.randrange(4)
        if kind == 0:    # bit flips past the first bytes
            for _ in range(rnd.randint(1, 40)):
                at = rnd.randrange(min(64, len(d) - 1), len(d))
                d[at] ^= 1 << rnd.randrange(8)
        elif kind == 1:  # cut short
            d = d[:rnd.randrange(len(d) // 10, len(d))]
        elif kind == 2:  # a run of zeros
            at = rnd.randrange(len(d)); n = rnd.randint(16, 4096)
            d[at:at + n] = bytes(min(n, len(d) - at))
        elif kind == 3:  # a run repeated further on
            at = rnd.randrange(len(d) // 2); n = rnd.randint(64, 8192)
            piece = d[at:at + n]; to = rnd.randrange(at, len(d))
            d[to:to] = piece
        open(f"damaged/{stem}-{i:03d}{ext}", "wb").write(d)
for name in os.listdir("timed"):
    os.rename("timed/" + name, "damaged/" + name)
PY

# The kinds of stream with at least one packet in a file, e.g. "audio,video".
kinds() {
  ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "$1" 2>/dev/null |
    awk -F, '$2 > 0 { print $1 }' | sort -u | paste -sd, -
}
# ffmpeg's conversion of the same file with the same settings, into out/ff.mp4.
ffmpeg_convert() { ffmpeg -v error -y -i "$1" -c:v mpeg4 -s 320x240 -c:a aac out/ff.mp4 >/dev/null 2>&1; }

printf '%-9s %6s %10s %7s %8s %5s %24s %12s\n' container tried converted failed crashed hung "failures ffmpeg converts" "stream lost"
total_crash=0 total_hang=0
for clean in clean/*; do
  ext=${clean##*.}
  tried=0 converted=0 failed=0 crashed=0 hung=0 ffmpeg_ok=0 lost=0
  for f in damaged/*."$ext"; do
    tried=$((tried + 1))
    rm -rf out/*
    timeout 60 "$zconv" convert --profile "Small screen MP4 (MPEG-4/AAC, 320x240)" --out out "$f" >run 2>err; rc=$?
    if grep -q "Sanitizer" err || [ $rc -gt 128 ] && [ $rc -ne 124 ]; then
      crashed=$((crashed + 1)); cp "$f" "$keep/"; cp err "$keep/$(basename "$f").err"
      echo "crash: $f (exit $rc), kept in $keep" >&2
    elif [ $rc -eq 124 ]; then
      hung=$((hung + 1)); cp "$f" "$keep/"; echo "hang: $f, kept in $keep" >&2
    elif [ $rc -eq 0 ]; then
      converted=$((converted + 1))
      ours=$(kinds "out/$(basename "${f%.*}").mp4")
      # A kind of stream ffmpeg's output holds and ours does not.
      if ffmpeg_convert "$f" &&
         [ -n "$(comm -23 <(kinds out/ff.mp4 | tr , '\n') <(tr , '\n' <<<"$ours"))" ]; then
        lost=$((lost + 1)); echo "converted, but holds \"$ours\" where ffmpeg keeps $(kinds out/ff.mp4): $f" >&2
      fi
    else
      failed=$((failed + 1))
      grep -q ": failed: ." err || echo "failed without a reason: $f" >&2
      # It counts when ffmpeg's output holds at least one packet.
      if ffmpeg_convert "$f" && [ -n "$(kinds out/ff.mp4)" ]; then
        ffmpeg_ok=$((ffmpeg_ok + 1)); echo "ffmpeg converts what failed: $f: $(grep ': failed: ' err | head -1)" >&2
      fi
    fi
  done
  total_crash=$((total_crash + crashed)) total_hang=$((total_hang + hung))
  printf '%-9s %6d %10d %7d %8d %5d %24d %12d\n' "$ext" $tried $converted $failed $crashed $hung $ffmpeg_ok $lost
done
[ $total_crash -eq 0 ] && [ $total_hang -eq 0 ]
