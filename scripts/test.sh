#!/usr/bin/env bash
# The whole test suite: unit and integration tests through ctest, the whole suite again under
# AddressSanitizer and UBSan, the concurrency tests under ThreadSanitizer, a brief run of every
# fuzz target, the Windows plug-in cross-built and tested under Wine, and one brief run of the
# benchmarks as a smoke test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# jackd2 and zita-njbridge: the bridge's live tests start a JACK server and carry its port
# over the network tools; pipewire, pipewire-bin and pipewire-jack: they start a headless
# PipeWire and run the bridge under pw-jack; wireplumber, pipewire-pulse, pulseaudio-utils and
# dbus-daemon: the source's tests run PipeWire as a desktop has it, with pactl and parecord as
# the applications.
stage "packages"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev python3-numpy python3-pip python3-setuptools jackd2 zita-njbridge \
                pipewire pipewire-bin pipewire-jack wireplumber pipewire-pulse pulseaudio-utils dbus-daemon

stage "build"
configure_build
cmake --build "$BUILD_DIR" -j "$JOBS"

stage "ctest"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE live

# The live groups, alone: the bridge on a live JACK server and on PipeWire, and the reader's
# measure of the sender's clock with every core busy. A busy machine gives the servers
# xruns and skipped cycles, and the cases judge only what lies clear of them; a group that
# still missed is run once more, and both runs are printed. One that misses twice fails the
# suite. A group whose recording the machine disturbed too much to judge shows as skipped: it
# was not judged, so it is run again, with the second run it has left if it missed none yet.
stage "the live groups: the bridge on JACK and on PipeWire, the sender's clock"
LIVE_LOG="$BUILD_DIR/live-tests.log"
ctest --test-dir "$BUILD_DIR" --output-on-failure -L live --repeat until-pass:2 | tee "$LIVE_LOG"
SKIPPED_LIVE=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$LIVE_LOG")
MISSED_LIVE=$(sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Failed.*$/\1/p' "$LIVE_LOG" | sort -u)
for group in $SKIPPED_LIVE; do
    if grep -qx "$group" <<<"$MISSED_LIVE"; then
        echo "skipped for a busy machine after a miss, once more: $group"
        ctest --test-dir "$BUILD_DIR" --output-on-failure -L live -R "^$group\$"
    else
        echo "skipped for a busy machine, again: $group"
        ctest --test-dir "$BUILD_DIR" --output-on-failure -L live -R "^$group\$" --repeat until-pass:2
    fi
done

stage "package check"
bash "$ROOT/scripts/check-package.sh"

stage "AddressSanitizer and UBSan: the whole suite"
bash "$ROOT/scripts/test-asan.sh"

stage "ThreadSanitizer: concurrency tests"
TSAN_DIR="$BUILD_DIR-tsan"
cmake -S "$ROOT" -B "$TSAN_DIR" -G Ninja -DVT_TSAN=ON -DVT_BUILD_TOOLS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$TSAN_DIR" --target concurrency_tests -j "$JOBS"
# Newer kernels randomise mappings more than this TSan runtime expects; without ASLR it starts.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch "$(uname -m)" -R "$TSAN_DIR/tests/concurrency_tests"

# Every fuzz target, briefly, from its committed corpus (every input that ever failed is in
# it): the long runs are made by hand, with -runs or -max_total_time (see docs/reliability.md).
FUZZ_DIR="$BUILD_DIR-fuzz"
FUZZ_TARGETS="settings_load:settings settings_save:settings shortcuts:settings state:state vst3_state:vst3_state segment:segment live_segment:live_segment"
stage "fuzzing each target for ${VT_FUZZ_SECONDS:=20} s"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DVT_FUZZ=ON \
    -DVT_BUILD_TESTS=OFF -DVT_BUILD_TOOLS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2046 # one target name per word
cmake --build "$FUZZ_DIR" -j "$JOBS" --target $(for t in $FUZZ_TARGETS; do printf '%s_fuzzer ' "${t%%:*}"; done)
for entry in $FUZZ_TARGETS; do
    target="${entry%%:*}"
    scratch="$(mktemp -d)"
    mkdir -p "$ROOT/fuzz/corpus/${entry#*:}"
    if ! "$FUZZ_DIR/fuzz/${target}_fuzzer" -max_total_time="$VT_FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$FUZZ_DIR/$target-" "$scratch" "$ROOT/fuzz/corpus/${entry#*:}" >"$FUZZ_DIR/$target.log" 2>&1; then
        tail -n 60 "$FUZZ_DIR/$target.log"
        echo "fuzzing $target found a failure (input saved in $FUZZ_DIR; add it to fuzz/corpus once fixed)"
        exit 1
    fi
    rm -rf "$scratch"
    echo "$target: $(grep -E "^stat::number_of_executed_units" "$FUZZ_DIR/$target.log" | awk '{print $2}') inputs, $(grep -oE "cov: [0-9]+" "$FUZZ_DIR/$target.log" | tail -1)"
done

stage "Windows x64 plug-in: MinGW cross build, tests under Wine"
bash "$ROOT/scripts/build-windows.sh"
export WINEPREFIX="$WIN_BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d"
[[ -f "$WINEPREFIX/system.reg" ]] || wineboot -i >/dev/null 2>&1
ctest --test-dir "$WIN_BUILD_DIR" --output-on-failure
wineserver -k 2>/dev/null || true

stage "benchmark smoke run"
"$BUILD_DIR/bench/send_path_bench" --benchmark_min_time=0.01
"$BUILD_DIR/bench/editor_paint_bench" --benchmark_min_time=0.01
VT_LATENCY_SECONDS=5 "$BUILD_DIR/bench/reader_bench" --benchmark_min_time=0.01
"$BUILD_DIR/bench/bridge_bench" --benchmark_min_time=0.01
VT_CPU_SECONDS=2 "$BUILD_DIR/bench/bridge_cpu_bench"

stage_summary
