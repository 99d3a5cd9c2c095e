#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default
# 30) on a scratch copy of its seed corpus, so the corpus in the repository stays as it is.
# Exits non-zero when a target finds something; the input is kept in build-fuzz/findings/.
# PLENK_BUILD_LOCK, when set, names a lock file that configure and build steps hold.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-30}"

locked() {
  if [ -n "${PLENK_BUILD_LOCK:-}" ]; then flock "$PLENK_BUILD_LOCK" "$@"; else "$@"; fi
}

scripts/deps.sh fuzz
source scripts/compiler-cache.sh
locked cmake -S . -B build-fuzz "${cache[@]}" -DCMAKE_CXX_COMPILER=clang++ -DPLENK_WINDOW=OFF \
  -DPLENK_TESTS=OFF -DPLENK_FUZZ=ON -DPLENK_WERROR=ON >/dev/null
locked cmake --build build-fuzz -j "$(nproc)" --target fuzz_hex fuzz_runs fuzz_formats

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$root/build-fuzz/findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for target in hex runs formats; do
  mkdir -p "$scratch/$target"
  cp "tests/fuzz/corpus/$target/"* "$scratch/$target/"
  log="$root/build-fuzz/fuzz_$target.log"
  # Virtual time makes every input quick, so one that takes seconds is a hang.
  if (cd "$scratch" && "$root/build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/${target}-" \
      "$scratch/$target") >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" ||
      true) in ${seconds}s, no finding"
  else
    echo "fuzz_$target FOUND A PROBLEM (log: $log, inputs: $findings):" >&2
    grep -E 'broken:|ERROR:|SUMMARY:|runtime error|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    status=1
  fi
done
exit "$status"
