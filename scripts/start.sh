#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window with the simulated device on COM1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the window needs a desktop session (or run scripts/screenshot.sh)." >&2
fi
exec build/plenk-update --com1 sim "$@"
