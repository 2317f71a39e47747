#!/usr/bin/env bash
# Fails when a file of the agent outside src/platform/linux includes an X11,
# FFmpeg, PulseAudio, V4L2, libyuv, PipeWire, GLib/GIO or Wayland header.
# Those headers sit on every include path, so the build alone would accept
# such an include; this keeps the system libraries' types behind the
# interfaces of src/platform.
#
# Scope: everything under src/ except src/platform/linux. tests/ and bench/
# are left out on purpose: the test tools and the benchmark generators are X
# and PulseAudio clients of their own, the synthetic capture devices speak
# V4L2 and libyuv, and the unit tests of src/platform/linux use the structs
# of the backend they test.
set -euo pipefail
cd "$(dirname "$0")/.."

# X11 (Xlib and its extensions, also through xcb), FFmpeg (libav*, libsw*,
# libpostproc), PulseAudio, V4L2, libyuv, PipeWire (pipewire/, spa/),
# GLib and GIO, and the Wayland client library.
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](X11/|xcb/|libav[a-z]*/|libsw[a-z]*/|libpostproc/|pulse/|linux/videodev2\.h|linux/v4l2-|libv4l|libyuv|pipewire/|spa/|glib|gio/|wayland-)'

status=0
hits=$(grep -rnE "$pattern" src) || status=$?
if [ "$status" -gt 1 ]; then
  echo "check-layers: could not read src/" >&2
  exit 2
fi
found=$(printf '%s\n' "$hits" | grep -v -e '^src/platform/linux/' -e '^$' || true)
if [ -n "$found" ]; then
  echo "check-layers: system media headers included outside src/platform/linux:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-layers: ok"
