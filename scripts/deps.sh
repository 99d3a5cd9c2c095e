#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing. Run as root.
set -euo pipefail
sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
# The second line: the install and package tests (dpkg-shlibdeps, man, the desktop entry's
# check, the SVG icon's reader); the third: network serial ports and their tests, and SHA-256.
packages=(cmake g++ make pkgconf googletest libgtest-dev qt6-base-dev libgl-dev
  dpkg-dev file groff-base man-db desktop-file-utils libqt6svg6
  libtelnet-dev ser2net libssl-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
