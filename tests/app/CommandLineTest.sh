#!/usr/bin/env bash
# The built program started with an empty environment, so with no display: --help and --version
# (and their short forms) print the usage and the version and exit 0; any other start exits 1 with
# one line naming what is missing and how to run without a window. An option nobody knows, or one
# of Qt's without its value, exits 2 with the usage on standard error, with a display, without one
# and with one that cannot be reached; a display that cannot be reached exits 1 with Qt's own
# messages and a line naming it. No start ends by a signal.
#
#   CommandLineTest.sh <path to Quorvel>
set -u
program=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

for option in --help -h; do
  out=$(env -i "$program" "$option" 2>&1)
  status=$?
  [[ $status -eq 0 ]] || fail "$option exited with $status: $out"
  head -n 1 <<<"$out" | grep -qE '^Usage: .*Quorvel \[options\] \[link\.\.\.\]$' || fail "$option: no usage line: $out"
  for form in 'tessaro://item/<item UUID>' 'tessaro://obsidian/open?vault=' 'tessaro://chat?session=' \
    'tessaro://search?q=' 'tessaro://review' 'quorvel://' 'zel-qiv://' '--version'; do
    grep -qF -- "$form" <<<"$out" || fail "$option: the usage does not name $form: $out"
  done
done

for option in --version -v; do
  out=$(env -i "$program" "$option" 2>&1)
  status=$?
  [[ $status -eq 0 ]] || fail "$option exited with $status: $out"
  [[ $out =~ ^tessaro\ [0-9]+\.[0-9]+\.[0-9]+\ \([0-9]+\)$ ]] || fail "$option printed: $out"
done

for arguments in "" "tessaro://review"; do
  # shellcheck disable=SC2086
  errors=$(env -i "$program" $arguments 2>&1 >/dev/null)
  status=$?
  [[ $status -eq 1 ]] || fail "a start without a display ($arguments) exited with $status: $errors"
  [[ $(wc -l <<<"$errors") -eq 1 ]] || fail "a start without a display printed more than one line: $errors"
  grep -qF "neither DISPLAY nor WAYLAND_DISPLAY is set" <<<"$errors" || fail "nothing names the display: $errors"
  grep -qF "QT_QPA_PLATFORM=offscreen" <<<"$errors" || fail "no hint at the offscreen platform: $errors"
done

# A display nobody serves: a number no X server of this machine listens on (the servers' sockets,
# named or abstract, are listed in /proc/net/unix).
unreachable=61999
while [[ -e /tmp/.X11-unix/X$unreachable ]] || grep -qF "/tmp/.X11-unix/X$unreachable" /proc/net/unix; do
  unreachable=$((unreachable + 1))
done

# Qt's own options that take a value, each missing it, at the end of the arguments: after the
# program's check added no argument of its own, Qt took none of them as the value of another.
for option in -platform -qwindowtitle -qwindowgeometry -qwindowicon -platformtheme -platformpluginpath; do
  for display in offscreen none unreachable; do
    environment=()
    [[ $display == offscreen ]] && environment=(QT_QPA_PLATFORM=offscreen)
    [[ $display == unreachable ]] && environment=(DISPLAY=":$unreachable")
    for arguments in "$option" "tessaro://review $option"; do
      # shellcheck disable=SC2086
      errors=$(env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" TMPDIR="$TMPDIR" "${environment[@]}" \
        timeout 60 "$program" $arguments 2>&1 >/dev/null)
      status=$?
      [[ $status -eq 2 ]] || fail "a start ($display) with $arguments exited with $status: $errors"
      head -n 1 <<<"$errors" | grep -qxF "Quorvel: Missing value after '$option'." ||
        fail "a start ($display) with $arguments did not name the missing value first: $errors"
      grep -qE '^Usage: .*Quorvel \[options\] \[link\.\.\.\]$' <<<"$errors" ||
        fail "no usage for $arguments ($display): $errors"
    done
  done
done

# A display that cannot be reached, as a DISPLAY left from a closed session names it, or as -display
# does: Qt says what it could not do, and the program's last line names the display; status 1,
# never an abort.
for arguments in "" "tessaro://review" "-display :$unreachable" "-display :$unreachable tessaro://review"; do
  environment=()
  [[ $arguments == -display* ]] || environment=(DISPLAY=":$unreachable")
  # shellcheck disable=SC2086
  errors=$(env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" TMPDIR="$TMPDIR" "${environment[@]}" \
    timeout 60 "$program" $arguments 2>&1 >/dev/null)
  status=$?
  [[ $status -eq 1 ]] || fail "a start with the unreachable display :$unreachable ($arguments) exited with $status: $errors"
  [[ -n $(sed '$d' <<<"$errors") ]] || fail "Qt's own messages were silenced ($arguments): $errors"
  tail -n 1 <<<"$errors" |
    grep -qF "No display to open the window on: Qt could not open the display :$unreachable that" ||
    fail "the last line does not name the display :$unreachable ($arguments): $errors"
  grep -qF "QT_QPA_PLATFORM=offscreen" <<<"$errors" || fail "no hint at the offscreen platform ($arguments): $errors"
done

# An option neither the program nor Qt knows ends the start with status 2 and the usage on standard
# error, before anything is opened; Qt's own options are no error. Without a display the options
# are read first: the mistyped option is named, not the missing display or the one that cannot be
# reached.
for display in offscreen none unreachable; do
  for arguments in "--foo" "-platform offscreen tessaro://review -x" "-reverse --bar" "-style fusion --bar" \
    "-display :$unreachable --foo"; do
    [[ $display == none && $arguments == -platform* ]] && continue
    environment=()
    [[ $display == offscreen ]] && environment=(QT_QPA_PLATFORM=offscreen)
    [[ $display == unreachable ]] && environment=(DISPLAY=":$unreachable")
    # shellcheck disable=SC2086
    errors=$(env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" TMPDIR="$TMPDIR" "${environment[@]}" \
      timeout 60 "$program" $arguments 2>&1 >"$TMPDIR/usage-stdout")
    status=$?
    [[ $status -eq 2 ]] || fail "a start ($display) with $arguments exited with $status: $errors"
    [[ ! -s $TMPDIR/usage-stdout ]] || fail "a start ($display) with $arguments printed to standard output"
    head -n 1 <<<"$errors" | grep -qE "^Quorvel: Unknown option '(foo|x|bar)'\.$" ||
      fail "a start ($display) with $arguments did not name its error first: $errors"
    grep -qE '^Usage: .*Quorvel \[options\] \[link\.\.\.\]$' <<<"$errors" ||
      fail "no usage for $arguments ($display): $errors"
    ! grep -qF "DISPLAY" <<<"$errors" || fail "a start ($display) with $arguments named the display: $errors"
  done
done
[[ ! -e $XDG_RUNTIME_DIR/quorvel/instance.socket ]] || fail "a start with an unknown option listened for later starts"

# Qt's own argument names a platform as QT_QPA_PLATFORM does: the program starts and quits.
timeout 60 env -i HOME="$HOME" XDG_DATA_HOME="$XDG_DATA_HOME" \
  XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" TMPDIR="$TMPDIR" \
  DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" QUORVEL_OPENROUTER_BASE_URL="$QUORVEL_OPENROUTER_BASE_URL" \
  QUORVEL_QUIT_AFTER_LAUNCH=1 "$program" -platform offscreen >/dev/null 2>&1
status=$?
[[ $status -eq 0 ]] || fail "a start with -platform offscreen exited with $status"
