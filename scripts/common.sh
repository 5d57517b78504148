# Shared by the set-up and test scripts: where things live, and installing what is missing.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VT_BUILD_DIR:-$ROOT/build}"
WIN_BUILD_DIR="${VT_WIN_BUILD_DIR:-$ROOT/build-win}"
JOBS="$(nproc)"

# Installs the Debian packages named, if any is missing; apt's lists are refreshed only then.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "==> installing ${missing[*]}"
        local sudo=""
        [[ $(id -u) -ne 0 ]] && sudo="sudo"
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# What building the plug-in and its tools needs.
BUILD_PACKAGES=(build-essential cmake ninja-build ccache pkg-config juce-modules-source fonts-jura
                libgtest-dev libbenchmark-dev libjack-jackd2-dev libpipewire-0.3-dev libsystemd-dev libzita-resampler-dev nlohmann-json3-dev libx11-dev xvfb xauth python3
                help2man)

# What building the Debian packages and checking them needs.
PACKAGING_PACKAGES=(debhelper dh-python dpkg-dev fakeroot lintian help2man man-db)

# What the Windows cross build and its tests under Wine need (GoogleTest from its sources).
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                  mingw-w64-x86-64-dev libz-mingw-w64-dev googletest wine64 wine xvfb xauth)

# Stages: `stage NAME` starts one and ends the one before, printing how long that took;
# `stage_summary` ends the last and lists them all, so that a slow stage is seen at once.
VT_STAGES=()
VT_STAGE_NAME=""
VT_STAGE_START=0
end_stage() {
    if [[ -n $VT_STAGE_NAME ]]; then
        local took=$((SECONDS - VT_STAGE_START))
        VT_STAGES+=("$(printf '%6d s  %s' "$took" "$VT_STAGE_NAME")")
        echo "    ($VT_STAGE_NAME: $took s)"
        VT_STAGE_NAME=""
    fi
}
stage() {
    end_stage
    VT_STAGE_NAME="$1"
    VT_STAGE_START=$SECONDS
    echo "==> $1"
}
stage_summary() {
    end_stage
    echo "==> stage durations"
    printf '    %s\n' "${VT_STAGES[@]}"
    echo "    total: $SECONDS s"
}

configure_build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
}
