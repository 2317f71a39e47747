#!/usr/bin/env bash
# Checks the layers of src/ by folder: each folder may include the project
# headers of the folders its row below names, and nothing else; an X11,
# FFmpeg, libpng, PulseAudio, V4L2, libyuv, PipeWire, GLib/GIO or Wayland
# header only under src/platform/linux. All those headers sit on every include path, so
# the build alone would accept any include; this keeps the system libraries'
# types behind the interfaces of src/platform and the backends behind the
# wiring of src/platform/linux.
#
# Scope: everything under src/. tests/ and bench/ are left out on purpose:
# the test tools and the benchmark generators are X and PulseAudio clients of
# their own, the synthetic capture devices speak V4L2 and libyuv, and the unit
# tests of src/platform/linux use the structs of the backend they test.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import os, re, sys

# Folder (under src/) -> the folders whose headers it may include, besides
# its own. "." is main.cpp. Lower layers first; nothing points back up.
ALLOWED = {
    "base": [],
    "json": [],
    "io": ["base"],
    "platform": ["base", "io"],
    "records": ["base", "io", "json", "platform"],
    "protocol": ["base", "io", "json", "platform", "records"],
    "recorder": ["base", "io", "platform", "records"],
    "commands": ["base", "io", "platform", "protocol", "records", "recorder"],
    "cli": ["base", "io", "platform", "protocol", "records", "commands"],
    ".": ["base", "io", "platform", "cli"],
    # Backends: each its own folder, plus the backends docs/platform.md names.
    "platform/linux/ffmpeg": ["base", "io", "platform"],
    "platform/linux/pulse": ["base", "io", "platform"],
    "platform/linux/v4l2": ["base", "io", "platform", "platform/linux/ffmpeg"],
    "platform/linux/x11": ["base", "io", "platform", "platform/linux/ffmpeg", "platform/linux/pulse"],
    "platform/linux/wayland": ["base", "io", "platform", "platform/linux/ffmpeg"],
    # The wiring: the only place that sees every backend.
    "platform/linux": ["base", "io", "platform", "platform/linux/ffmpeg", "platform/linux/pulse",
                       "platform/linux/v4l2", "platform/linux/x11", "platform/linux/wayland"],
}

# X11 (Xlib and its extensions, also through xcb), FFmpeg (libav*, libsw*,
# libpostproc), libpng, PulseAudio, V4L2, libyuv, PipeWire (pipewire/, spa/),
# GLib and GIO, and the Wayland client library.
SYSTEM = re.compile(r"(X11/|xcb/|libav[a-z]*/|libsw[a-z]*/|libpostproc/|png\.h|pulse/|linux/videodev2\.h"
                    r"|linux/v4l2-|libv4l|libyuv|pipewire/|spa/|glib|gio/|wayland-)")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')

found = []
for root, _, files in os.walk("src"):
    folder = os.path.relpath(root, "src")
    for name in sorted(files):
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                where = f"{path}:{number}: {header}"
                if os.path.isfile(os.path.join("src", header)):
                    target = os.path.dirname(header) or folder
                    if folder not in ALLOWED:
                        found.append(f"{where} (folder {folder}/ has no row in scripts/check-layers.sh)")
                    elif target != folder and target not in ALLOWED[folder]:
                        found.append(f"{where} (src/{folder}/ may not include src/{target}/)")
                elif SYSTEM.match(header) and not (folder + "/").startswith("platform/linux/"):
                    found.append(f"{where} (system media header outside src/platform/linux)")

if found:
    print("check-layers: includes across the layers:", *found, sep="\n", file=sys.stderr)
    sys.exit(1)
print("check-layers: ok")
PY
