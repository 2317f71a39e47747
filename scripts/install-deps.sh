#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and be tested.
# Idempotent and non-interactive; works as root without sudo and under CI.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libx11-dev libxext-dev libxrandr-dev libxi-dev libxdamage-dev libxfixes-dev
  libxcomposite-dev libxrender-dev libxtst-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libyuv-dev libpulse-dev libpng-dev
  nlohmann-json3-dev libgtest-dev
  # tests and demo
  xvfb x11-xserver-utils x11-utils xdotool pulseaudio pulseaudio-utils ffmpeg
  python3 python3-pytest
  # a second reader of the movies (GStreamer's qtdemux)
  gstreamer1.0-tools gstreamer1.0-plugins-good
  # a user's desktop in the tests: window and compositing managers, real X clients
  openbox picom xcompmgr xterm x11-apps xfonts-base
  # application icons: the process of a window that does not name its pid
  libxres-dev
  # the sound server desktops run: PipeWire with its PulseAudio server (not
  # pipewire-audio-client-libraries, which would replace pulseaudio)
  pipewire pipewire-pulse wireplumber dbus
  # the Wayland desktop of the tests: GNOME's compositor headless, with
  # XWayland, the desktop's portal and its GNOME backend; D-Bus from Python
  # for the portal's client and the driver of its dialog; a Wayland client
  mutter xwayland xdg-desktop-portal xdg-desktop-portal-gnome
  python3-dbus python3-gi libglib2.0-bin
  libwayland-dev wayland-protocols
  # the locking rules' check (scripts/thread-safety.sh)
  clang
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
