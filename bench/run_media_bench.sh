#!/usr/bin/env bash
# Builds the movie-writer benchmark in release mode and runs it on all cores
# and on two cores. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
BUILD_TYPE=Release BUILD_DIR="$BUILD_DIR" bash scripts/build.sh -DBUILD_TESTING=OFF
g++ -O2 -std=c++20 -Isrc bench/media_bench.cpp "$BUILD_DIR/libvorlet_ffmpeg.a" "$BUILD_DIR/libvorlet_core.a" \
  $(pkg-config --cflags --libs libavcodec libavformat libavutil libswscale libswresample) \
  -lyuv -pthread -o "$BUILD_DIR/media_bench"
echo "== all cores ($(nproc)); load average: $(cut -d" " -f1-3 /proc/loadavg)"
"$BUILD_DIR/media_bench"
echo "== two cores (taskset -c 0,1); load average: $(cut -d" " -f1-3 /proc/loadavg)"
taskset -c 0,1 "$BUILD_DIR/media_bench"
