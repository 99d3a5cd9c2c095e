#!/usr/bin/env bash
# Installs what is missing, builds the program alone (no tests, so the first window comes
# quickly), and opens the window with the simulated device on COM1.
# PLENK_BUILD_LOCK, when set, names a lock file that configure and build steps hold.
set -euo pipefail
cd "$(dirname "$0")/.."

locked() {
  if [ -n "${PLENK_BUILD_LOCK:-}" ]; then flock "$PLENK_BUILD_LOCK" "$@"; else "$@"; fi
}

scripts/deps.sh
# Tests off here, on again in scripts/build.sh: each sets the option, so both share build/.
source scripts/compiler-cache.sh
locked cmake -S . -B build "${cache[@]}" -DPLENK_WERROR=ON -DPLENK_TESTS=OFF >/dev/null
# plenk-devsim too: "Trying it without hardware" in the README runs it next.
locked cmake --build build -j "$(nproc)" --target plenk-update plenk-devsim
exec build/plenk-update --com1 sim "$@"
