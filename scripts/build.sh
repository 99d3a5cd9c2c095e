#!/usr/bin/env bash
# Configures and builds everything, the tests too, into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler-cache.sh
cmake -S . -B build "${cache[@]}" -DPLENK_WERROR=ON -DPLENK_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
