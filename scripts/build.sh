#!/usr/bin/env bash
# Configures and builds everything, the tests too, into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DPLENK_WERROR=ON -DPLENK_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
