#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing. Run as root (as another
# user it calls sudo).
#
#   scripts/deps.sh                  what the program and its window need
#   scripts/deps.sh GROUP...         that, and the named groups: tests, fuzz, windows
#   scripts/deps.sh --list           every package of every group, one a line (for the check
#                                    that the build reads nothing the list does not install)
set -euo pipefail

# The program, its window and the simulated device.
# ccache: the build scripts compile through it (scripts/compiler-cache.sh).
packages=(cmake g++ make ccache pkgconf qt6-base-dev libgl-dev libcli11-dev libtelnet-dev libelf-dev
  nlohmann-json3-dev libsqlite3-dev libpq-dev libssl-dev)
# The tests: GoogleTest; the install and package tests (dpkg-shlibdeps, man, the desktop
# entry's check, the SVG icon's reader); ser2net for network serial ports end to end; the
# run records' tests: sqlite3 (an older schema made by hand) and a throwaway PostgreSQL server.
tests=(googletest libgtest-dev dpkg-dev file groff-base man-db desktop-file-utils libqt6svg6
  ser2net sqlite3 postgresql)
# The fuzz targets: clang with its sanitizer run-time.
fuzz=(clang libclang-rt-14-dev)
# The Windows build under Wine.
windows=(wine wine64 g++-mingw-w64-x86-64 googletest)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}" "${tests[@]}" "${fuzz[@]}" "${windows[@]}" | sort -u
  exit 0
fi

wanted=("${packages[@]}")
for group in "$@"; do
  case "$group" in
    tests) wanted+=("${tests[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    windows) wanted+=("${windows[@]}") ;;
    *) echo "deps.sh: unknown group '$group' (tests, fuzz, windows)" >&2; exit 64 ;;
  esac
done

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
