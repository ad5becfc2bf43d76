#!/usr/bin/env bash
# zconv convert --profile: a wrong name lists the profiles, a prefix that
# fits one profile picks it, one that fits several lists them; the values the
# window applied to a profile are used with --my-values only, and
# zconv profiles marks the profiles that have them.
set -u
zconv=$1
make_media=$2
fail() { echo "FAIL: $*"; exit 1; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp"
"$make_media" "$tmp/clip.mkv" --format matroska --seconds 1 --size 640x480 >/dev/null || fail "media"

"$zconv" convert --profile Nokia --out "$tmp/out" "$tmp/clip.mkv" >"$tmp/run" 2>"$tmp/err"; rc=$?
[ $rc -eq 2 ] || fail "exit $rc for an unknown profile"
grep -q "^  Small screen MP4 (MPEG-4/AAC, 320x240)$" "$tmp/err" || fail "the profiles are not listed: $(cat "$tmp/err")"
[ "$(grep -c '^  ' "$tmp/err")" -ge 6 ] || fail "not every profile is listed: $(cat "$tmp/err")"

"$zconv" convert --profile web --out "$tmp/out" "$tmp/clip.mkv" >"$tmp/run" 2>"$tmp/err"; rc=$?
[ $rc -eq 2 ] || fail "exit $rc for a prefix of two profiles"
grep -q "^  WebM (VP9/Opus, 1280x720)$" "$tmp/err" && grep -q "^  Web upload 1080p MP4 (H.264/AAC)$" "$tmp/err" \
  || fail "the candidates are not listed: $(cat "$tmp/err")"
grep -q "^  Small screen" "$tmp/err" && fail "more than the candidates listed: $(cat "$tmp/err")"

size() { ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$1"; }
"$zconv" convert --profile "small screen" --out "$tmp/shipped" "$tmp/clip.mkv" >"$tmp/run" 2>"$tmp/err" \
  || fail "a prefix of one profile: $(cat "$tmp/err")"
[ "$(size "$tmp/shipped/clip.mp4")" = "320,240" ] || fail "shipped size: $(size "$tmp/shipped/clip.mp4")"

# Values applied in the window (a size written with a capital X, as the window allows).
mkdir -p "$tmp/config/ZconvVideoConverter"
printf '[applied]\nSmall screen MP4 (MPEG-4/AAC, 320x240)=300k|25|160X120|64k|44100|1\n' \
  >"$tmp/config/ZconvVideoConverter/config.ini"
"$zconv" profiles >"$tmp/profiles" 2>"$tmp/err" || fail "profiles"
grep -q "^.+Small screen MP4" "$tmp/profiles" || fail "the profile with own values is not marked: $(cat "$tmp/profiles")"
[ "$(grep -c '^.+' "$tmp/profiles")" -eq 1 ] || fail "other profiles marked: $(cat "$tmp/profiles")"
grep -q "\-\-my-values" "$tmp/err" || fail "profiles does not say how to use them: $(cat "$tmp/err")"

"$zconv" convert --profile "small screen" --out "$tmp/plain" "$tmp/clip.mkv" >"$tmp/run" 2>"$tmp/err" || fail "plain run"
[ "$(size "$tmp/plain/clip.mp4")" = "320,240" ] || fail "without --my-values: $(size "$tmp/plain/clip.mp4")"
grep -q "used as shipped.*--my-values" "$tmp/err" || fail "the run does not say which values: $(cat "$tmp/err")"
"$zconv" convert --profile "small screen" --my-values --out "$tmp/mine" "$tmp/clip.mkv" >"$tmp/run" 2>"$tmp/err" \
  || fail "--my-values: $(cat "$tmp/err")"
[ "$(size "$tmp/mine/clip.mp4")" = "160,120" ] || fail "with --my-values: $(size "$tmp/mine/clip.mp4")"
echo "zconv convert --profile: all checks passed"
