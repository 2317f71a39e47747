#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UBSan into build-asan/ (or
# $BUILD_DIR) and runs the channel, message and file-writer tests under them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DVORLET_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target vorlet_unit_tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$BUILD_DIR/tests/vorlet_unit_tests" \
  --gtest_filter='LineIO*:OutputLines*:Messages*:FileWriter*:StderrLine*:ActivityEvents*:RecordingMetadata*:ActivityRecorder*'
