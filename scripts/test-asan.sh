#!/usr/bin/env bash
# The Linux test suite built with AddressSanitizer and UBSan, every finding fatal (scripts/test.sh
# runs it), leaks included (every
# test process, and what it starts, must free what it allocated). Left out: the tests
# that measure against real time (label "timing": slower under the sanitizers, they would
# measure nothing) and the Python module test (Debian's python3 can't load a sanitizer-built
# library).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" jackd2 zita-njbridge

ASAN_DIR="$BUILD_DIR-asan"
cmake -S "$ROOT" -B "$ASAN_DIR" -G Ninja -DVT_ASAN=ON -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$ASAN_DIR" -j "$JOBS"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS" -LE "timing|uninstrumented_host"
