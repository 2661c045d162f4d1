#!/usr/bin/env bash
# The built program started twice on one library (the same HOME and data folder) from two runtime
# folders, so the second start cannot hand over to the first: it says the library is in use by
# another copy and ends with status 1, leaving the first running on a whole library; so does one
# started after the lock file was removed under the first. A copy that takes the library while the
# first is held back from locking it again is left the library, and the first tells that it lost it.
# Once both have quit, a start from the second runtime folder opens the library.
#
#   SecondLibraryCopyTest.sh <path to Quorvel>
set -u
program=$1
. "$(dirname "$0")/ProgramStartTestSupport.sh"
runtime_a=$logs/runtime-a
runtime_b=$logs/runtime-b
mkdir -m 0700 "$runtime_a" "$runtime_b"
lock=${XDG_DATA_HOME:-$HOME/.local/share}/tessaro/sources.db.lock

unset QUORVEL_QUIT_AFTER_LAUNCH
XDG_RUNTIME_DIR=$runtime_a "$program" >"$logs/first.log" 2>&1 &
first=$!
pids+=("$first")
# Running once it holds the library and listens in its own runtime folder.
for _ in $(seq 600); do
  [[ -S $runtime_a/quorvel/instance.socket ]] && lock_held "$lock" && break
  kill -0 "$first" 2>/dev/null || fail "the first copy ended before it held the library"
  sleep 0.1
done
lock_held "$lock" || fail "the first copy never held the library"

QUORVEL_QUIT_AFTER_LAUNCH=1 XDG_RUNTIME_DIR=$runtime_b timeout 60 "$program" >"$logs/second.log" 2>&1
status=$?
[[ $status -eq 1 ]] || fail "the second copy exited with $status"
grep -q "is in use by another copy of tessaro" "$logs/second.log" || fail "the second copy did not say why it ended"
grep -q "Database (write) opened" "$logs/second.log" && fail "the second copy opened the library"
kill -0 "$first" 2>/dev/null || fail "the first copy did not outlive the second"

# The lock file removed while the first runs (a cleaner, a user tidying the folder): the first takes
# it again at once, and a second copy still finds the library in use.
rm -f "$lock"
for _ in $(seq 600); do
  [[ -f $lock ]] && lock_held "$lock" && break
  sleep 0.1
done
lock_held "$lock" || fail "the first copy did not take its removed lock again"
QUORVEL_QUIT_AFTER_LAUNCH=1 XDG_RUNTIME_DIR=$runtime_b timeout 60 "$program" >"$logs/after-removal.log" 2>&1
status=$?
[[ $status -eq 1 ]] || fail "a copy started after the lock's removal exited with $status"
grep -q "is in use by another copy of tessaro" "$logs/after-removal.log" || fail "the copy after the lock's removal did not say why it ended"
kill -0 "$first" 2>/dev/null || fail "the first copy did not outlive the copy after the lock's removal"

# Another copy takes the new lock file before the first could (the first held back here with
# SIGSTOP, as a busy machine may hold it between the removal and its new lock): once the first runs
# again it finds the library taken, says so in its window and goes no further, and the other copy
# keeps the library.
kill -STOP "$first"
# The stop takes hold as each of its threads next runs, after kill returns: the lock goes once all
# have stopped, or the first could still take it again.
for _ in $(seq 600); do
  all_stopped "$first" && break
  sleep 0.01
done
all_stopped "$first" || fail "the first copy did not stop"
rm -f "$lock"
XDG_RUNTIME_DIR=$runtime_b "$program" >"$logs/other.log" 2>&1 &
other=$!
pids+=("$other")
for _ in $(seq 600); do
  [[ -S $runtime_b/quorvel/instance.socket ]] && lock_held "$lock" && break
  kill -0 "$other" 2>/dev/null || fail "the other copy ended before it held the library"
  sleep 0.1
done
lock_held "$lock" || fail "the other copy never held the library"
kill -CONT "$first"
for _ in $(seq 600); do
  grep -q "Another copy of tessaro took the library's lock; this copy quits" "$logs/first.log" && break
  sleep 0.1
done
grep -q "this copy no longer holds it" "$logs/first.log" || fail "the first copy did not notice it lost the library"
grep -q "Another copy of tessaro took the library's lock; this copy quits" "$logs/first.log" ||
  fail "the first copy did not tell that another copy holds the library"
kill -0 "$other" 2>/dev/null || fail "the other copy did not outlive the first's loss"
grep -q "$runtime_b/quorvel/instance.socket" "$lock" || fail "the lock file does not name the other copy"

kill -TERM "$first"
wait "$first"
status=$?
[[ $status -eq 0 ]] || fail "the first copy quit with $status"
kill -TERM "$other"
wait "$other"
status=$?
[[ $status -eq 0 ]] || fail "the other copy quit with $status"

# The library is free again: a start from the other runtime folder takes it.
QUORVEL_QUIT_AFTER_LAUNCH=1 XDG_RUNTIME_DIR=$runtime_b timeout 60 "$program" >"$logs/third.log" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "a start after the first copy quit exited with $status"
rm -rf "$logs"
