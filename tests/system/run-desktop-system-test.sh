#!/usr/bin/env bash
# The desktop program as a user runs it (CTest's DesktopSystem): the built program itself under
# Xvfb, in a session bus of its own with a private Secret Service (gnome-keyring, unlocked with a
# throwaway password), its online service the fake one on 127.0.0.1, and the browser interface on
# with a password on a free loopback port. The key, the web password and the settings are written
# with the program's own stores (DesktopSetupProgram); the first start adds a folder of fixture
# documents through the Sources pane's add-folder flow (the automation hook), and once the pipeline
# is idle the browser interface shows the items with their AI titles, finds a word and shows an
# item's summary and tags, over its JSON routes (desktop_driver.py) and in headless chromium
# through the browser suite's harness (desktop-pages.mjs). A screenshot of the screen goes to the
# build folder, with the program's own grabs of its main window on the sidebar's Summary and Chat
# tabs and its report of the window's widgets (its default size, 922 × 600 on this 1152 × 720
# screen, with every toolbar item, the search field and the chat group shown and none behind the
# overflow button, the timeline model's items, the status bar);
# SIGTERM ends the program within seconds with status 0; a second start on the same folders shows
# the same items and sends no chat or embedding request.
# Before all that, a new user's first start in folders of its own, with a keyring of its own that
# holds a key from an earlier installation and is locked: the onboarding opens and paints while the
# keyring's one unlock prompt is up, and once it is cancelled goes on with the keyboard: Return on
# its first steps, the walkthrough excerpt played to its end and the onboarding back without a
# click, "Start Full Tour" showing its first card, then the Chat History sheet and Settings → AI,
# each stage a PNG of the screen beside the other screenshots, with no other unlock prompt.
# Among the fixtures is an image whose words only text recognition reads; a URL clip of a page the
# test serves on a loopback port, sent to the clip endpoint with the browser session, becomes an
# item of the timeline with its AI title and summary, and no start fetches the page again.
# Beside them another new user, in a home where chromium is installed but never ran, sets the
# Chromium clipper up with Settings' Chrome tile, saves a page from chromium through it and opens
# the clip on its Original tab and in Quick Look, each stage a PNG of the screen.
# CTest runs it through scripts/test-env, which gives it its own HOME and XDG folders. Without
# Xvfb, dbus-run-session, gnome-keyring, xwd, python3, curl, node, chromium or the browser suite's
# node packages it is skipped (exit 77) with the reason, except when CI is set, where it fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
desktop_test_name="desktop system test"
# shellcheck source=desktop-session.sh
. "$here/desktop-session.sh"

if [ "${1:-}" != "--inside-session" ]; then
  desktop_session_require xwd dbus-monitor dbus-send dbus-update-activation-environment pgrep
  command -v node >/dev/null 2>&1 || cannot_run "node is not installed (scripts/install-deps installs it)"
  command -v chromium >/dev/null 2>&1 || cannot_run "chromium is not installed (scripts/install-deps installs it)"
  [ -f "${QUORVEL_BROWSER_NODE_MODULES:-}/playwright-core/package.json" ] ||
    cannot_run "playwright-core is not installed in the build folder (the build runs npm ci)"
fi
desktop_session_enter "$@"

# The program's output and the service's request log stay beside the screenshots for review.
desktop_session_on_cleanup() {
  if [ -n "${QUORVEL_SYSTEM_SCREENSHOTS:-}" ]; then
    mkdir -p "$QUORVEL_SYSTEM_SCREENSHOTS"
    for log in program.log requests.log browser.log first-hour.log chrome-tile.log; do
      [ -f "$work/$log" ] && cp "$work/$log" "$QUORVEL_SYSTEM_SCREENSHOTS/desktop-$log"
    done
  fi
}
desktop_session_start

keys() { python3 "$here/desktop_keys.py" "$@"; }

# For a subshell of a new user: folders of its own below $1 (home, data, configuration, cache and a
# runtime folder, so that its program is no second start of another) and a screen of its own (another
# Xvfb of the same size), which it is left on. The subshell's own processes, $xvfb, $pid and $fake,
# are ended however it ends (the test's cleanup ends it with SIGTERM).
new_user_session() {
  local root=$1
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache"
  mkdir -m 0700 "$root/run"
  pid= fake=
  Xvfb -displayfd 3 -screen 0 1152x720x24 -nolisten tcp 3>"$root/display" 2>"$root/xvfb.log" &
  xvfb=$!
  trap 'kill $xvfb $pid $fake 2>/dev/null' EXIT
  trap 'exit 1' TERM
  wait_for 20 test -s "$root/display" || fail "the Xvfb of $2 did not start: $(cat "$root/xvfb.log")"
  export DISPLAY=":$(head -n1 "$root/display")"
}

# For a subshell of a new user: a session bus of its own with a Secret Service of its own, whose
# login keyring holds an OpenRouter key (stored with the program's own store) and is then locked, as
# after a login that did not unlock it. Its unlock prompts show on the user's screen (the keyring's
# prompter, which the bus starts); every one of them is a Prompt call on that bus, which
# $root/prompts.log records. $bus, $monitor and the keyring's daemon end with the subshell.
locked_keyring_session() {
  local root=$1
  monitor= bus=
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$root/bus.address" 4>"$root/bus.pid" ||
    fail "the locked keyring's session bus did not start"
  bus=$(head -n1 "$root/bus.pid")
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/bus.address")
  trap 'kill $xvfb $pid $fake $monitor ${prompter:-} ${GNOME_KEYRING_PID:-} $bus 2>/dev/null' EXIT
  # The prompter draws on this user's screen, without the accessibility bus.
  dbus-update-activation-environment DISPLAY NO_AT_BRIDGE=1 || fail "the session bus took no DISPLAY"
  mkdir -p "$root/keyring-data"
  eval "$(printf '%s' "throwaway-$RANDOM$RANDOM" |
    XDG_DATA_HOME="$root/keyring-data" gnome-keyring-daemon --unlock --components=secrets)" ||
    fail "the locked keyring's daemon did not start"
  eval "$(XDG_DATA_HOME="$root/keyring-data" gnome-keyring-daemon --start --components=secrets)" ||
    fail "the locked keyring's daemon did not start its secrets"
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    "$QUORVEL_DESKTOP_SETUP" --key "sk-or-earlier-installation" || fail "the earlier installation's key was not stored"
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ||
    fail "the login keyring was not locked"
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'" \
    >"$root/prompts.log" 2>&1 &
  monitor=$!
  # The monitor's own name on the bus: it listens from here.
  wait_for 10 grep -q NameAcquired "$root/prompts.log" || fail "the prompt monitor did not start"
}
unlock_prompts() { grep -c 'member=Prompt$' "$1/prompts.log"; }

# ---- A new user's first start: the locked keyring, the onboarding and the tour --------------------
# On a screen of its own while the rest of the test runs, in folders of its own (nothing set up, the
# onboarding not done) and a locked keyring of its own that holds a key, its online service a closed
# port so the demo's items ask the fake one nothing: the start asks once to unlock the keyring, and
# the onboarding opens and paints while that prompt is up (which holds the keyboard and the
# pointer, as the keyring's prompts do); once it is cancelled, Return on the first two steps goes
# forward, the walkthrough excerpt plays its cards and hands back to the onboarding without a click,
# and "Start Full Tour" shows the tour's first card; no step asks to unlock again. Each step is read
# from the program's log, the windows from the X server; the screen is shot at each stage. Run in a
# subshell: it ends its own program.
first_hour() {
  local root="$work/first-hour" log="$work/first-hour.log" onboarding="Welcome to tessaro"
  local prompt="Unlock Login Keyring" prompter=
  new_user_session "$root" "the first start"
  locked_keyring_session "$root"
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    XDG_RUNTIME_DIR="$root/run" QUORVEL_OPENROUTER_BASE_URL="http://127.0.0.1:9" "$QUORVEL_PROGRAM" >"$log" 2>&1 &
  pid=$!
  logged() { grep -qF -- "$1" "$log"; }
  await() {
    wait_for "$2" logged "$1" || fail "$3 (no \"$1\" in its log within $2 s): $(tail -n 20 "$log")"
  }
  shoot() { keys --screenshot "$screenshots/desktop-$1.png" || fail "no screenshot of $1"; }
  # The keyring's prompter this user's bus started (it runs on its own, as the bus leaves it).
  prompter_up() {
    local candidate
    for candidate in $(pgrep -x gcr-prompter); do
      if tr '\0' '\n' <"/proc/$candidate/environ" 2>/dev/null |
        grep -qxF "DBUS_STARTER_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
        prompter=$candidate
        keys --wait "$prompter" 1 "$prompt" 2>/dev/null
        return
      fi
    done
    return 1
  }

  wait_for 60 prompter_up || fail "the locked keyring showed no unlock prompt: $(tail -n 20 "$log")"
  keys --painted "$pid" 60 "$onboarding" ||
    fail "the onboarding window was not painted while the keyring's prompt was up: $(tail -n 20 "$log")"
  prompter_up || fail "the keyring's prompt went before the onboarding window was painted"
  await "Onboarding step welcome" 10 "the onboarding did not open on its welcome step"
  shoot locked-keyring-prompt
  keys "$prompter" 10 Escape "$prompt" || fail "Escape reached no keyring prompt"
  wait_for 10 sh -c "! kill -0 $prompter 2>/dev/null || ! python3 '$here/desktop_keys.py' --wait $prompter 0 '$prompt' 2>/dev/null" ||
    fail "Escape did not cancel the keyring's prompt"
  shoot onboarding-welcome
  keys "$pid" 10 Return "$onboarding" || fail "Return reached no onboarding window"
  await "Onboarding step demo" 10 "Return on the welcome step did not go forward"
  await "Onboarding demo step switch result" 60 "the demo set was not installed"
  shoot onboarding-demo
  keys "$pid" 10 Return "$onboarding" || fail "Return reached no onboarding window"
  await "Onboarding step walkthrough" 10 "Return on the demo step did not go forward"
  await "Walkthrough card sources shown (excerpt)" 10 "the walkthrough excerpt showed no first card"
  shoot tour-excerpt
  await "Walkthrough excerpt finished" 40 "the walkthrough excerpt did not end by itself"
  await "Onboarding step settings" 20 "the onboarding did not come back at its settings step"
  keys --wait "$pid" 20 "$onboarding" || fail "the onboarding window did not come back after the excerpt"
  ! logged "Onboarding walkthrough cut short" || fail "the excerpt was cut short, not played: $(grep Walkthrough "$log")"
  local shown
  shown=$(sed -n 's/.*Walkthrough card \([A-Za-z]*\) shown (excerpt).*/\1/p' "$log" | tr '\n' ' ')
  [ "$shown" = "sources searchField chatWithAll sidebarSummary sidebarChat statusOpenRouter " ] ||
    fail "the excerpt did not show its six cards: [$shown] $(grep Walkthrough "$log")"
  shoot onboarding-after-excerpt
  # On through the settings and the sources to the last step, whose "Start Full Tour" is the
  # control after Next.
  keys "$pid" 10 Return "$onboarding" || fail "Return reached no onboarding window"
  await "Onboarding step sources" 20 "Return on the settings step did not go forward"
  keys "$pid" 10 Return "$onboarding" || fail "Return reached no onboarding window"
  await "Onboarding step completion" 10 "Return on the sources step did not go forward"
  shoot onboarding-completion
  keys "$pid" 10 Tab "$onboarding" || fail "Tab reached no onboarding window"
  keys "$pid" 10 space "$onboarding" || fail "Space reached no onboarding window"
  await "Onboarding completion action=start_full_tour" 10 "Start Full Tour was not pressed"
  await "Walkthrough card chatWithKnowledgeBase shown (tour)" 10 "Start Full Tour showed no first card"
  shoot tour-first-card
  # Return and Right go on through the tour's cards as the onboarding's Return goes on.
  keys "$pid" 10 Return tessaro || fail "Return reached no main window"
  await "Walkthrough card sources shown (tour)" 10 "Return on the tour's first card did not go on"
  keys "$pid" 10 Right tessaro || fail "Right reached no main window"
  await "Walkthrough card titles shown (tour)" 10 "Right on the tour's second card did not go on"
  # The tour's chat step left the sidebar on its Chat tab: Escape ends the tour, and the pane's
  # History button (at the right of its header) opens the Chat History sheet.
  keys "$pid" 10 Escape tessaro || fail "Escape reached no main window"
  await "Walkthrough tour ended" 10 "Escape did not end the tour"
  keys --click "$pid" 10 tessaro -24 170 || fail "the click reached no main window"
  keys --wait "$pid" 10 "Chat History" || fail "the History button opened no Chat History sheet"
  shoot chat-history
  keys "$pid" 10 Escape "Chat History" || fail "Escape reached no Chat History sheet"
  # Settings opens on its first pane, the list of panes with the focus; AI is two rows down.
  keys "$pid" 10 Control_L+comma tessaro || fail "Ctrl+, reached no main window"
  keys --wait "$pid" 10 Settings || fail "Ctrl+, opened no Settings window"
  keys "$pid" 10 Down Settings || fail "Down reached no Settings window"
  keys "$pid" 10 Down Settings || fail "Down reached no Settings window"
  shoot settings-ai
  # The start, the onboarding's key field, its Next and the AI pane all had the key from the one
  # read: the keyring was asked to unlock once.
  local prompts
  prompts=$(unlock_prompts "$root")
  [ "$prompts" = 1 ] || fail "the locked keyring was asked to unlock $prompts times, not once"
  kill -TERM "$pid"
  wait_for 10 sh -c "! kill -0 $pid 2>/dev/null" || fail "the first start did not end within 10 s of SIGTERM"
}
screenshots="${QUORVEL_SYSTEM_SCREENSHOTS:-$work}"
mkdir -p "$screenshots"
(first_hour) &
first_hour_pid=$!
pids+=("$first_hour_pid")

# The fixture documents of the folder source, one of them with a word no other holds.
fixtures="$work/Field notes"
mkdir -p "$fixtures"
printf 'Observations from the river walk.\nA kingfisher sat on the willow branch.\n' >"$fixtures/river.txt"
printf '# Garden log\n\nThe tomatoes ripened early this year; the basil did not.\n' >"$fixtures/garden.md"
printf '<!doctype html><html><head><title>Recipe</title></head><body><h1>Bread</h1><p>Flour, water, salt and patience.</p></body></html>\n' \
  >"$fixtures/bread.html"
python3 - "$fixtures/lecture.pdf" <<'PDF'
import sys
content = b"BT /F1 18 Tf 20 70 Td (Lecture on glaciers and moraines) Tj ET"
objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
           b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
           b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
pdf, offsets = b"%PDF-1.4\n", []
for index, body in enumerate(objects):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % (index + 1) + body + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(pdf)
PDF
# The image with words: only text recognition finds "lantern" in it.
"$QUORVEL_DESKTOP_SETUP" --draw-image "$fixtures/harbour.png" "Harbour lantern inventory" "copper kettle" ||
  fail "the image with words was not drawn"
fixture_count=5

# The page a URL clip fetches, served on a loopback port of its own choosing. The clip endpoint
# refuses this machine's addresses, so the first start names "clip.test" for its clipper alone
# (the automation hook): the host resolves as a public site would and its connections reach this
# server; every other host is still resolved and checked.
clip_pages="$work/clip-pages"
mkdir -p "$clip_pages"
cat >"$clip_pages/tide-pools.html" <<'HTML'
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Tide pools at low water</title></head>
<body>
<article>
<h1>Tide pools at low water</h1>
<p>At the spring low tide the rock shelf below the cliffs drains into a chain of tide pools. Each
pool keeps its own small world: anemones folded shut against the sun, periwinkles grazing the
green film on the stones, and a blenny that darts under the weed whenever a shadow crosses it.</p>
<p>The best pools sit furthest from the shore, where the water is renewed twice a day and stays
cool. Walk there on the dry ridges, turn no stone without putting it back the way it lay, and
leave before the flood tide starts to climb the channels again.</p>
</article>
</body>
</html>
HTML
# The page the new user saves from chromium (chrome_tile): an article with a heading, emphasis, a
# link and a list, beside a menu and a footer that are not the article.
cat >"$clip_pages/watching-birds.html" <<'HTML'
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>How to watch without disturbing</title></head>
<body>
<nav class="menu"><a href="/">Home</a> <a href="/walks">Walks</a></nav>
<article>
<h1>How to watch without disturbing</h1>
<p>A heron at the edge of the marsh will stand for an hour if nothing alarms it, and a watcher who
keeps still sees far more than one who walks the bank. <strong>Distance is the whole courtesy.</strong>
Stay where the bird can see you arrive, move slowly, and stop as soon as it lifts its head.</p>
<h2>Where to stand</h2>
<p>The <a href="https://example.org/hides">hides along the reed bed</a> were built for exactly this:
from inside them the herons, rails and warblers go on with their day. Out in the open, keep the sun
behind you and the wind in your face, so that neither your shadow nor your scent reaches them.</p>
<ul>
<li>Arrive before dawn, when the birds are feeding.</li>
<li>Leave the dog at home.</li>
<li>Never walk towards a nest.</li>
</ul>
<p>Patience pays twice: the birds stay, and the second hour shows behaviour the first never did,
the careful hunting, the quarrels over a perch, the young ones learning where the fish are.</p>
</article>
<footer class="footer">Copyright the marsh society</footer>
</body>
</html>
HTML
python3 -u -m http.server --bind 127.0.0.1 --directory "$clip_pages" 0 >"$work/clip-pages.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q 'port [0-9]' "$work/clip-pages.log" ||
  fail "the clip page server did not start: $(cat "$work/clip-pages.log")"
clip_pages_port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/clip-pages.log" | head -n1)
export QUORVEL_UI_AUTOMATION_CLIP_HOST="clip.test=127.0.0.1:$clip_pages_port"
clip_url="http://clip.test/tide-pools.html"

# ---- A new user's Chrome tile: chromium installed, never started --------------------------------------
# On a screen of its own, in folders of its own where chromium never ran (no folder of chromium's in
# the new home; the program and its desktop entry are the system's), the onboarding marked done and
# the log at its full level, its online service a fake of its own (the main program's request counts
# stay its own): Settings' Chrome tile, clicked, finds chromium and, confirmed with Return, writes the
# connector's manifest into the folder chromium will make, made closed to others, and the
# instructions panel names chromium. Chromium then starts on that home's default profile with the
# extension the tile staged and saves a page through it; the clip, written as Markdown, becomes an
# item, which a link handed over by a second start opens on its Original tab, and Space then shows
# in Quick Look. The panel, the Original tab and Quick Look are each a PNG of the screen. Run in a
# subshell: it ends its own programs.
chrome_tile() {
  local root="$work/chrome-tile" log="$work/chrome-tile.log" page="watching-birds.html"
  local title="How to watch without disturbing" panel="Load the Chrome Extension"
  new_user_session "$root" "the Chrome tile's user"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    XDG_RUNTIME_DIR="$root/run"
  mkfifo "$root/fake-input"
  "$QUORVEL_FAKE_OPENROUTER" <"$root/fake-input" >"$root/requests.log" 2>"$root/fake.log" &
  fake=$!
  exec 8>"$root/fake-input"
  wait_for 20 grep -q '^port ' "$root/requests.log" || fail "the Chrome tile's fake service did not start"
  export QUORVEL_OPENROUTER_BASE_URL="http://127.0.0.1:$(sed -n 's/^port //p' "$root/requests.log")"
  # The clipper of the main program's own pages is not this user's.
  unset QUORVEL_UI_AUTOMATION_CLIP_HOST
  "$QUORVEL_DESKTOP_SETUP" --onboarded || fail "the new user's settings were not written"
  command -v chromium >/dev/null && [ ! -e "$root/config/chromium" ] || fail "chromium is not installed and new here"

  QUORVEL_UI_AUTOMATION=1 QUORVEL_UI_AUTOMATION_LOG_PATH="$root/automation.jsonl" \
    QUORVEL_UI_AUTOMATION_REPORT_DIR="$root/report" "$QUORVEL_PROGRAM" >"$log" 2>&1 &
  pid=$!
  shoot() { keys --screenshot "$screenshots/desktop-$1.png" || fail "no screenshot of $1"; }
  keys --wait "$pid" 60 tessaro || fail "the new user's program showed no main window: $(tail -n 20 "$log")"
  # The window report, asked for anew; what it says is checked by report_says, a Python expression
  # over the report as `r`.
  report_now() {
    rm -f "$root/report/window-report.json"
    kill -USR1 "$pid"
    wait_for 10 test -s "$root/report/window-report.json"
  }
  report_says() {
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
      "$root/report/window-report.json" "$1"
  }
  # A library with no sources yet shows the source tiles, whole and apart, at the default window,
  # once its timeline has been read.
  launcher_shown() { report_now && report_says 'r["sourceLauncher"]["shown"]'; }
  wait_for 30 launcher_shown || fail "the new user's empty library shows no source tiles: $(tail -n 20 "$log")"
  report_says 'r["sourceLauncher"]["shown"] and not r["sourceLauncher"]["tilesOverlap"] and not r["sourceLauncher"]["tilesCut"]' ||
    fail "the empty state's source tiles are not shown whole and apart: $(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["sourceLauncher"])' "$root/report/window-report.json")"
  # Settings opens on Sources, whose Chrome tile is the sixth of the Add Sources row.
  keys "$pid" 10 Control_L+comma tessaro || fail "Ctrl+, reached no main window"
  keys --wait "$pid" 10 Settings || fail "Ctrl+, opened no Settings window"
  keys --click "$pid" 10 Settings 771 283 || fail "the click reached no Settings window"
  # The connector confirmation, above Settings, with the main window's title; Return installs.
  keys --top "$pid" 30 Return tessaro ||
    fail "the click at the Chrome tile's place (771, 283 in Settings) showed no confirmation: $(tail -n 20 "$log")"
  keys --wait "$pid" 30 "$panel" || fail "no instructions panel after the confirmation: $(grep -a Chrome "$log" | tail -n 20)"
  shoot chrome-tile-panel
  grep -qaF 'ChromeExtensionInstallFlow: Showing the instructions (browsersFound=1 connectorSetUpFor=["Chromium"] connectorNotSetUpFor=[])' "$log" ||
    fail "the panel does not say the connector is set up for Chromium alone: $(grep -a 'Chrome' "$log" | tail -n 20)"
  local manifest="$root/config/chromium/NativeMessagingHosts/com.tarvin.quorvel.clipper.json"
  [ -f "$manifest" ] || fail "the Chrome tile wrote no manifest into $manifest"
  python3 - "$manifest" "$QUORVEL_PROGRAM" <<'MANIFEST' || fail "the manifest or its folders are not as chromium needs them"
import json, os, stat, sys
manifest, program = sys.argv[1], sys.argv[2]
written = json.load(open(manifest))
receiver = os.path.normpath(os.path.join(os.path.dirname(program), "../libexec/quorvel/QuorvelClipperHost"))
assert written["path"] == receiver and os.access(receiver, os.X_OK), written
assert written["type"] == "stdio" and len(written["allowed_origins"]) == 1, written
for folder in (os.path.dirname(manifest), os.path.dirname(os.path.dirname(manifest))):
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700, (folder, oct(os.stat(folder).st_mode))
MANIFEST
  # Done is the panel's last control; Settings goes with Ctrl+W.
  keys "$pid" 10 Shift_L+Tab "$panel" && keys "$pid" 10 space "$panel" || fail "the keys reached no panel"
  keys "$pid" 10 Control_L+w Settings || fail "Ctrl+W reached no Settings window"

  QUORVEL_CHROMIUM=$(command -v chromium) QUORVEL_DESKTOP_EXTENSION="$root/data/tessaro/ChromeExtension" \
    QUORVEL_DESKTOP_PROFILE="$root/config/chromium" QUORVEL_DESKTOP_CLIP_PAGE="http://127.0.0.1:$clip_pages_port/$page" \
    node --test "$here/desktop-extension-clip.mjs" >"$root/browser.log" 2>&1 ||
    fail "chromium did not save the page through the extension: $(cat "$root/browser.log")"
  # The clip's item, as the program's database holds it: its stable UUID.
  local item
  item=$(python3 - "$root/data" "$title" <<'ITEM'
import glob, sqlite3, sys, time
data, title = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    for path in glob.glob(f"{data}/*/*.db"):
        try:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                row = db.execute("SELECT i.stable_uuid, i.content FROM items i JOIN sources s ON s.id = i.source_id "
                                 "WHERE s.type = 'chrome' AND i.deleted = 0 AND i.title = ?", (title,)).fetchone()
        except sqlite3.Error:
            row = None
        # Written by the clipper as Markdown: a heading of the page's is a Markdown heading.
        if row and "\n## Where to stand\n" in row[1]:
            print(row[0])
            sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
ITEM
  ) || fail "the clip became no item holding its Markdown: $(tail -n 20 "$log")"
  "$QUORVEL_PROGRAM" "tessaro://item/$item?tab=original" >>"$root/second-start.log" 2>&1 ||
    fail "a second start did not hand the item's link over: $(cat "$root/second-start.log")"
  # The window report says when the sidebar shows the Original tab; it leaves the tab shown.
  shown() {
    rm -f "$root/report/window-report.json"
    kill -USR1 "$pid"
    wait_for 10 test -s "$root/report/window-report.json" &&
      python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["sidebar"]["tabAfterGrabs"] != "Original")' \
        "$root/report/window-report.json"
  }
  wait_for 30 shown || fail "the link did not open the clip on its Original tab: $(tail -n 20 "$log")"
  shoot clip-original
  # Space is Quick Look's key in the timeline, so the clip's row takes the focus first (the
  # Original tab's text, which the link left in focus, scrolls on Space).
  keys --click "$pid" 10 tessaro 178 221 && keys "$pid" 10 space tessaro || fail "Space reached no main window"
  keys --wait "$pid" 10 "Quick Look" || fail "Space opened no Quick Look window: $(tail -n 20 "$log")"
  shoot quick-look
  # Quick Look, like every window, opens within the screen's available area.
  report_now || fail "no window report with Quick Look open"
  report_says 'r["allWindowsWithinAvailableArea"] and any(w.get("title") == "Quick Look" and w["withinAvailableArea"] for w in r["windows"])' ||
    fail "a window lies outside the screen's available area: $(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["windows"])' "$root/report/window-report.json")"
  kill -TERM "$pid"
  wait_for 10 sh -c "! kill -0 $pid 2>/dev/null" || fail "the new user's program did not end within 10 s of SIGTERM"
}
(chrome_tile) &
chrome_tile_pid=$!
pids+=("$chrome_tile_pid")

driver() { python3 "$here/desktop_driver.py" "$origin" "$web_password" "$work/cookies" "$@"; }
work_requests() { grep -cE '^POST /api/v1/(chat/completions|embeddings) ' "$work/requests.log"; }

# The first start adds the folder as a user would, through the Sources pane's add-folder flow.
QUORVEL_UI_AUTOMATION=1 QUORVEL_UI_AUTOMATION_LOG_PATH="$work/automation.jsonl" \
  QUORVEL_UI_AUTOMATION_ADD_FOLDER="$fixtures" QUORVEL_UI_AUTOMATION_REPORT_DIR="$work/window-first" start_program
driver login || exit 1
[ "$(curl -s -o /dev/null -w '%{http_code}' "$origin/api/items")" = 401 ] || fail "the items answered without a login"
driver wait-processed "$fixture_count" 180 "$work/requests.log" || exit 1
driver check-pages kingfisher || exit 1
QUORVEL_CHROMIUM=$(command -v chromium) QUORVEL_DESKTOP_ORIGIN="$origin" QUORVEL_DESKTOP_PASSWORD="$web_password" \
  QUORVEL_BROWSER_SCREENSHOTS="$screenshots" node --test "$here/desktop-pages.mjs" >"$work/browser.log" 2>&1 ||
  fail "the browser pages failed: $(cat "$work/browser.log")"
# A URL clip sent as a browser's clipper sends it, followed until its item is processed; the search
# finds the image's word in the recognised text.
driver clip "$clip_url" periwinkles 120 "$work/requests.log" >"$work/clip-item" || exit 1
clip_item=$(cat "$work/clip-item")
QUORVEL_CHROMIUM=$(command -v chromium) QUORVEL_DESKTOP_ORIGIN="$origin" QUORVEL_DESKTOP_PASSWORD="$web_password" \
  QUORVEL_DESKTOP_CLIP_ITEM="$clip_item" QUORVEL_DESKTOP_CLIP_URL="$clip_url" QUORVEL_BROWSER_SCREENSHOTS="$screenshots" \
  node --test "$here/desktop-clip-pages.mjs" >"$work/browser-clip.log" 2>&1 ||
  fail "the browser pages of the clip failed: $(cat "$work/browser-clip.log")"
driver find-word lantern harbour.png || exit 1

first_items=$(driver uuids) || exit 1

# The desktop window itself, checked from inside the program: on SIGUSR1 it grabs its main window
# on the sidebar's Summary and Chat tabs and reports what its widgets show by their object names,
# the report written last; the grabs go beside the screenshots and the driver checks the report.
window_report() {
  local folder=$1 name=$2
  kill -USR1 "$program_pid"
  wait_for 30 test -s "$folder/window-report.json" ||
    fail "the program wrote no window report into $folder: $(tail -n 30 "$work/program.log")"
  cp "$folder/window-report.json" "$screenshots/desktop-$name-window-report.json"
  for tab in summary chat; do
    cp "$folder/main-window-$tab.png" "$screenshots/desktop-$name-$tab.png" ||
      fail "the program grabbed no main window on its $tab tab"
  done
  # 80 % of the 1152 x 720 screen, at least 600 high.
  driver check-window "$folder/window-report.json" "$fixture_count" 922x600 || exit 1
}
window_report "$work/window-first" first-start
xwd -root -silent -display "$DISPLAY" -out "$screenshots/desktop-first-start.xwd" || fail "xwd took no screenshot"

# Today's digest, asked for over the browser interface, cites the folder's items with numbered
# links to them; the chat question asked in chromium (desktop-pages.mjs), whose cited answer opens
# its item there, had its answer streamed by the service.
driver check-digest "$work/requests.log" || exit 1
grep -q '^POST /api/v1/chat/completions chatAnswer streamed$' "$work/requests.log" ||
  fail "the chat question's answer was not asked for as a stream: $(grep chat/completions "$work/requests.log" | tail -n 5)"
stop_program
requests_before=$(work_requests)

# The second start, without the add-folder hook: the same items, and nothing sent again for them.
QUORVEL_UI_AUTOMATION=1 QUORVEL_UI_AUTOMATION_LOG_PATH="$work/automation-second.jsonl" \
  QUORVEL_UI_AUTOMATION_REPORT_DIR="$work/window-second" start_program
second_items=$(driver uuids) || exit 1
[ "$first_items" = "$second_items" ] || fail "the second start shows other items: [$first_items] then [$second_items]"
driver check-pages kingfisher || exit 1
driver check-clip "$clip_item" periwinkles || exit 1
# The pipeline past its start-up delay and idle: stopped before it, the program would have had no
# chance to send anything again, and the count below would prove nothing.
wait_for 60 grep -q '"kind":"pipelineGate".*"reason":"Idle"' "$work/automation-second.jsonl" ||
  fail "the second start's pipeline did not become idle: $(grep pipelineGate "$work/automation-second.jsonl" | tail -n 3)"
window_report "$work/window-second" second-start
xwd -root -silent -display "$DISPLAY" -out "$screenshots/desktop-second-start.xwd" || fail "xwd took no screenshot"
stop_program
requests_after=$(work_requests)
[ "$requests_after" = "$requests_before" ] ||
  fail "the second start sent $((requests_after - requests_before)) chat or embedding requests: $(tail -n 5 "$work/requests.log")"
clip_fetches=$(grep -c '"GET /tide-pools.html ' "$work/clip-pages.log")
[ "$clip_fetches" = 1 ] || fail "the clipped page was fetched $clip_fetches times, not once: $(cat "$work/clip-pages.log")"

wait "$first_hour_pid" || fail "the first start of a new user failed (above)"
wait "$chrome_tile_pid" || fail "the new user's Chrome tile failed (above)"

echo "desktop system test passed: $(printf '%s\n' "$first_items" | grep -c .) items, $requests_before chat and embedding requests, screenshots in $screenshots"
