#!/usr/bin/env bash
# The built program started twice in one private runtime folder (scripts/test-env gives every test
# its own): the second start, given "tessaro://review", hands it to the first and exits 0. Then a
# first instance is killed, and the socket it leaves is replaced by the next start, which a later
# start reaches again.
#
#   SecondStartTest.sh <path to Quorvel>
set -u
program=$1
socket=$XDG_RUNTIME_DIR/quorvel/instance.socket
lock=$XDG_RUNTIME_DIR/quorvel/instance.lock
. "$(dirname "$0")/ProgramStartTestSupport.sh"

# Starts a first instance in the background; returns once it holds the instance lock, which it
# takes before it replaces a socket left behind and keeps while it listens.
start_first() {
  local name=$1
  unset QUORVEL_QUIT_AFTER_LAUNCH
  "$program" >"$logs/$name.log" 2>&1 &
  first=$!
  pids+=("$first")
  for _ in $(seq 600); do
    [[ -S $socket ]] && lock_held "$lock" && return 0
    kill -0 "$first" 2>/dev/null || fail "$name ended before it listened"
    sleep 0.1
  done
  fail "$name never listened"
}

# A later start with the link; it must hand it over and exit 0 on its own.
hand_over() {
  local name=$1
  QUORVEL_QUIT_AFTER_LAUNCH=1 timeout 60 "$program" "tessaro://review" >"$logs/$name.log" 2>&1
  local status=$?
  [[ $status -eq 0 ]] || fail "$name exited with $status"
}

start_first first
hand_over second
kill -TERM "$first"
wait "$first"
status=$?
[[ $status -eq 0 ]] || fail "the first instance quit with $status"
grep -q "Another start handed over 1 link(s)" "$logs/first.log" || fail "the first instance never took the link"
grep -q "Another start handed over" "$logs/second.log" && fail "the second start listened itself"

# A killed instance leaves its socket file behind.
start_first killed
kill -KILL "$first"
wait "$first" 2>/dev/null
[[ -S $socket ]] || fail "the killed instance left no socket to replace"
start_first replacing
hand_over after-replacement
kill -TERM "$first"
wait "$first"
status=$?
[[ $status -eq 0 ]] || fail "the replacing instance quit with $status"
grep -q "Another start handed over 1 link(s)" "$logs/replacing.log" || fail "the replacing instance never took the link"

rm -rf "$logs"
