#!/usr/bin/env bash
# Where the program's windows open when a window manager frames them, as on a desktop (CTest's
# WindowManagerPlacement): the placement tests of the Qt test programs run on Xvfb's 1152 × 720
# screen under openbox, on the X11 platform, where a window's frame is known only once the window
# manager has framed it. A window shown for the first time (the first Quick Look of a run) lies
# within the screen's available area with its title bar; an alert or a sheet (a dialog on its
# window) opens centred over its window, and one opened over a window-modal dialog or over a second
# window (Settings) is drawn there; Quick Look and a first Settings open centred over the
# window they were opened from, and a folder dialog asked from Settings on Settings; an export's
# dialog opens in the last export's folder or Documents, never in a watched folder. The offscreen
# platform the other tests run on knows every frame at once.
# CTest runs it through scripts/test-env, which gives it its own HOME and XDG folders. Without
# Xvfb, openbox or python3 it is skipped (exit 77) with the reason, except when CI is set, where it
# fails.
#
#   run-window-manager-test.sh <ui_qt_tests> <app_qt_tests>
set -u
here=$(cd "$(dirname "$0")" && pwd)
desktop_test_name="window manager placement test"
# shellcheck source=desktop-session.sh
. "$here/desktop-session.sh"
ui_qt_tests=$1
app_qt_tests=$2

for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null 2>&1 || cannot_run "$tool is not installed (scripts/install-deps installs it)"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/window-manager.XXXXXX") || exit 1
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1152x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
openbox --startup "touch $work/openbox-ready" >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 20 test -e "$work/openbox-ready" || fail "openbox did not start: $(cat "$work/openbox.log")"

export QT_QPA_PLATFORM=xcb
"$ui_qt_tests" --gtest_filter='WindowAreaKeeper.*' || fail "windows did not open within the screen's area"
"$ui_qt_tests" --gtest_filter='WindowPlacement.AWindowOpensOverTheWindowItIsOpenedFrom:QuickLookWindowTest.OpensCentredOverTheWindowItWasOpenedFrom' ||
  fail "Quick Look did not open over the window it was opened from"
"$app_qt_tests" --gtest_filter='QtAlertPresenterTest.AnAlertOpensCentredOverTheWindowItBelongsTo' ||
  fail "an alert did not open centred over its window"
"$app_qt_tests" --gtest_filter='QtAlertPresenterTest.AnAlertOverADialogOrASecondWindowIsDrawnAndOpensOverIt' ||
  fail "an alert over a dialog or a second window was not drawn over it"
"$app_qt_tests" --gtest_filter='QtSettingsWindowTest.WithoutAKeptPositionItOpensCentredOverTheWindowItWasOpenedFrom' ||
  fail "Settings did not open over the window it was opened from"
"$app_qt_tests" --gtest_filter='QtFolderPickerTest.TheDialogBelongsToTheWindowItWasAskedFrom:QtFolderPickerTest.AnExportOpensWhereTheLastExportWentButNeverInAWatchedFolder' ||
  fail "a folder dialog did not open on its window or in an export's folder"
echo "window manager placement test passed"
