#!/usr/bin/env bash
# Builds the .deb, installs it, checks what it installed the way a user would use it, and
# removes it again. Called by scripts/test.sh; needs root (or sudo) for dpkg.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
package=vellumtone-audio-send

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "==> $package is installed on this machine already: not replacing it for the test (skipped)"
    exit 0
fi

echo "==> cpack -G DEB"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls -t "$BUILD_DIR"/${package}_*.deb | head -n 1)
dpkg-deb --contents "$deb" | awk '{ print "    " $6 }' | grep -E "vst3/.*\.so$|bin/|libvoicebus|voicebus\.(h|pc)$|voicebus/__init__\.py$|voicebusConfig\.cmake$"

work=$(mktemp -d)
cleanup() { $sudo dpkg -r "$package" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

$sudo dpkg -i "$deb" >/dev/null

echo "==> the installed plug-in, tools and library"
bundle="/usr/lib/vst3/Vellumtone Audio Send.vst3"
test -f "$bundle/Contents/x86_64-linux/Vellumtone Audio Send.so"
[[ "$(nm -D --defined-only "$bundle/Contents/x86_64-linux/Vellumtone Audio Send.so" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')" \
    == "GetPluginFactory ModuleEntry ModuleExit " ]]
/usr/bin/voicebus --help >/dev/null
/usr/bin/voicesend --help >/dev/null

# A program built against the installed library with pkg-config alone: the README's example.
cc "$ROOT/examples/read_bus.c" $(pkg-config --cflags --libs voicebus) -lm -o "$work/read_bus"
# (ldd's output is kept first: under pipefail, grep -q leaving at its first match can kill ldd
# with SIGPIPE while it is still writing, and fail the check on a busy machine.)
ldd "$work/read_bus" > "$work/ldd.out"
grep -Eq "libvoicebus.so.1 => (/usr)?/lib/" "$work/ldd.out"

# One version everywhere: pkg-config, the library's own answer, and the ABI's version node.
cat > "$work/version.c" <<'C'
#include <stdio.h>
#include <voicebus.h>
int main (void) { printf ("%s\n", voicebus_version()); return 0; }
C
cc "$work/version.c" $(pkg-config --cflags --libs voicebus) -o "$work/version"
[[ "$("$work/version")" == "$(pkg-config --modversion voicebus)" ]]
objdump -T "$(ldconfig -p | awk '/libvoicebus.so.1 / { print $NF; exit }')" | grep -q "VOICEBUS_1.0 *voicebus_probe"

# And through CMake's find_package.
mkdir -p "$work/cmake-user"
cat > "$work/cmake-user/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(reads_a_bus C)
find_package(voicebus 1 REQUIRED)
add_executable(version version.c)
target_link_libraries(version PRIVATE voicebus::voicebus)
CMAKE
cp "$work/version.c" "$work/cmake-user/"
cmake -S "$work/cmake-user" -B "$work/cmake-user/build" >/dev/null
cmake --build "$work/cmake-user/build" >/dev/null
[[ "$("$work/cmake-user/build/version")" == "$(pkg-config --modversion voicebus)" ]]

# It reads a tone that the installed voicesend sends through the installed plug-in, in a
# /dev/shm of its own; and so does the installed Python module.
cat > "$work/run.sh" <<SCRIPT
set -eu
cd "$work"   # not the source tree, whose voicebus/ folder Python would take for a package
"$work/read_bus" > "$work/c.out" &
reader=\$!
/usr/bin/python3 -c 'import voicebus, sys
with voicebus.Reader("A") as bus:
    got = 0
    while got < 48000 * 4:
        try:
            bus.wait(4800, timeout=1.0)
        except TimeoutError:
            pass
        n = len(bus.read())
        if n == 0 and not bus.stats().sender_active and got > 0: break
        got += n
    print("python module read", got, "samples, lost", bus.stats().lost)' > "$work/py.out" &
python=\$!
sleep 0.3
/usr/bin/voicesend --tone 440 --seconds 5.5 --bus A > /dev/null
wait \$reader \$python
SCRIPT
env -u VOICEBUS_LIBRARY -u PYTHONPATH "$BUILD_DIR/tests/private_shm_run" sh "$work/run.sh" || { cat "$work/c.out" "$work/py.out" 2>/dev/null; exit 1; }
cat "$work/c.out" "$work/py.out"
grep -q "peak   -6.0 dBFS  48000 Hz" "$work/c.out"
grep -q "lost 0" "$work/py.out"

echo "==> removing the package again"
$sudo dpkg -r "$package" >/dev/null
test ! -e "$bundle"
echo "package check passed: $(basename "$deb")"
