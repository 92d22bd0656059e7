#!/usr/bin/env bash
# GET /health throughput and latency of the web layer next to nginx, same worker count.
#
#   bench/http/health_vs_nginx.sh            # builds mivo_bench_server in build-bench if needed
#
# Environment:
#   THREADS   I/O threads of the server under test = nginx worker_processes (default 2)
#   DURATION  wrk duration per turn (default 10s);  CONNS  wrk connections (default 64)
#   ROUNDS    turns per server, alternating (default 2)
#   SERVER    command of the server under test; "{addr}" is replaced by 127.0.0.1:<port> and
#             "{threads}" by THREADS (default: the bench server). Point it at the service to
#             measure the real GET /health, e.g. SERVER='build/cmd/bridge/bridge --addr {addr}'.
#   HEALTH_PATH (default /health); SLOW_PATH (default /slow; empty skips phase 2)
#   BUILD_DIR (default <repo>/build-bench)
#
# Phase 1: wrk -t2 -c$CONNS against nginx and the server in turns: req/s, ratio, p99.
# Phase 2: 200 connections parked on the slow route (each request waits 2 s in its handler)
#          while the trivial route is measured again: its p99 must stay low.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
THREADS="${THREADS:-2}"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
ROUNDS="${ROUNDS:-2}"
HEALTH_PATH="${HEALTH_PATH:-/health}"
SLOW_PATH="${SLOW_PATH-/slow}"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"

source "$repo/bench/lib.sh"
need_tools wrk nginx

if [ -z "${SERVER:-}" ]; then
  if [ ! -x "$BUILD_DIR/bench/http/mivo_bench_server" ]; then
    release_build "$repo" "$BUILD_DIR" mivo_bench_server
  fi
  SERVER="$BUILD_DIR/bench/http/mivo_bench_server --addr {addr} --threads {threads}"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_listening() {  # port
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# wrk output -> "req_per_s p99_ms"
summarize() {
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

run_wrk() {  # url -> "rps p99"
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$1" | summarize
}

nginx_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_listening "$nginx_port"

server_port="$(free_port)"
cmd="${SERVER//\{addr\}/127.0.0.1:$server_port}"
cmd="${cmd//\{threads\}/$THREADS}"
$cmd >"$work/server.log" 2>&1 &
pids+=($!)
wait_listening "$server_port"

echo "phase 1: GET $HEALTH_PATH, wrk -t2 -c$CONNS -d$DURATION, $THREADS workers/I/O threads each"
nginx_sum=0
server_sum=0
for round in $(seq 1 "$ROUNDS"); do
  read -r n_rps n_p99 < <(run_wrk "http://127.0.0.1:$nginx_port$HEALTH_PATH")
  read -r s_rps s_p99 < <(run_wrk "http://127.0.0.1:$server_port$HEALTH_PATH")
  printf "  round %d: nginx %8d req/s p99 %6.2f ms | server %8d req/s p99 %6.2f ms | ratio %.2f\n" \
    "$round" "$n_rps" "$n_p99" "$s_rps" "$s_p99" "$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { print a / b }')"
  nginx_sum=$((nginx_sum + n_rps))
  server_sum=$((server_sum + s_rps))
done
printf "  mean:    nginx %8d req/s        | server %8d req/s        | ratio %.2f\n" \
  $((nginx_sum / ROUNDS)) $((server_sum / ROUNDS)) "$(awk -v a="$server_sum" -v b="$nginx_sum" 'BEGIN { print a / b }')"

if [ -n "$SLOW_PATH" ]; then
  echo "phase 2: 200 connections parked on $SLOW_PATH while measuring $HEALTH_PATH"
  secs="${DURATION%s}"
  wrk -t2 -c200 -d"$((secs + 4))s" --timeout 10s "http://127.0.0.1:$server_port$SLOW_PATH" \
    >"$work/slow.txt" &
  slow_pid=$!
  sleep 2  # let the parked connections reach their handlers
  read -r p_rps p_p99 < <(run_wrk "http://127.0.0.1:$server_port$HEALTH_PATH")
  wait "$slow_pid" || true
  slow_done="$(awk '$2 == "requests" { print $1 }' "$work/slow.txt")"
  printf "  trivial route: %d req/s p99 %.2f ms (parked requests completed: %s)\n" \
    "$p_rps" "$p_p99" "${slow_done:-?}"
fi
