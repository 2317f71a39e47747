#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer into build-tsan/ (or $BUILD_DIR)
# and runs them all: most of them drive code that runs on several threads
# (sample bridge and movie writer, capture sessions and devices, recorders and
# activity logger, message channel, idle watchdog), and the few that do not
# add about a second.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
# -O1, as ThreadSanitizer advises: the synthetic devices' patterns are too
# slow to keep their pace without optimisation.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVORLET_TSAN=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target vorlet_unit_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$BUILD_DIR/tests/vorlet_unit_tests" --gtest_brief=1
