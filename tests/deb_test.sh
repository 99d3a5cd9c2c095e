#!/usr/bin/env bash
# Builds the Debian package from the build folder into a temporary folder and reads it back:
# its control fields (the dependencies found by dpkg-shlibdeps among them), its file list
# with owners and modes, and the program unpacked from it, which must run.
# Usage: deb_test.sh BUILD_DIR WINDOW(ON|OFF) VERSION
set -uo pipefail
build=$1 window=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$work/out/"*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: cpack made ${debs[*]}, expected one .deb" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "plenk-update_${version}_$arch.deb" ] ||
  fail "the package file is $(basename "$deb"), expected plenk-update_${version}_$arch.deb"

field() { dpkg-deb -f "$deb" "$1"; }
for pair in "Package=plenk-update" "Version=$version" "Section=electronics" \
  "Architecture=$arch"; do
  [ "$(field "${pair%%=*}")" = "${pair#*=}" ] ||
    fail "${pair%%=*} is '$(field "${pair%%=*}")', expected '${pair#*=}'"
done
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
description=$(field Description)
[[ $description == *"Plenk device"* ]] || fail "Description is '$description'"
[[ $description == *CPack* ]] && fail "Description is CPack's placeholder: $description"
awk 'length > 80 { exit 1 }' <<<"$description" || fail "Description has lines over 80 characters"

# Depends as dpkg-shlibdeps writes it: package (>= version), for each library linked.
depends=$(field Depends)
wanted=(libc6 libstdc++6)
[ "$window" = ON ] && wanted+=(libqt6core6 libqt6gui6 libqt6widgets6)
IFS=',' read -r -a entries <<<"$depends"
for package in "${wanted[@]}"; do
  found=0
  for entry in "${entries[@]}"; do
    entry=${entry# }
    [[ $entry == "$package ("'>= '[0-9]*')' || $entry == "$package:"*" ("'>= '[0-9]*')' ]] &&
      found=1
  done
  [ "$found" = 1 ] || fail "Depends does not have '$package (>= version)': $depends"
done
[[ $depends == *"\${"* ]] && fail "Depends has an unexpanded variable: $depends"

# The file list: owner root, modes, and nothing outside /usr.
listing=$(dpkg-deb -c "$deb")
expected=(
  "-rwxr-xr-x ./usr/bin/plenk-update"
  "-rwxr-xr-x ./usr/bin/plenk-devsim"
  "-rw-r--r-- ./usr/share/man/man1/plenk-update.1"
  "-rw-r--r-- ./usr/share/man/man1/plenk-devsim.1"
  "-rw-r--r-- ./usr/share/bash-completion/completions/plenk-update"
)
if [ "$window" = ON ]; then
  expected+=(
    "-rw-r--r-- ./usr/share/applications/plenk-update.desktop"
    "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/plenk-update.svg"
    "-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/plenk-update.png"
    "-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/plenk-update.png"
  )
fi
for entry in "${expected[@]}"; do
  mode=${entry%% *} path=${entry#* }
  row=$(awk -v p="$path" '$6 == p' <<<"$listing")
  if [ -z "$row" ]; then
    fail "the package has no $path"
  else
    read -r got_mode owner _ <<<"$row"
    [ "$got_mode" = "$mode" ] || fail "$path has mode $got_mode, expected $mode"
    [ "$owner" = root/root ] || fail "$path belongs to $owner, expected root/root"
  fi
done
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing")
[ "$(wc -l <<<"$files")" = ${#expected[@]} ] ||
  fail "the package has $(wc -l <<<"$files") files, expected ${#expected[@]}: $(tr '\n' ' ' <<<"$files")"
grep -v '^\./usr/' <<<"$files" | grep -q . && fail "files outside /usr: $(grep -v '^\./usr/' <<<"$files")"

# The programs as the package delivers them: stripped, and they run.
dpkg-deb -x "$deb" "$work/root"
for program in plenk-update plenk-devsim; do
  file "$work/root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$work/root/usr/bin/plenk-update" --version 2>&1)
rc=$?
if [ "$rc" != 0 ] || [[ $out != *"$version"* ]]; then
  fail "the packaged plenk-update --version exits $rc: $out"
fi

[ "$status" = 0 ] && echo "$(basename "$deb"): Depends: $depends"
exit "$status"
