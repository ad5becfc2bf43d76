#!/usr/bin/env bash
# Small files that would cost gigabytes or hours: a raw H.264 stream whose
# header says 16000x16000 (the probe's and the conversion's analysis), a
# profile asking for 16000x16000 pictures, an output size that large, a
# binaural-beats script and a text file named like media. Each is refused
# at once, in little memory. Every run is held to 3 GB of address space so
# that a regression fails instead of filling the machine.
set -u
zconv=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp"
. "$(dirname "$0")/media_check.sh"
cd "$tmp"
mkmkv="MKV (H.264/AAC, source size)"
# limited WHAT ARGS...: zconv ARGS under the limits; exit status in $rc, peak memory (KB) in $mem.
limited() {
  local what=$1; shift
  ( ulimit -v 3000000; /usr/bin/time -f "%M" -o mem timeout -s KILL 30 "$zconv" "$@" >run 2>err ); rc=$?
  mem=$(tail -1 mem)
  [ "$mem" -lt 400000 ] 2>/dev/null || fail "$what took $mem KB"
}

ffmpeg -v error -f lavfi -i "testsrc=duration=4:size=320x256:rate=25" -vcodec libx264 -profile:v baseline \
  -pix_fmt yuv420p -f h264 small.h264 || fail "h264 media"
python3 - <<'PY' || fail "patching the size"
# Rewrites the picture size in every sequence parameter set (baseline, no cropping).
d = open("small.h264", "rb").read()
class Reader:
    def __init__(s, b): s.b, s.p = b, 0
    def u(s, n):
        v = 0
        for _ in range(n):
            v = v << 1 | (s.b[s.p >> 3] >> (7 - (s.p & 7))) & 1; s.p += 1
        return v
    def ue(s):
        z = 0
        while s.u(1) == 0: z += 1
        return (1 << z) - 1 + s.u(z)
class Writer:
    def __init__(s): s.bits = []
    def u(s, n, v): s.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]
    def ue(s, v):
        v += 1; n = v.bit_length(); s.u(n - 1, 0); s.u(n, v)
def escape(b):
    out, zeros = bytearray(), 0
    for c in b:
        if zeros >= 2 and c <= 3: out.append(3); zeros = 0
        out.append(c); zeros = zeros + 1 if c == 0 else 0
    return bytes(out)
parts = d.split(b"\x00\x00\x01")
for i, p in enumerate(parts):
    if not p or p[0] & 0x1F != 7: continue
    r, w = Reader(p[1:].replace(b"\x00\x00\x03", b"\x00\x00")), Writer()
    assert r.u(8) == 66; w.u(8, 66); w.u(16, r.u(16)); w.ue(r.ue())
    w.ue(r.ue()); poc = r.ue(); w.ue(poc)
    assert poc != 1
    if poc == 0: w.ue(r.ue())
    w.ue(r.ue()); w.u(1, r.u(1))
    r.ue(); r.ue(); w.ue(16000 // 16 - 1); w.ue(16000 // 16 - 1)
    assert r.u(1) == 1; w.u(1, 1); w.u(1, r.u(1)); assert r.u(1) == 0; w.u(1, 0)
    while r.p < len(r.b) * 8: w.u(1, r.u(1))
    bits = w.bits + [0] * (-len(w.bits) % 8)
    parts[i] = p[:1] + escape(bytes(int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8)))
open("bomb.h264", "wb").write(b"\x00\x00\x01".join(parts))
PY
limited "probing the 16000x16000 stream" probe bomb.h264
limited "converting the 16000x16000 stream" convert --profile "$mkmkv" --out out bomb.h264
[ $rc -eq 1 ] || fail "the 16000x16000 stream: exit $rc"
grep -q "bomb.h264: failed: The pictures are 16000x16000: this converter takes pictures of at most 8192x8192" err \
  || fail "the 16000x16000 stream: $(tail -3 err)"

# Giant output sizes: a profile's (the same check covers values applied in
# the window), and the transcoder's.
"$zconv" transcode -y -f lavfi -i "testsrc=duration=1:size=64x48:rate=10" -vcodec mpeg4 small.mkv >/dev/null 2>&1 \
  || fail "media"
sed 's/\[TAMBRIL\]auto|auto;/[TAMBRIL]16000x16000|16000x16000;auto;/' \
  "$(dirname "$zconv")/profile/10-mkv-h264-aac-source-size.pf" >huge.pf
grep -q 16000x16000 huge.pf || fail "making the profile"
limited "a 16000x16000 profile" convert --profile huge.pf --out out small.mkv
[ $rc -eq 2 ] || fail "a 16000x16000 profile: exit $rc"
grep -q "The profile asks for pictures of 16000x16000" err || fail "a 16000x16000 profile: $(tail -3 err)"
limited "a 16000x16000 output" transcode -y -i small.mkv -s 16000x16000 -vcodec libx264 big.mkv
[ $rc -eq 1 ] || fail "a 16000x16000 output: exit $rc"
grep -q "pictures of 16000x16000 are too large" err || fail "a 16000x16000 output: $(tail -3 err)"

# A 32-byte script that would play for 24 hours, named like a video, and
# the log of a run among the files of a folder: neither is media.
printf -- '-SE\na: 200+10/50\nNOW a\n+24:00 a\n' >beats.mp4
limited "a beats script" convert --profile "Audio only" --out out beats.mp4
[ $rc -eq 1 ] || fail "a beats script: exit $rc"
mkdir scan && cp small.mkv scan/
for i in $(seq 200); do echo "[h264 @ 0x55] error while decoding MB $i 0"; done >scan/log.txt
limited "a folder with a log" convert --profile "$mkmkv" --recursive --out scanned scan
[ -e scanned/small.mkv ] || fail "the folder's video: $(tail -3 err)"
[ ! -e scanned/log.mkv ] || fail "a log file was converted"

echo "bombs: all checks passed"
