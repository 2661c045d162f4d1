# What the tests that start the built program share; sourced, not run. It makes the folder of the
# starts' logs ($logs) and keeps the processes started in the background ($pids), which fail ends.

logs=$(mktemp -d "${TMPDIR:-/tmp}/program-start.XXXXXX") || exit 1
pids=()

# Says what failed with every start's output, ends what is still running and exits 1.
fail() {
  echo "FAILED: $*" >&2
  for log in "$logs"/*.log; do
    echo "---- $log" >&2
    cat "$log" >&2
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  exit 1
}

# Whether some process holds a lock on the file, read from /proc/locks by its device and inode. A
# probe that takes the lock itself (flock -n) would hold it for a moment and could be what makes the
# program under test find its lock taken.
lock_held() {
  local ids major minor inode
  ids=$(stat -c '%Hd %Ld %i' "$1" 2>/dev/null) || return 1
  read -r major minor inode <<<"$ids"
  grep -qE "^[0-9]+: +FLOCK +ADVISORY +WRITE +[0-9]+ +$(printf '%02x:%02x' "$major" "$minor"):$inode " /proc/locks
}

# Whether every thread of the process is stopped (state T), as SIGSTOP leaves it.
all_stopped() {
  local stat state
  for stat in /proc/"$1"/task/*/stat; do
    state=$(sed 's/.*) //' "$stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [[ $state == T ]] || return 1
  done
}
