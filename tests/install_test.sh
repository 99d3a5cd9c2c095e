#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what arrives there: exactly the
# expected files with their modes, programs that run from the prefix, a desktop entry that
# validates and names them, manual pages that render without a warning, a bash completion
# that loads and answers, and the options each --help lists named in the manual page and
# offered by the completion.
# Usage: install_test.sh BUILD_DIR WINDOW(ON|OFF) VERSION
set -uo pipefail
build=$1 window=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

# path and mode of each file that must be installed, and of nothing else
expected=(
  "bin/plenk-update 755"
  "bin/plenk-devsim 755"
  "share/man/man1/plenk-update.1 644"
  "share/man/man1/plenk-devsim.1 644"
  "share/bash-completion/completions/plenk-update 644"
)
if [ "$window" = ON ]; then
  expected+=(
    "share/applications/plenk-update.desktop 644"
    "share/icons/hicolor/scalable/apps/plenk-update.svg 644"
    "share/icons/hicolor/32x32/apps/plenk-update.png 644"
    "share/icons/hicolor/256x256/apps/plenk-update.png 644"
  )
fi
for entry in "${expected[@]}"; do
  read -r path mode <<<"$entry"
  if [ ! -f "$prefix/$path" ]; then
    fail "$path is not installed"
  elif [ "$(stat -c %a "$prefix/$path")" != "$mode" ]; then
    fail "$path has mode $(stat -c %a "$prefix/$path"), expected $mode"
  fi
done
while IFS= read -r path; do
  found=0
  for entry in "${expected[@]}"; do [ "${entry% *}" = "$path" ] && found=1; done
  [ "$found" = 1 ] || fail "$path is installed but not expected"
done < <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)

# The programs run from the prefix, without a display and without the build folder.
bin="$prefix/bin"
for program in plenk-update plenk-devsim; do
  if readelf -d "$bin/$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program looks for libraries in the build folder"
  fi
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$bin/plenk-update" --version 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "plenk-update --version exits $rc: $out"
[[ $out == *"$version"* ]] || fail "plenk-update --version says '$out', not $version"
out=$(timeout 20 "$bin/plenk-devsim" --help 2>&1) || fail "plenk-devsim --help exits $?: $out"

# The desktop entry: valid, and its program and icon are the installed ones.
if [ "$window" = ON ]; then
  desktop="$prefix/share/applications/plenk-update.desktop"
  if ! out=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$out" ]; then
    fail "desktop-file-validate: $out"
  fi
  for pair in "Type=Application" "Name=Plenk Update" "Exec=plenk-update" "Icon=plenk-update" \
    "Terminal=false" "Categories=Development;Electronics;"; do
    grep -qxF "$pair" "$desktop" || fail "the desktop entry has no line '$pair'"
  done
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -x "$bin/$exec_program" ] || fail "the desktop entry runs '$exec_program', which is not installed"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  ls "$prefix/share/icons/hicolor/"*/apps/"$icon".* >/dev/null 2>&1 ||
    fail "the desktop entry's icon '$icon' is not installed"
fi

# The manual pages render without a warning and name the program and its version.
for page in plenk-update plenk-devsim; do
  file="$prefix/share/man/man1/$page.1"
  warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
  text=$(MANWIDTH=80 man -l "$file" 2>"$work/man.err" | tr -s ' ')
  [ -s "$work/man.err" ] && fail "man -l $page.1: $(cat "$work/man.err")"
  [[ $text == *"$page - "* ]] || fail "$page.1 has no NAME line for $page"
  [[ $text == *"Plenk Update $version"* ]] || fail "$page.1 does not name version $version"
done
manual=$(MANWIDTH=200 man -l "$prefix/share/man/man1/plenk-update.1" 2>/dev/null | tr -s ' ')

# The completion, loaded into a bare bash and asked as bash asks it (line and cursor).
completion="$prefix/share/bash-completion/completions/plenk-update"
hexdir=$work/hex
mkdir -p "$hexdir/boards"
touch "$hexdir/blink.hex" "$hexdir/OLD.HEX" "$hexdir/notes.txt"
complete_line() {
  (cd "$hexdir" && bash --norc --noprofile -c '
    source "$1" || exit 9
    COMP_LINE=$2
    COMP_POINT=${#2}
    _plenk_update
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completion" "$1")
}
out=$(bash --norc --noprofile -c 'source "$1" && complete -p plenk-update' bash "$completion" 2>&1)
[ "$out" = "complete -F _plenk_update plenk-update" ] || fail "the completion is not defined: $out"

# line | answers that must come (blank-separated) | answers that must not
cases=(
  "plenk-update |flash verify ports|--help"
  "plenk-update ve|verify|flash"
  "plenk-update --|--com1 --com4 --help --version|--json"
  "plenk-update flash --|--port --quiet --verbose --json --skip-unchanged --log-dir --trace --trace-host --help|--com1"
  "plenk-update verify --|--port --quiet --verbose --json --log-dir --help|--skip-unchanged"
  "plenk-update ports --|--help|--port"
  "plenk-update flash |blink.hex OLD.HEX boards -|notes.txt"
  "plenk-update --port sim verify b|blink.hex boards|OLD.HEX"
  "plenk-update flash x.hex -p |COM1 COM2 COM3 COM4 sim sim:|blink.hex"
  "plenk-update flash x.hex --port |COM1 sim|--json"
  "plenk-update flash x.hex --port=C|COM1 COM4|sim"
  "plenk-update flash x.hex --port sim:b|blink.hex boards|sim:blink.hex"
  "plenk-update flash x.hex --port=sim:|blink.hex notes.txt|--port=sim:blink.hex"
  "plenk-update flash x.hex --log-dir |boards|blink.hex"
  "plenk-update flash x.hex --trace |blink.hex boards|COM1"
  "plenk-update --com2 |COM1 sim|--com1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line want refuse <<<"$c"
  got=$(complete_line "$line")
  for w in $want; do
    grep -qxF -- "$w" <<<"$got" || fail "completing '$line' does not offer '$w' (got: $(tr '\n' ' ' <<<"$got"))"
  done
  for w in $refuse; do
    grep -qxF -- "$w" <<<"$got" && fail "completing '$line' offers '$w'"
  done
done
for device in /dev/ttyS0 /dev/ttyUSB0 /dev/ttyACM0; do
  [ -e "$device" ] || continue
  complete_line "plenk-update flash x.hex --port /dev/tty" | grep -qxF "$device" ||
    fail "completing --port does not offer $device, which is present"
done

# Every option a --help lists (every option CLI11 knows but the window's hidden ones) is in
# the manual page and offered by the completion after that command.
for cmd in "" flash verify read erase ports history station; do
  text=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$bin/plenk-update" $cmd --help 2>/dev/null) ||
    { fail "'plenk-update $cmd --help' did not answer"; continue; }
  offered=$(complete_line "plenk-update $cmd -")
  while read -r option; do
    grep -qF -- "$option" <<<"$manual" ||
      fail "'plenk-update $cmd --help' lists $option, the manual page does not"
    grep -qxF -- "$option" <<<"$offered" ||
      fail "'plenk-update $cmd --help' lists $option, the completion after '$cmd' does not"
  done < <(grep -E '^  -' <<<"$text" | sed -E 's/^  ([^ ]+).*/\1/' | tr ',' '\n' | sort -u)
done
devsim_manual=$(MANWIDTH=200 man -l "$prefix/share/man/man1/plenk-devsim.1" 2>/dev/null | tr -s ' ')
while read -r option; do
  grep -qF -- "$option" <<<"$devsim_manual" ||
    fail "'plenk-devsim --help' lists $option, its manual page does not"
done < <("$bin/plenk-devsim" --help 2>&1 | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
# Values: a format after --format, nothing but folders after --out-dir, ok or error after
# history --result, files after read.
value_cases=(
  "plenk-update flash x.hex --format |hex srec bin elf|blink.hex"
  "plenk-update read x.hex --format |hex srec bin|elf"
  "plenk-update read x.hex --out-dir |boards|blink.hex"
  "plenk-update history --result |ok error|blink.hex"
  "plenk-update read |blink.hex notes.txt boards|flash"
)
for c in "${value_cases[@]}"; do
  IFS='|' read -r line want refuse <<<"$c"
  got=$(complete_line "$line")
  for w in $want; do
    grep -qxF -- "$w" <<<"$got" || fail "completing '$line' does not offer '$w' (got: $(tr '\n' ' ' <<<"$got"))"
  done
  for w in $refuse; do
    grep -qxF -- "$w" <<<"$got" && fail "completing '$line' offers '$w'"
  done
done

[ "$status" = 0 ] && echo "installed files: ${#expected[@]} checked"
exit "$status"
