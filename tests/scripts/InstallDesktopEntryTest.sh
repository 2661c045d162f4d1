#!/usr/bin/env bash
# scripts/install-desktop-entry in the private data and settings folders scripts/test-env gives
# every test: the entry it writes passes desktop-file-validate, names the icon it installs, and a
# link opened through plain xdg-open (no desktop of its own) starts the program with the link. A
# stub that records its arguments stands in for the program, so no window opens. A program whose
# path holds reserved characters is quoted, and one holding "=" is refused.
#
#   InstallDesktopEntryTest.sh <path to scripts/install-desktop-entry>
set -u
install_entry=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/desktop-entry.XXXXXX") || exit 1
entry=$XDG_DATA_HOME/applications/quorvel.desktop

fail() {
  echo "FAILED: $*" >&2
  [[ -f $entry ]] && cat "$entry" >&2
  exit 1
}

for tool in desktop-file-validate xdg-open xdg-mime; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

# Writes a stub program at $1 that records its arguments, a line each, in $1.opened.
make_stub() {
  mkdir -p -- "$(dirname -- "$1")"
  # The stub's own "$@" and "$0", not this script's.
  # shellcheck disable=SC2016
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "$0.opened"\n' >"$1"
  chmod +x -- "$1"
}

# Opens the link through xdg-open as a session without a desktop environment does: only the
# private folders, a display name (xdg-open asks the link's handler only where there is a display)
# and a PATH without the user's own folders.
open_link() {
  env -i HOME="$HOME" XDG_DATA_HOME="$XDG_DATA_HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" \
    XDG_DATA_DIRS=/nonexistent DISPLAY=:0 PATH=/usr/bin:/bin xdg-open "$1"
}

program=$work/bin/Quorvel
make_stub "$program"
"$install_entry" "$program" >/dev/null || fail "install-desktop-entry failed"
[[ -f $entry ]] || fail "no entry at $entry"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z $report ]] || fail "desktop-file-validate: $report"
grep -qxF "Exec=$program %U" "$entry" || fail "Exec does not name the plain path $program"
grep -qx "Icon=quorvel" "$entry" || fail "no Icon=quorvel"
grep -qx "StartupWMClass=Quorvel" "$entry" || fail "no StartupWMClass=Quorvel, the windows' class"
[[ -s $XDG_DATA_HOME/icons/hicolor/scalable/apps/quorvel.svg ]] || fail "the icon was not installed"
for scheme in tessaro quorvel zel-qiv; do
  [[ $(env -i HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_DATA_HOME="$XDG_DATA_HOME" PATH=/usr/bin:/bin \
    xdg-mime query default "x-scheme-handler/$scheme") == quorvel.desktop ]] || fail "$scheme links are not ours"
done

link='quorvel://search?q=budget%20plan&scope=all'
output=$(open_link "$link" 2>&1) || fail "xdg-open $link failed: $output"
[[ -f $program.opened ]] || fail "xdg-open did not start the program: $output"
[[ $(cat "$program.opened") == "$link" ]] || fail "the program got: $(cat "$program.opened")"

# A path with a space and a dollar sign is quoted, its $ escaped and its backslash doubled.
spaced="$work/my apps\$/Quorvel"
make_stub "$spaced"
"$install_entry" "$spaced" >/dev/null || fail "install-desktop-entry failed for $spaced"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z $report ]] || fail "desktop-file-validate: $report"
grep -qxF "Exec=\"$work/my apps\\\\\$/Quorvel\" %U" "$entry" || fail "Exec does not quote $spaced"

equals="$work/a=b/Quorvel"
make_stub "$equals"
"$install_entry" "$equals" >/dev/null 2>&1 && fail "a path holding = was written into Exec"

rm -rf -- "$work"
