#!/bin/bash
# The systemd user unit, as installed: systemd-analyze must accept it without a word (an
# unknown key is only a warning to it, so any output fails here), and its sandbox must leave
# an exposure of at most 2.0 in systemd-analyze's security review, whose threshold counts
# tenths (what the bridge cannot do without is most of what is left: local sockets, real-time
# scheduling, its runtime folder). The man page is checked by the package test, where it is
# installed.
set -u
unit="$1"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run"
cp "$unit" "$work/voicebus-bridge@A.service"
out="$(XDG_RUNTIME_DIR="$work/run" systemd-analyze --user verify --man=no "$work/voicebus-bridge@A.service" 2>&1)"
rc=$?
[ -n "$out" ] && echo "$out"
[ $rc -eq 0 ] && [ -z "$out" ] || exit 1

review="$(XDG_RUNTIME_DIR="$work/run" systemd-analyze --user security --offline=yes --threshold=20 --no-pager \
              "$work/voicebus-bridge@A.service" 2>&1)"
rc=$?
echo "$review" | grep -E '^✗|Overall exposure'
[ $rc -eq 0 ]
