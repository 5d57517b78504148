#!/usr/bin/env bash
# Builds the Debian packages from debian/ (dpkg-buildpackage, in a copy of the tree), runs
# lintian on them (no error and no warning may be reported), installs them with dpkg, checks
# what they installed the way a user would use it, and removes them again. Called by
# scripts/test.sh; needs root (or sudo) for dpkg.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${PACKAGING_PACKAGES[@]}"

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
packages=(vellumtone-audio-send voicebus-tools libvoicebus1 libvoicebus-dev python3-voicebus)

for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        echo "==> $package is installed on this machine already: not replacing it for the test (skipped)"
        exit 0
    fi
done

work=$(mktemp -d)
cleanup() { $sudo dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

# A copy of the sources (what git tracks, and new files it does not ignore), so that the build
# leaves neither its folders in the tree nor its packages beside it. The compiler cache is the
# user's: debhelper gives the build a HOME of its own, which would start it cold.
echo "==> dpkg-buildpackage -us -uc -b"
mkdir "$work/src"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src")
if command -v ccache >/dev/null; then
    export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
fi
if ! (cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$JOBS") >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log"
    echo "dpkg-buildpackage failed (the whole log: $work/build.log, kept)"
    trap - EXIT
    exit 1
fi
# The packages are kept in the build folder, for a look or an install by hand.
version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
out="$BUILD_DIR/packages"
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
debs=()
for package in "${packages[@]}"; do
    deb=$(ls "$out/${package}_${version}_"*.deb)
    debs+=("$deb")
    echo "    $(basename "$deb")"
    dpkg-deb --contents "$deb" | grep -v '^d' | sed -E 's/^([^ ]+ +){5}/        /'
done

echo "==> lintian"
lintian --fail-on error,warning --display-info --info "$out"/*.changes
echo "    lintian: no error, no warning"

$sudo dpkg -i "${debs[@]}" >/dev/null

echo "==> the installed plug-in, tools and library"
bundle="/usr/lib/vst3/Vellumtone Audio Send.vst3"
test -f "$bundle/Contents/x86_64-linux/Vellumtone Audio Send.so"
[[ "$(nm -D --defined-only "$bundle/Contents/x86_64-linux/Vellumtone Audio Send.so" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')" \
    == "GetPluginFactory ModuleEntry ModuleExit " ]]
/usr/bin/voicebus --help >/dev/null
/usr/bin/voicesend --help >/dev/null
[[ "$(/usr/bin/voicebus --version)" == "voicebus (Vellumtone Audio Send) ${version%%-*}" ]]

# The man pages, as `man` shows them, and the systemd user unit, naming the installed voicebus.
MANPAGER=cat MANWIDTH=100 man voicebus 2>/dev/null > "$work/voicebus.man"
grep -q "voicebus bridge BUS" "$work/voicebus.man"
grep -q "EXIT STATUS" "$work/voicebus.man"
MANPAGER=cat MANWIDTH=100 man voicesend 2>/dev/null | grep -q -- "--snapshot"
grep -qx "ExecStart=/usr/bin/voicebus bridge %i --quiet" /usr/lib/systemd/user/voicebus-bridge@.service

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
/usr/bin/voicesend --plugin "$bundle" --tone 440 --seconds 5.5 --bus A > /dev/null
wait \$reader \$python
SCRIPT
env -u VOICEBUS_LIBRARY -u PYTHONPATH "$BUILD_DIR/tests/private_shm_run" sh "$work/run.sh" || { cat "$work/c.out" "$work/py.out" 2>/dev/null; exit 1; }
cat "$work/c.out" "$work/py.out"
grep -q "peak   -6.0 dBFS  48000 Hz" "$work/c.out"
grep -q "lost 0" "$work/py.out"

echo "==> removing the packages again"
$sudo dpkg --purge "${packages[@]}" >/dev/null
test ! -e "$bundle"
test ! -e /usr/bin/voicebus
echo "package check passed: ${packages[*]} $version"
