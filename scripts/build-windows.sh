#!/usr/bin/env bash
# Cross-builds the Windows x64 plug-in (and its Windows tests) with MinGW-w64. The module lands
# at build-win/plugin/VellumtoneAudioSend_artefacts/Release/VST3/Vellumtone Audio Send.vst3/
# Contents/x86_64-win/Vellumtone Audio Send.vst3.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"

# Optimised: JUCE's stock -O0 -g build takes far longer to compile and link.
cmake -S "$ROOT" -B "$WIN_BUILD_DIR" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DVT_BUILD_TOOLS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$WIN_BUILD_DIR" -j "$JOBS"
echo "Windows module: $WIN_BUILD_DIR/plugin/VellumtoneAudioSend_artefacts/Release/VST3/Vellumtone Audio Send.vst3"
