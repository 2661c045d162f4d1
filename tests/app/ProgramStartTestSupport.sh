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
