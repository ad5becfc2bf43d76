#!/usr/bin/env bash
# A named pipe in the list: fed once it converts (its bytes are read once, by
# the conversion); without a writer the row fails within the read time-out;
# a stop ends the wait at once. No temporary file is left either way.
set -u
zconv=$1
tmp=$(mktemp -d); trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DOCUMENTS_DIR="$tmp/docs" HOME="$tmp"
. "$(dirname "$0")/media_check.sh"
cd "$tmp"
profile="MKV (H.264/AAC, source size)"
"$zconv" transcode -y -f lavfi -i "testsrc=duration=1:size=64x48:rate=10" -vcodec mpeg4 clip.mkv >/dev/null 2>&1 \
  || fail "media"
mkfifo feed
no_part() { [ -z "$(ls -A "$1" 2>/dev/null | grep part)" ] || fail "$2 left $(ls -A "$1")"; }

# Fed once.
cat clip.mkv >feed &
timeout -s KILL 30 "$zconv" convert --profile "$profile" --out fed feed >run 2>err || fail "a fed pipe: $(cat err)"
near "$(ffprobe -v error -show_entries format=duration -of csv=p=0 fed/feed.mkv)" 1.0 0.15 || fail "a fed pipe: not whole"

# No writer, stopped after 2 s by SIGTERM, then by SIGINT.
for signal in TERM INT; do
  "$zconv" convert --profile "$profile" --out stopped feed >run 2>err &
  pid=$!
  sleep 2
  kill -s $signal $pid
  for _ in $(seq 30); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill -s KILL $pid; fail "SIG$signal did not stop a waiting pipe"; fi
  wait $pid; rc=$?
  [ $rc -eq 130 ] || fail "SIG$signal: exit $rc"
  no_part stopped "SIG$signal"
done

# No writer at all: the row fails once nothing has come for the read time-out.
start=$(date +%s)
timeout -s KILL 40 "$zconv" convert --profile "$profile" --out waited feed >run 2>err; rc=$?
[ $rc -eq 1 ] || fail "a pipe without a writer: exit $rc"
[ $(( $(date +%s) - start )) -le 25 ] || fail "a pipe without a writer took $(( $(date +%s) - start )) s"
grep -q "feed: failed: nothing was received for 10000 ms" err || fail "a pipe without a writer: $(cat err)"
no_part waited "a pipe without a writer"

echo "pipes: all checks passed"
