#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark (a full flash and verify of the
# application area at 9600 baud, through a pseudo-terminal; a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
build/plenk-bench build "$@"
