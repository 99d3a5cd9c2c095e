#!/usr/bin/env bash
# The Windows build, proved under Wine: installs what is missing, cross-compiles the command
# line and the unit tests with MinGW-w64 into build-win/, runs the unit suite under Wine in a
# throwaway prefix (the serial tests on two joined pseudo-terminals reached as COM11 and
# COM12), then flashes and verifies a multi-page file with build-win/plenk-update.exe through
# COM1 into plenk-devsim and checks the device's flash byte for byte, and packs the zip.
# Ends with one line: "windows: N passed, N failed".
#
#   scripts/windows.sh           all of the above (a few minutes)
#   scripts/windows.sh --bench   then the benchmark's command-line flash under Wine (~1 min)
#
# PLENK_BUILD_LOCK, when set, names a lock file that configure and build steps hold.
# PLENK_DEVSIM, when set, is a plenk-devsim to use instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bench=0
[ "${1:-}" = "--bench" ] && bench=1

locked() {
  if [ -n "${PLENK_BUILD_LOCK:-}" ]; then flock "$PLENK_BUILD_LOCK" "$@"; else "$@"; fi
}

scripts/deps.sh windows
source scripts/compiler-cache.sh

# The device side is POSIX: plenk-devsim and the tests' joined terminals, built for this host.
host="$root/build-win/host"
mkdir -p "$host"
if [ -n "${PLENK_DEVSIM:-}" ]; then
  devsim="$PLENK_DEVSIM"
else
  locked cmake -S . -B "$host" "${cache[@]}" -DPLENK_WINDOW=OFF -DPLENK_TESTS=OFF -DPLENK_WERROR=ON >/dev/null
  locked cmake --build "$host" -j "$(nproc)" --target plenk-devsim
  devsim="$host/plenk-devsim"
fi
locked g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$host/ptypair" tests/win32/ptypair.cpp

locked cmake -S . -B build-win "${cache[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DPLENK_WERROR=ON >/dev/null
locked cmake --build build-win -j "$(nproc)" --target plenk-update plenk_tests

# A throwaway Wine prefix; without the overrides wineboot spends minutes installing Mono.
scratch="$(mktemp -d /tmp/plenk-windows-XXXXXX)"
export WINEPREFIX="$scratch/prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w
# The server and its services stay up for the whole run: each start of them would map COM1 to
# /dev/ttyS0 again.
wineserver -p >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1
dos="$WINEPREFIX/dosdevices"

passed=0
failed=0
check() {  # check NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "  ok: $name"
  else
    failed=$((failed + 1))
    echo "  FAILED: $name" >&2
  fi
}

# Prints the first line a background command writes to FILE (a terminal's path), waiting
# up to 5 s for it.
first_line() {
  local line=""
  for _ in $(seq 100); do
    line="$(head -n1 "$1" 2>/dev/null || true)"
    [ -n "$line" ] && break
    sleep 0.05
  done
  echo "$line"
}

echo "== unit suite under Wine"
"$host/ptypair" "$dos/com11" "$dos/com12" >"$scratch/ptypair.out" &
pids+=("$!")
[ -n "$(first_line "$scratch/ptypair.out")" ] || { echo "ptypair did not start" >&2; exit 1; }
log="$root/build-win/windows-tests.log"
(cd "$scratch" && timeout 600 wine "$root/build-win/tests/plenk_tests.exe" \
  --gtest_color=no) 2>&1 | tr -d '\r' >"$log" || true
unit_passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log")"
unit_failed="$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\?$/\1/p' "$log")"
unit_skipped="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:$/\1/p' "$log")"
unit_total="$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log")"
unit_passed=${unit_passed:-0}
unit_failed=${unit_failed:-0}
unit_skipped=${unit_skipped:-0}
if [ -z "$unit_total" ] || [ $((unit_passed + unit_failed + unit_skipped)) -ne "$unit_total" ]; then
  echo "the unit suite did not finish (log: $log)" >&2
  tail -20 "$log" >&2
  unit_failed=$((unit_failed + 1))
fi
grep -E '^\[  (FAILED|SKIPPED) \] [A-Za-z][^ ]*$' "$log" | sort -u || true
echo "  $unit_passed passed, $unit_failed failed, $unit_skipped skipped where this system" \
  "cannot show the behaviour (log: $log)"
passed=$((passed + unit_passed))
failed=$((failed + unit_failed))

# An Intel HEX file with records at ADDRESS... (16 bytes each, the byte at a being
# (a * 7 + seed) mod 256), and beside it the flash the device must end with: the file's bytes,
# and 5A wherever the file sets nothing.
make_image() {  # make_image HEX EXPECTED SEED ADDRESS...
  local hex="$1" expected="$2" seed="$3"
  shift 3
  awk -v seed="$seed" -v list="$*" -v expected="$expected" 'BEGIN {
    for (i = 0; i < 8192; i++) flash[i] = 90
    n = split(list, starts, " ")
    for (r = 1; r <= n; r++) {
      a = starts[r] + 0; line = sprintf(":10%04X00", a); sum = 16 + int(a / 256) + a % 256
      for (i = 0; i < 16; i++) { b = ((a + i) * 7 + seed) % 256; flash[a + i] = b
        line = line sprintf("%02X", b); sum += b }
      printf "%s%02X\r\n", line, (256 - sum % 256) % 256
    }
    printf ":00000001FF\r\n"
    for (i = 0; i < 8192; i++) printf "%02x\n", flash[i] > expected
  }' >"$hex"
}
mapfile -t addresses < <(seq 0 16 1023; seq 4096 16 4223; echo 7904; echo 7920)
make_image "$scratch/image.hex" "$scratch/expected.txt" 3 "${addresses[@]}"
make_image "$scratch/other.hex" "$scratch/other.txt" 4 "${addresses[@]}"

echo "== flash and verify through COM1 under Wine"
"$devsim" --fill 5A --save "$scratch/flash.bin" --link "$dos/com1" >"$scratch/devsim.out" &
devsim_pid=$!
pids+=("$devsim_pid")
pty="$(first_line "$scratch/devsim.out")"
# Wine opens the device more than once while it opens the port; a terminal nobody else holds
# would lose the device's entry answer at each last close.
"$host/ptypair" --hold "$pty" &
pids+=("$!")
run() {  # run NAME ARGS...: the program under Wine; its exit status and output in $scratch
  local name="$1"
  shift
  set +e
  (cd "$scratch" && timeout 300 wine "$root/build-win/plenk-update.exe" "$@") \
    >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null
  echo $? >"$scratch/$name.status"
  set -e
}
last_line() { tr -d '\r' <"$scratch/$1.out" | sed '/^$/d' | tail -n1; }
status_is() { [ "$(cat "$scratch/$1.status")" = "$2" ]; }
result_is() { [ "$(last_line "$1")" = "$2" ]; }

run flash flash image.hex --port COM1
check "flash exits 0" status_is flash 0
check "flash ends with 'Flash Write OK  '" result_is flash "Flash Write OK  "
check "flash logs every record" [ "$(grep -c '^[0-9A-F]\{4\}  ' "$scratch/flash.out")" = 74 ]
run verify verify image.hex --port COM1
check "verify exits 0" status_is verify 0
check "verify ends with 'Verify OK'" result_is verify "Verify OK"
run differ verify other.hex --port COM1
check "verify of another file exits 1" status_is differ 1
check "verify of another file ends with 'Verify Error'" result_is differ "Verify Error"
run missing verify image.hex --port COM9
missing_ok() { status_is missing 2 && grep -q 'cannot open COM9: ' "$scratch/missing.err"; }
check "a port that is not there: exit 2, 'cannot open COM9: ' and its reason" missing_ok
kill "$devsim_pid"
wait "$devsim_pid" || true
od -An -v -tx1 -w1 "$scratch/flash.bin" | tr -d ' ' >"$scratch/device.txt"
check "the device's flash matches the file byte for byte (8192 bytes)" \
  cmp -s "$scratch/device.txt" "$scratch/expected.txt"
# The device goes away mid-run: every read fails at once instead of waiting out its time-out.
mapfile -t small < <(seq 0 16 639)
make_image "$scratch/small.hex" "$scratch/small.txt" 6 "${small[@]}"
"$devsim" --pace 9600 --link "$dos/com1" >"$scratch/vanish.devsim" &
vanish_devsim=$!
pids+=("$vanish_devsim")
"$host/ptypair" --hold "$(first_line "$scratch/vanish.devsim")" &
vanish_hold=$!
pids+=("$vanish_hold")
run vanish flash small.hex --port COM1 &
vanish_run=$!
sleep 1.5  # past the entry, into the pages
kill "$vanish_devsim" "$vanish_hold"
gone=$(date +%s.%N)
wait "$vanish_run" || true
vanish_seconds=$(awk -v a="$gone" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
vanish_ok() {
  status_is vanish 1 && result_is vanish "Flash Write Error" &&
    awk -v s="$vanish_seconds" 'BEGIN { exit !(s < 20) }'
}
check "a device that vanishes mid-run: exit 1, 'Flash Write Error', ${vanish_seconds} s later" \
  vanish_ok

if [ "$failed" -gt 0 ]; then
  for f in flash verify differ missing vanish; do
    echo "--- $f: exit $(cat "$scratch/$f.status")" >&2
    tail -n3 "$scratch/$f.out" "$scratch/$f.err" >&2 || true
  done
fi

echo "== zip"
rm -f build-win/plenk-update-*-win64.zip
(cd build-win && cpack -G ZIP >/dev/null) || true
zipfile="$(find build-win -maxdepth 1 -name 'plenk-update-*-win64.zip' | head -n1)"
zip_ok() {
  [ -n "$zipfile" ] && cmake -E tar tf "$zipfile" >"$scratch/zip.txt" &&
    grep -q 'plenk-update.exe' "$scratch/zip.txt" && grep -q 'README-windows.txt' "$scratch/zip.txt"
}
check "zip holds plenk-update.exe and README-windows.txt" zip_ok
[ -n "$zipfile" ] && echo "  $zipfile"

if [ "$bench" = 1 ]; then
  echo "== benchmark: command-line flash of the application area under Wine, paced at 9600 baud"
  mapfile -t app < <(seq 0 16 7920)
  make_image "$scratch/app.hex" "$scratch/app.txt" 5 "${app[@]}"
  "$devsim" --pace 9600 --report "$scratch/report.txt" --link "$dos/com1" >"$scratch/paced.out" &
  paced=$!
  pids+=("$paced")
  "$host/ptypair" --hold "$(first_line "$scratch/paced.out")" &
  pids+=("$!")
  start=$(date +%s.%N)
  run bench flash app.hex --port COM1
  end=$(date +%s.%N)
  kill "$paced"
  wait "$paced" || true
  awk -v start="$start" -v end="$end" -v result="$(last_line bench)" '
    { v[$1] = $2 }
    END {
      byte = 10000 / 9600
      entries = v["leaves"] > 0 ? v["leaves"] : v["entries"]
      # the limit of bench/Harness.h: every fixed pause, every byte where nothing overlaps
      limit = entries * 710 + v["reads"] * (68 * byte + 5)
      limit += v["writes"] * (50 + 128 * byte + 55) + v["leaves"] * byte
      wall = (end - start) * 1000
      printf "  %d pages written, %d read: %.2f s, limit %.2f s, ratio %.4f (%s)\n", \
             v["writes"], v["reads"], wall / 1000, limit / 1000, wall / limit, result
    }' "$scratch/report.txt"
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
