#!/usr/bin/env bash
# Opens the built window under Xvfb with the simulated device on COM1, flashes
# examples/blink.hex through it and saves a picture of the window after the run.
# Builds nothing: run scripts/build.sh first. Usage: scripts/screenshot.sh [PNG]
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${PLENK_UPDATE:-build/plenk-update}
out=${1:-docs/window.png}
if [ ! -x "$exe" ]; then
  echo "$exe not found: build first (scripts/build.sh)" >&2
  exit 1
fi
if ! command -v xvfb-run >/dev/null || ! command -v xauth >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends xvfb xauth ||
    { apt-get update && apt-get install -y --no-install-recommends xvfb xauth; }
fi
mkdir -p "$(dirname "$out")"
# The X server's default depth of 8 bits would band the colours.
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb \
  "$exe" --com1 sim --demo-flash examples/blink.hex --screenshot "$out"
echo "saved $out"
