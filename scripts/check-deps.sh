#!/usr/bin/env bash
# Fails when the build read a file of a Debian package that scripts/deps.sh does not install,
# directly or as a dependency of a package it names: a machine that had the package by hand
# would build, a fresh one would not.
#
#   scripts/check-deps.sh BUILD_DIR...
#
# The files the build read: the headers in the compiler's dependency files (*.o.d), the CMake
# package files it found (*_DIR in CMakeCache.txt) and the shared libraries its programs load
# (ldd). Files of no package (the project's own, generated ones) are not looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
[ $# -gt 0 ] || { echo "usage: scripts/check-deps.sh BUILD_DIR..." >&2; exit 64; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for dir in "$@"; do
  [ -d "$dir" ] || { echo "check-deps: no build folder $dir" >&2; exit 64; }
  dir="$(cd "$dir" && pwd)"
  # Dependency files: "target: a b \" lines; every absolute path outside the checkout.
  find "$dir" -name '*.o.d' -print0 | xargs -0 -r cat |
    tr -s ' \\\t' '\n\n\n' | sed -n 's/:$//; /^\//p' >>"$work/files"
  # The package configuration file in each folder that CMake found a package in.
  if [ -f "$dir/CMakeCache.txt" ]; then
    sed -n 's/^[A-Za-z0-9_]*_DIR:PATH=\(\/.*\)$/\1/p' "$dir/CMakeCache.txt" | while read -r d; do
      [ -d "$d" ] && find "$d" -maxdepth 1 \( -name '*Config.cmake' -o -name '*-config.cmake' \) |
        sort | head -n 1
    done >>"$work/files" || true
  fi
  # Shared libraries of the programs built there.
  find "$dir" -maxdepth 2 -type f -perm -u+x ! -name '*.so*' -print0 |
    while IFS= read -r -d '' exe; do
      [ "$(head -c 4 "$exe" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
      ldd "$exe" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) (.*/\1/p'
    done >>"$work/files"
done

# Only files outside the checkout and its build folders.
sort -u "$work/files" | grep -v "^$root/" | while read -r f; do
  [ -e "$f" ] && echo "$f"
done >"$work/read"

# One dpkg look-up for all: each file under its own name, its real path, and its name with or
# without /usr (Debian's merged /usr knows some files only by the other).
while read -r f; do
  for c in "$f" "$(readlink -f "$f")"; do
    echo "$c	$f"
    case "$c" in
      /usr/*) echo "${c#/usr}	$f" ;;
      *) echo "/usr$c	$f" ;;
    esac
  done
done <"$work/read" | sort -u >"$work/candidates"
cut -f1 "$work/candidates" | sort -u | xargs -r -d '\n' dpkg -S 2>/dev/null |
  grep -v '^diversion by' >"$work/owners" || true
# "pkg1:amd64, pkg2: /path" -> "pkg<TAB>path" for each package.
sed -n 's/^\(.*\): \(\/.*\)$/\1\t\2/p' "$work/owners" |
  awk -F'\t' '{ n = split($1, p, ", "); for (i = 1; i <= n; i++) { sub(/:.*/, "", p[i]); print p[i] "\t" $2 } }' |
  sort -u >"$work/owned"
# Back to the file the build read.
join -t $'\t' -1 2 -2 1 <(sort -t $'\t' -k2,2 "$work/owned") <(sort -t $'\t' -k1,1 "$work/candidates") |
  awk -F'\t' '{ print $2 "\t" $3 }' | sort -u >"$work/needed"

# What deps.sh installs: its packages and everything they depend on.
mapfile -t listed < <(scripts/deps.sh --list)
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${listed[@]}" 2>/dev/null |
  sed -n 's/^\([^ <][^ ]*\)$/\1/p; s/^    \([^ <][^ ]*\)$/\1/p' | sed 's/:.*//' |
  sort -u >"$work/installed"
printf '%s\n' "${listed[@]}" | sort -u >>"$work/installed"
sort -u -o "$work/installed" "$work/installed"

missing="$(cut -f1 "$work/needed" | sort -u | comm -23 - "$work/installed")"
files="$(wc -l <"$work/read")"
packages="$(cut -f1 "$work/needed" | sort -u | wc -l)"
if [ -n "$missing" ]; then
  echo "check-deps: the build read files of packages that scripts/deps.sh does not install:"
  for p in $missing; do
    echo "  $p (e.g. $(awk -F'\t' -v p="$p" '$1 == p { print $2; exit }' "$work/needed"))"
  done
  echo "check-deps: add them to scripts/deps.sh"
  exit 1
fi
echo "check-deps: $files files read, from $packages packages, all installed by scripts/deps.sh"
