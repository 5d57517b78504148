#!/bin/bash
# The systemd user unit, as installed: systemd-analyze must accept it without a word (an
# unknown key is only a warning to it, so any output fails here). The man page is checked by
# the package test, where it is installed.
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
[ $rc -eq 0 ] && [ -z "$out" ]
