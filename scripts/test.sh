#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite; then the same suite once
# more under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then a bounded
# fuzz run of each fuzz target (scripts/fuzz.sh), then the Windows build under Wine
# (scripts/windows.sh). Any failing step fails the script.
# PLENK_BUILD_LOCK, when set, names a lock file that configure and build steps hold.
set -euo pipefail
cd "$(dirname "$0")/.."

locked() {
  if [ -n "${PLENK_BUILD_LOCK:-}" ]; then flock "$PLENK_BUILD_LOCK" "$@"; else "$@"; fi
}

scripts/deps.sh tests fuzz windows
# The tests spend most of their time waiting on the time-outs of real ports and programs, not
# computing: twice as many at once as there are processors.
jobs=$(($(nproc) * 2))
locked scripts/build.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs") | tee build/ctest.log

# -O1 and line tables only: what the sanitizers need for their reports, in half the build time
# of -O2 -g.
source scripts/compiler-cache.sh
locked cmake -S . -B build-asan "${cache[@]}" -DPLENK_SANITIZE=address,undefined -DPLENK_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
locked cmake --build build-asan -j "$(nproc)"
(cd build-asan &&
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs") | tee build-asan/ctest.log

scripts/fuzz.sh 20

# The Windows build: cross-compiled with MinGW-w64, its suite and an end-to-end flash and
# verify through COM1 under Wine (it fails the script on any failure).
mkdir -p build-win
PLENK_BUILD_LOCK="${PLENK_BUILD_LOCK:-}" PLENK_DEVSIM="$PWD/build/plenk-devsim" scripts/windows.sh |
  tee build-win/windows.log

# Every package the builds read is one that scripts/deps.sh installs (build/ and build-asan/
# check theirs as a ctest test).
scripts/check-deps.sh build-fuzz build-win

# One closing line for the whole command: the tests of both builds and of the Windows build
# (the fuzz runs above fail the script on a finding).
total() { sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$1"; }
read -r all1 failed1 < <(total build/ctest.log)
read -r all2 failed2 < <(total build-asan/ctest.log)
read -r win3 failed3 < <(sed -n 's/^windows: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' \
  build-win/windows.log | tail -n1)
echo "tests: $((all1 + all2 - failed1 - failed2 + win3)) passed, $((failed1 + failed2 + failed3)) failed"
