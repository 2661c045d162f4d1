#!/usr/bin/env bash
# The desktop program quit again and again at random moments of real work, each time checked for a
# clean end. It runs as the desktop system test does (desktop-session.sh: Xvfb, a private keyring
# in a session bus of its own, the fake online service on 127.0.0.1, the browser interface on with
# a password) on one set of folders for all tries (scripts/test-env's), with a folder of a few
# thousand notes the first start adds through the Sources pane's flow and the pipeline then works
# through, start after start, while files of it change between and during the runs. Each try starts
# the program, opens a chat session's event stream as a browser's chat page does and keeps an answer
# streaming into it, waits a random moment (one try in three closing the stream just before, as a
# reload of the page would) and quits the program, by SIGTERM or by its Quit action (the Quit
# shortcut pressed in its window), in turn. A try passes when the program ends within
# 20 s with status 0 and no sanitizer report or fatal error in its output, nothing under its
# folders (HOME, XDG data and config: the database, the clips, the settings) changes in the
# seconds after its end, and PRAGMA integrity_check on a copy of its database, as the next start
# would open it, says ok. A hang is shown with the threads' stacks (where gdb is installed) and then
# killed.
#
#   tests/system/quit-under-load.sh [tries]       (50 when not given)
#
# The programs come from QUORVEL_PROGRAM, QUORVEL_FAKE_OPENROUTER and QUORVEL_DESKTOP_SETUP, else
# from the build folder QUORVEL_BUILD_DIR (build/ of this checkout). QUORVEL_QUIT_SEED replays a
# run's moments (it is printed), QUORVEL_QUIT_FILES sets the folder's size (3000), and the output of
# each failed try is kept in QUORVEL_QUIT_LOGS (the build folder's Testing/quit-under-load). Not a
# CTest test: it takes many minutes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
desktop_test_name="quit under load"
# shellcheck source=desktop-session.sh
. "$here/desktop-session.sh"

build=${QUORVEL_BUILD_DIR:-$here/../../build}
export QUORVEL_PROGRAM=${QUORVEL_PROGRAM:-$build/src/app/qt/Quorvel}
export QUORVEL_FAKE_OPENROUTER=${QUORVEL_FAKE_OPENROUTER:-$build/tests/support/FakeOpenRouterProgram}
export QUORVEL_DESKTOP_SETUP=${QUORVEL_DESKTOP_SETUP:-$build/tests/system/DesktopSetupProgram}
export QUORVEL_QUIT_LOGS=${QUORVEL_QUIT_LOGS:-$build/Testing/quit-under-load}

if [ "${1:-}" != "--inside-session" ]; then
  tries=${1:-50}
  case "$tries" in
    "" | *[!0-9]*) echo "usage: $0 [tries]" >&2; exit 2 ;;
  esac
  desktop_session_require sha256sum
  # Folders of its own for the program, as every test has (scripts/test-env), once for all tries.
  if [ -z "${QUORVEL_QUIT_OWN_FOLDERS:-}" ]; then
    QUORVEL_QUIT_OWN_FOLDERS=1 exec "$here/../../scripts/test-env" "$0" "$tries"
  fi
fi
desktop_session_enter "$@"
tries=$2
desktop_session_start
seed=${QUORVEL_QUIT_SEED:-$RANDOM}
RANDOM=$seed
files=${QUORVEL_QUIT_FILES:-3000}
echo "quit under load: $tries tries, seed $seed (QUORVEL_QUIT_SEED), $files notes, program $QUORVEL_PROGRAM"

# The folder of notes: paragraphs of words drawn from a small vocabulary, in subfolders.
notes="$work/Notes"
python3 - "$notes" "$files" "$seed" <<'NOTES'
import os, random, sys
folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = ("river willow heron meadow basalt glacier lantern harbour copper kettle orchard barley "
         "ledger pigeon compass tide lichen ember quarry saddle thistle beacon ferry granite moss "
         "kiln bramble anchor marsh falcon").split()
rng = random.Random(seed)
for index in range(count):
    sub = os.path.join(folder, f"shelf-{index % 40:02d}")
    os.makedirs(sub, exist_ok=True)
    paragraphs = ["\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(rng.randint(2, 6)))
                  for _ in range(rng.randint(1, 4))]
    name, ext = f"note-{index:05d}", rng.choice([".txt", ".md"])
    text = (f"# Note {index}\n\n" if ext == ".md" else f"Note {index}\n\n") + "\n\n".join(paragraphs) + "\n"
    with open(os.path.join(sub, name + ext), "w", encoding="utf-8") as out:
        out.write(text)
NOTES

# Twenty notes rewritten and ten added: what the next start's reconcile, or the running program's
# watcher, finds to do, so that the pipeline has work at every try, also once the folder's first
# pass is done.
added=0
change_notes() {
  local index
  for _ in $(seq 20); do
    index=$((RANDOM % files))
    printf 'Revised %s at try %s: the ferry crossed at dawn.\n' "$RANDOM" "$try" \
      >>"$(ls "$notes/shelf-$(printf %02d $((index % 40)))"/note-"$(printf %05d "$index")".* | head -n1)"
  done
  for _ in $(seq 10); do
    added=$((added + 1))
    printf 'Added at try %s: a falcon over the marsh, number %s.\n' "$try" "$added" \
      >"$notes/shelf-$(printf %02d $((added % 40)))/added-$added.txt"
  done
}

program_folders=("$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME")
# Every file and folder under the program's folders with its type, size, modification time and,
# for files, the hash of its bytes.
listing() {
  find "${program_folders[@]}" -printf '%y %s %T@ %p\n' | sort -k4
  find "${program_folders[@]}" -type f -print0 | sort -z | xargs -0 -r sha256sum
}

# The program's database, not the copy of it a backup holds.
database_file() {
  local db
  for db in "$XDG_DATA_HOME/tessaro/sources.db" "$XDG_DATA_HOME/Quorvel/sources.db"; do
    [ -f "$db" ] && { echo "$db"; return; }
  done
}

# Answers of SQLite (python3's) on a file: the first column of each row, on one line.
query() {
  python3 - "$@" <<'QUERY' 2>&1
import sqlite3, sys
try:
    rows = sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchmany(5)
    print(" ".join(str(row[0]).replace("\n", " ") for row in rows))
except sqlite3.Error as error:
    print(f"SQLite: {error}")
QUERY
}

# PRAGMA integrity_check on a copy of the database and its log, as the next start would open them
# (the copy, so that the check's own checkpoint changes nothing of the program's).
integrity() {
  local db
  db=$(database_file)
  [ -n "$db" ] || { echo "no database"; return; }
  rm -rf "$work/check" && mkdir "$work/check"
  cp "$db" "$work/check/sources.db"
  [ -f "$db-wal" ] && cp "$db-wal" "$work/check/sources.db-wal"
  query "$work/check/sources.db" 'PRAGMA integrity_check;'
}

# The threads' stacks of a process that did not end, where gdb is installed.
stacks() {
  command -v gdb >/dev/null 2>&1 || { echo "(gdb is not installed: no stacks)"; return; }
  gdb -p "$1" -batch -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' | head -n 400
}

sanitizer_report() {
  grep -E -m 3 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|^Fatal error: |terminate called|QFATAL|ASSERT failure' "$1"
}

keep_log() {
  mkdir -p "$QUORVEL_QUIT_LOGS"
  cp "$1" "$QUORVEL_QUIT_LOGS/try-$try.log"
}

started=$SECONDS
slowest_ms=0 passed=0 failed=0 hangs=0 integrity_ok=0 unchanged=0 by_term=0 by_action=0
declare -A statuses=()
for ((try = 1; try <= tries; try++)); do
  log="$work/program-$try.log"
  program_log=$log
  method=$([ $(((try + seed) % 2)) = 0 ] && echo sigterm || echo quit-action)
  # Tenths of a second of work before the quit: from at once to six seconds.
  delay=$((RANDOM % 61))
  change_notes
  if [ "$try" = 1 ]; then
    QUORVEL_UI_AUTOMATION=1 QUORVEL_UI_AUTOMATION_LOG_PATH="$work/automation.jsonl" \
      QUORVEL_UI_AUTOMATION_ADD_FOLDER="$notes" start_program
  else
    start_program
  fi
  : >"$work/chat-$try.out"
  python3 "$here/desktop_driver.py" "$origin" "$web_password" "$work/cookies-$try" hold-chat-stream \
    >"$work/chat-$try.out" 2>"$work/chat-$try.err" &
  chat_pid=$!
  wait_for 60 grep -q streaming "$work/chat-$try.out" ||
    fail "try $try: the chat stream did not open: $(cat "$work/chat-$try.err") $(tail -n 20 "$log")"
  half=$(printf '%d.%02d' $((delay / 20)) $((delay % 20 * 5)))
  sleep "$half"
  change_notes
  sleep "$half"
  # One try in three the chat page goes first, as a reload would, and the quit comes within the
  # grace its session's answer is given for a client to come back.
  left=
  if [ $((RANDOM % 3)) = 0 ]; then
    kill "$chat_pid" 2>/dev/null
    left=$((RANDOM % 10))
    sleep "0.$left"
    left=", the chat stream left 0.$left s before"
  fi
  quit_at=$(date +%s%N)
  if [ "$method" = sigterm ]; then
    kill -TERM "$program_pid"
    by_term=$((by_term + 1))
  else
    python3 "$here/desktop_keys.py" "$program_pid" 20 Control_L+q >>"$log" 2>&1
    by_action=$((by_action + 1))
  fi
  problems=()
  if ! wait_for 20 sh -c "! kill -0 $program_pid 2>/dev/null" && kill -0 "$program_pid" 2>/dev/null; then
    hangs=$((hangs + 1))
    problems+=("hang: still running 20 s after the quit")
    stacks "$program_pid" >"$work/stacks-$try.txt"
    mkdir -p "$QUORVEL_QUIT_LOGS" && cp "$work/stacks-$try.txt" "$QUORVEL_QUIT_LOGS/"
    kill -KILL "$program_pid"
  fi
  wait "$program_pid"
  status=$?
  ended_ms=$((($(date +%s%N) - quit_at) / 1000000))
  ended_in=$(printf '%d.%03d' $((ended_ms / 1000)) $((ended_ms % 1000)))
  [ $ended_ms -gt $slowest_ms ] && slowest_ms=$ended_ms
  before=$(listing)
  statuses[$status]=$((${statuses[$status]:-0} + 1))
  [ $status = 0 ] || problems+=("status $status")
  if report=$(sanitizer_report "$log"); then problems+=("output: $report"); fi
  kill "$chat_pid" 2>/dev/null
  wait "$chat_pid" 2>/dev/null
  # The wait that shows writes after the end: a thread, timer or child process still at work.
  sleep 3
  after=$(listing)
  if [ "$before" = "$after" ]; then
    unchanged=$((unchanged + 1))
  else
    problems+=("changed after the end: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 6 | tr '\n' ';')")
  fi
  check=$(integrity)
  if [ "$check" = ok ]; then integrity_ok=$((integrity_ok + 1)); else problems+=("integrity: $check"); fi
  items=$(query "$work/check/sources.db" 'SELECT count(*) FROM items;')
  summaries=$(query "$work/check/sources.db" 'SELECT count(*) FROM item_summaries;')
  requests=$(grep -cE '^POST /api/v1/(chat/completions|embeddings) ' "$work/requests.log")
  if [ ${#problems[@]} = 0 ]; then
    passed=$((passed + 1))
    echo "try $try/$tries: $method after $((delay / 10)).$((delay % 10)) s$left: ended in ${ended_in} s, status 0, integrity ok, nothing changed after the end ($items items, $summaries summaries, $requests service requests so far)"
  else
    failed=$((failed + 1))
    keep_log "$log"
    echo "try $try/$tries: $method after $((delay / 10)).$((delay % 10)) s$left: FAILED: $(printf '%s; ' "${problems[@]}")"
  fi
done

status_summary=$(for s in "${!statuses[@]}"; do printf '%s×%s ' "${statuses[$s]}" "$s"; done)
echo "quit under load: $tries tries ($by_term by SIGTERM, $by_action by the Quit action) in $((SECONDS - started)) s: $passed passed, $failed failed; exit statuses ${status_summary% }(count×status); integrity ok $integrity_ok/$tries; unchanged after the end $unchanged/$tries; hangs $hangs; slowest end $(printf '%d.%03d' $((slowest_ms / 1000)) $((slowest_ms % 1000))) s after the quit; seed $seed"
[ "$failed" = 0 ]
