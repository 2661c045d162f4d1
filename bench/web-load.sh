#!/usr/bin/env bash
# Requests per second of the real web server loaded from outside by wrk, beside nginx serving the
# same bytes in the same run. The server is WebTestServer (the browser suite's: the real web server
# over its seeded library on a real SQLite file); nginx runs one worker with no keep-alive and no
# access log and serves, as files, the bytes our server answered: the login page, the stylesheet,
# GET /api/items and a search, the last two asked with a session cookie. Every request comes on a
# connection of its own ("Connection: close"); wrk runs 3 threads and 64 connections. Both servers
# are pinned to the same two cores and wrk to three others, so the two are measured alike. wrk
# connects from 127.0.0.1 alone, so the connections over our per-address cap (32) are closed
# unanswered: they show as failed, and only answered requests count.
#
#   bench/web-load.sh [BUILD_DIR]        (build/ by default; needs its tests/web/WebTestServer)
#
# QUORVEL_WEB_LOAD_SECONDS sets each run's length (10 by default), QUORVEL_WEB_LOAD_CONNECTIONS
# wrk's connections (64; 32 stay within the per-address cap); QUORVEL_WEB_LOAD_SERVER_CPUS and
# QUORVEL_WEB_LOAD_CLIENT_CPUS the cores (the machine's last two, and the three before them);
# QUORVEL_WEB_TEST_SERVER another server program. It prints a line per route: our requests per
# second and CPU time per request, nginx's, and ours/nginx.
set -euo pipefail

build=${1:-build}
server_program=${QUORVEL_WEB_TEST_SERVER:-$build/tests/web/WebTestServer}
seconds=${QUORVEL_WEB_LOAD_SECONDS:-10}
connections=${QUORVEL_WEB_LOAD_CONNECTIONS:-64}
cores=$(nproc)
server_cpus=${QUORVEL_WEB_LOAD_SERVER_CPUS:-$((cores - 2)),$((cores - 1))}
client_cpus=${QUORVEL_WEB_LOAD_CLIENT_CPUS:-$((cores - 5))-$((cores - 3))}
password=browser-suite-password

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || for candidate in /usr/sbin/nginx /usr/local/sbin/nginx; do
  [ -x "$candidate" ] && nginx=$candidate && break
done
for tool in wrk curl taskset; do
  command -v "$tool" >/dev/null || { echo "web-load: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -n "$nginx" ] || { echo "web-load: nginx is missing (scripts/install-deps installs it)" >&2; exit 1; }
[ -x "$server_program" ] || { echo "web-load: no $server_program (build the WebTestServer target)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-web-load.XXXXXX")
server_pid=
nginx_pid=
finish() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  # Closing its standard input stops the server, which removes its own folder.
  exec 9>&-
  if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

mkfifo "$work/commands"
taskset -c "$server_cpus" "$server_program" --password "$password" <"$work/commands" >"$work/server.out" \
  2>"$work/server.err" &
server_pid=$!
exec 9>"$work/commands"
port=
for _ in $(seq 600); do
  port=$(awk '/^LISTENING /{print $2}' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "web-load: the server did not listen" >&2; exit 1; }

token=$(curl -sf -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "web-load: no session" >&2; exit 1; }
cookie="Cookie: tessaro_session=$token"

# name, path (with its query), whether it needs the session
routes=(
  "login /login no"
  "stylesheet /static/styles.css no"
  "api_items /api/items yes"
  "search /api/search?q=heron&scope=summary yes"
)

mkdir -p "$work/www" "$work/temp"
for route in "${routes[@]}"; do
  read -r name path session <<<"$route"
  file="$work/www${path%%\?*}"
  mkdir -p "$(dirname "$file")"
  headers=()
  [ "$session" = yes ] && headers=(-H "$cookie")
  status=$(curl -s -o "$file" -w '%{http_code}' "${headers[@]}" "http://127.0.0.1:$port$path" 9>&-)
  [ "$status" = 200 ] || { echo "web-load: $path answered $status" >&2; exit 1; }
done

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
$([ "$(id -u)" -eq 0 ] && echo "user root;")
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $work/www;
    location / { try_files \$uri =404; }
  }
}
EOF
# Without the server's command pipe: held open by nginx, it would keep the server from its end.
taskset -c "$server_cpus" "$nginx" -p "$work/" -e "$work/error.log" -c "$work/nginx.conf" 9>&- &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/login" && break
  sleep 0.1
done

nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
ticks=$(getconf CLK_TCK)
# The CPU time a process (all its threads) has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Requests per second of one wrk run, the count of answers that were not 2xx or 3xx plus socket
# errors, and the server's CPU time per answered request in microseconds (the machine's other
# load slows both servers' rates, their CPU time per request much less).
measure() {
  local pid=$1 url=$2
  shift 2
  local output before after
  before=$(cpu_ticks "$pid")
  output=$(taskset -c "$client_cpus" wrk -t3 -c"$connections" -d"${seconds}s" -H 'Connection: close' "$@" "$url" 9>&-)
  after=$(cpu_ticks "$pid")
  local rate bad errors answered
  rate=$(awk '/^Requests\/sec:/{print $2}' <<<"$output")
  answered=$(awk '/requests in/{print $1}' <<<"$output")
  bad=$(awk '/Non-2xx or 3xx responses:/{print $NF}' <<<"$output")
  errors=$(awk '/Socket errors:/{gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$output")
  local micros
  micros=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="${answered:-0}" \
    'BEGIN { printf "%.0f", (n > 0) ? t / hz * 1e6 / n : 0 }')
  echo "${rate:-0} $((${bad:-0} + ${errors:-0})) $micros"
}

printf 'web load (wrk -t3 -c%s, Connection: close, %ss each; servers on cores %s, wrk on %s)\n' \
  "$connections" "$seconds" "$server_cpus" "$client_cpus"
printf '%-11s %7s %9s %7s %8s %9s %7s %8s %10s\n' route bytes ours failed "us/req" nginx failed "us/req" ours/nginx
for route in "${routes[@]}"; do
  read -r name path session <<<"$route"
  headers=()
  [ "$session" = yes ] && headers=(-H "$cookie")
  bytes=$(stat -c %s "$work/www${path%%\?*}")
  read -r ours ours_bad ours_cpu < <(measure "$server_pid" "http://127.0.0.1:$port$path" "${headers[@]}")
  read -r theirs theirs_bad theirs_cpu < <(measure "$nginx_worker" "http://127.0.0.1:$nginx_port${path%%\?*}")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }')
  printf '%-11s %7s %9.0f %7s %8s %9.0f %7s %8s %9sx\n' "$name" "$bytes" "$ours" "$ours_bad" "$ours_cpu" \
    "$theirs" "$theirs_bad" "$theirs_cpu" "$ratio"
done
