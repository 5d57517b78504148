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
# The bundle as users install it on Windows: unzipped into C:\Program Files\Common Files\VST3.
vst3_dir="$WIN_BUILD_DIR/plugin/VellumtoneAudioSend_artefacts/Release/VST3"
zip="$WIN_BUILD_DIR/VellumtoneAudioSend-$(sed -n 's/^project(VellumtoneAudioSend VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")-win64-vst3.zip"
rm -f "$zip"
(cd "$vst3_dir" && cmake -E tar cf "$zip" --format=zip "Vellumtone Audio Send.vst3")
echo "Windows module: $vst3_dir/Vellumtone Audio Send.vst3"
echo "Windows bundle zip: $zip"
