# The set-up the scripts that run the desktop program as a user runs it share (sourced by
# run-desktop-system-test.sh and quit-under-load.sh): a session bus of its own with a private
# Secret Service (gnome-keyring, unlocked with a throwaway password, its keyring files in the work
# folder and not among the program's), a display of Xvfb's, the fake online service on 127.0.0.1,
# and the program's settings, key and web password written with its own stores
# (DesktopSetupProgram) for the browser interface on with a password on a free loopback port below
# the kernel's ephemeral range.
#
# The sourcing script names itself in desktop_test_name, checks its tools with
# desktop_session_require, enters the session with desktop_session_enter "$@" (it checks the
# programs are built and runs the script again inside dbus-run-session with --inside-session
# before its arguments), and there calls
# desktop_session_start. It may define desktop_session_on_cleanup, run at exit before the work
# folder goes. It then has: $work, pids (ended at exit), wait_for, $DISPLAY, the service's log
# $work/requests.log, $web_password, $origin, $program_pid with start_program and stop_program.

cannot_run() {
  case "${CI:-}" in
    "" | 0 | false | no)
      echo "$desktop_test_name skipped: $1"
      exit 77
      ;;
  esac
  echo "$desktop_test_name failed: $1 (CI is set)" >&2
  exit 1
}

fail() {
  echo "$desktop_test_name failed: $*" >&2
  exit 1
}

# The tools every desktop script needs and those it names.
desktop_session_require() {
  local tool
  for tool in Xvfb dbus-run-session gnome-keyring-daemon python3 curl "$@"; do
    command -v "$tool" >/dev/null 2>&1 || cannot_run "$tool is not installed (scripts/install-deps installs it)"
  done
}

# Checks that the programs are built and runs the script again in a session bus of its own;
# returns only inside it.
desktop_session_enter() {
  [ "${1:-}" = "--inside-session" ] && return 0
  local program
  for program in "${QUORVEL_PROGRAM:-}" "${QUORVEL_FAKE_OPENROUTER:-}" "${QUORVEL_DESKTOP_SETUP:-}"; do
    [ -x "$program" ] || fail "a program of the test is not built (${program:-unset})"
  done
  exec dbus-run-session -- "$0" --inside-session "$@"
}

# Waits until the command succeeds, polling every tenth of a second; false after the limit.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

desktop_session_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if declare -F desktop_session_on_cleanup >/dev/null; then desktop_session_on_cleanup; fi
  rm -rf "$work"
}

# A free loopback port for the program's browser interface, sought below the kernel's ephemeral
# range first, as the real-listener tests seek theirs: the test hands the number on and the program
# binds it seconds later, and on a busy machine any client connection meanwhile may take a port of
# that range as its local one. The process id spreads parallel runs apart; the kernel's own choice
# is the last resort.
desktop_session_web_port() {
  python3 - "$$" <<'PORT'
import socket
import sys

try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
        ephemeral = int(ranges.read().split()[0])
except (OSError, ValueError, IndexError):
    ephemeral = 32768
first = 20000
span = ephemeral - first
spread = int(sys.argv[1]) % 4999
wanted = [first + (spread + tries * 101) % span for tries in range(50)] if span > 0 else []
for port in wanted + [0]:
    with socket.socket() as probe:
        # As the program's listener binds: a port only closed connections still name is free for it.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            probe.listen()
        except OSError:
            continue
        print(probe.getsockname()[1])
        sys.exit(0)
sys.exit(1)
PORT
}

desktop_session_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/desktop-system.XXXXXX") || exit 1
  pids=()
  trap desktop_session_cleanup EXIT

  # The private Secret Service: a login keyring made and unlocked with a throwaway password.
  mkdir -p "$work/keyring-data"
  eval "$(printf '%s' "throwaway-$RANDOM$RANDOM" |
    XDG_DATA_HOME="$work/keyring-data" gnome-keyring-daemon --unlock --components=secrets)" ||
    fail "gnome-keyring-daemon did not start"
  eval "$(XDG_DATA_HOME="$work/keyring-data" gnome-keyring-daemon --start --components=secrets)" ||
    fail "gnome-keyring-daemon did not start its secrets"
  [ -n "${GNOME_KEYRING_CONTROL:-}" ] && pids+=("${GNOME_KEYRING_PID:-}")

  # A display of Xvfb's own choosing, so parallel runs never meet, as small as a laptop's screen: the
  # program's windows open at their default sizes for it (no window manager runs).
  Xvfb -displayfd 3 -screen 0 1152x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
  export QT_QPA_PLATFORM=xcb

  # The fake online service, serving while the test holds its input open.
  mkfifo "$work/fake-input"
  "$QUORVEL_FAKE_OPENROUTER" <"$work/fake-input" >"$work/requests.log" 2>"$work/fake.log" &
  pids+=($!)
  exec 7>"$work/fake-input"
  wait_for 20 grep -q '^port ' "$work/requests.log" || fail "the fake service did not start: $(cat "$work/fake.log")"
  export QUORVEL_OPENROUTER_BASE_URL="http://127.0.0.1:$(sed -n 's/^port //p' "$work/requests.log")"

  web_port=$(desktop_session_web_port) || fail "no free loopback port for the browser interface"
  web_password="pw-$RANDOM$RANDOM"
  "$QUORVEL_DESKTOP_SETUP" "sk-or-system-test" "$web_password" "$web_port" || fail "the settings were not written"
  origin="http://127.0.0.1:$web_port"
}

# The program's output goes to $program_log ($work/program.log unless the script names another).
program_pid=
start_program() {
  local log=${program_log:-$work/program.log}
  "$QUORVEL_PROGRAM" >>"$log" 2>&1 &
  program_pid=$!
  wait_for 60 curl -sf -o /dev/null "$origin/api/health" ||
    fail "the browser interface did not answer on $origin: $(tail -n 30 "$log")"
}

# Quits the program with SIGTERM: it must end within a few seconds with status 0.
stop_program() {
  kill -TERM "$program_pid"
  wait_for 10 sh -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end within 10 s of SIGTERM"
  wait "$program_pid"
  local status=$?
  [ $status -eq 0 ] ||
    fail "the program ended with status $status after SIGTERM: $(tail -n 30 "${program_log:-$work/program.log}")"
}
