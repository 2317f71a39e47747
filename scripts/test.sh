#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
# No X11, FFmpeg, PulseAudio, V4L2 or libyuv header outside src/platform/linux.
bash scripts/check-layers.sh
bash scripts/install-deps.sh
bash scripts/build.sh
# The channel, file and logger tests under AddressSanitizer/UBSan.
bash scripts/sanitize.sh
# The unit tests, threaded ones above all, under ThreadSanitizer.
bash scripts/tsan.sh
# The locking rules written in the code (GUARDED_BY, REQUIRES, ...), under
# clang's thread-safety analysis: any finding fails.
bash scripts/thread-safety.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 900
