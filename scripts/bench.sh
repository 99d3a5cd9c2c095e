#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark (full flashes and verifies of the
# application area at 9600 baud, through a pseudo-terminal; about five minutes). Options go to
# plenk-bench: --no-window, --runs N, --devsim-spin MS; --network (through ser2net), --silent
# (a device that stops answering, in each command), --record
# (what a run's record costs, SQLite and PostgreSQL) and --walk (the command line's full flash
# against the line time of the fewest commands that prove it) run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh tests
scripts/build.sh
build/plenk-bench build "$@"
