#!/usr/bin/env bash
# The whole test suite: unit and integration tests through ctest, the concurrency tests again
# under ThreadSanitizer, and one brief run of the benchmarks as a smoke test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}"

echo "==> building"
configure_build
cmake --build "$BUILD_DIR" -j "$JOBS"

echo "==> ctest"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

echo "==> ThreadSanitizer: concurrency tests"
TSAN_DIR="$BUILD_DIR-tsan"
cmake -S "$ROOT" -B "$TSAN_DIR" -G Ninja -DVT_TSAN=ON -DVT_BUILD_TOOLS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$TSAN_DIR" --target concurrency_tests -j "$JOBS"
# Newer kernels randomise mappings more than this TSan runtime expects; without ASLR it starts.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch "$(uname -m)" -R "$TSAN_DIR/tests/concurrency_tests"

echo "==> benchmark smoke run"
"$BUILD_DIR/bench/send_path_bench" --benchmark_min_time=0.01
