#!/usr/bin/env bash
# Installs what is needed, builds the plug-in and the tools, installs them (the bundle into
# ~/.vst3, the tools into ~/.local/bin), then shows a tone travelling through the real plug-in
# onto voice bus A and being read back by a receiver.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

stage "packages"
ensure_packages "${BUILD_PACKAGES[@]}"

stage "building the plug-in and the tools"
configure_build -DCMAKE_BUILD_TYPE=Release   # no debug info: a user build compiles much faster
cmake --build "$BUILD_DIR" --target VellumtoneAudioSend_VST3 voicebus voicesend vt_man_pages voicebus_shared voicebus_static -j "$JOBS"

stage "installing"
cmake --install "$BUILD_DIR" --prefix "$HOME/.local" >/dev/null
# For one user, hosts look in ~/.vst3 and Python in the user's site-packages.
bundle="Vellumtone Audio Send.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/$bundle"
mv "$HOME/.local/lib/vst3/$bundle" "$HOME/.vst3/"
site="$(python3 -c 'import site; print(site.getusersitepackages())')"
mkdir -p "$site"
rm -rf "$site/voicebus" "$site/voicebus.py"   # the package replaces the single-file module of 0.9
mv "$HOME/.local/lib/python3/dist-packages/voicebus" "$site/"
echo "    plug-in: $HOME/.vst3/Vellumtone Audio Send.vst3"
echo "    tools:   $HOME/.local/bin/voicebus, $HOME/.local/bin/voicesend"

BIN="$HOME/.local/bin"
WAV="$BUILD_DIR/demo-bus-A.wav"

stage "demo: a 440 Hz tone sent on bus A for 3 s through the real plug-in, received and recorded"
"$BIN/voicebus" listen A --seconds 4 --record "$WAV" &
listener=$!
sleep 0.3
"$BIN/voicesend" --tone 440 --seconds 3 --bus A
wait "$listener"

stage_summary
