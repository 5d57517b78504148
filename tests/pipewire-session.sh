#!/usr/bin/env bash
# A headless PipeWire as a desktop has it: the server, its session manager (WirePlumber) and its
# PulseAudio server, for the tests. Run it under dbus-run-session (the last two want a session
# bus) with XDG_RUNTIME_DIR pointing at a folder of the test's own. Its pid goes to
# $XDG_RUNTIME_DIR/session.pid; SIGTERM stops all three.
set -u
echo $$ >"$XDG_RUNTIME_DIR/session.pid"
# What the three remember (WirePlumber the streams' targets and volumes, pipewire-pulse its
# cookie) stays in the test's own folders, never the user's.
export XDG_STATE_HOME="$XDG_RUNTIME_DIR/state" XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$XDG_RUNTIME_DIR/config}"
pipewire &
for _ in $(seq 100); do [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]] && break; sleep 0.05; done
wireplumber &
pipewire-pulse &
trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' TERM INT
wait
