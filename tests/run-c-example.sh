#!/bin/sh
# The README's C example against a tone sent on bus A through the real plug-in: it must print
# five lines, the tone's level and the sender's rate among them.
set -eu
example=$1 voicesend=$2 bundle=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$example" > "$out" &
reader=$!
sleep 0.2
"$voicesend" --plugin "$bundle" --bus A --tone 440 --seconds 5.5 > /dev/null
wait "$reader"

cat "$out"
test "$(wc -l < "$out")" -eq 5
grep -q "peak   -6.0 dBFS  48000 Hz" "$out"
grep -q "lost 0" "$out"
