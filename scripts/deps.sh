#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorvel need, when missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libglib2.0-dev libcairo2-dev libplist-dev libssl-dev
  libavcodec-dev libavutil-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber xvfb xauth dbus dbus-x11
  python3 python3-cryptography python3-dbusmock python3-gi gir1.2-glib-2.0 iproute2
  clang libclang-rt-14-dev
  avahi-daemon avahi-utils
  linuxptp libcap2-bin
  at-spi2-core gir1.2-atspi-2.0 gir1.2-gtk-3.0 libx11-6 libfontconfig-dev locales
  rtkit stress-ng
  openbox haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The window tests also run under a locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
