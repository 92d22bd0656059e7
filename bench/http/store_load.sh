#!/usr/bin/env bash
# The swap routes on each swap store, in one run, against the real service binary (Release build,
# the shipped networks file, drivers off so that only the API touches the store):
#   POST /v1/bridge/swaps ("use_deposit_address": false), then GET /v1/bridge/swaps/:id over the
#   ids just created, each with CONNS connections, on
#   - the in-memory store,
#   - the embedded engine (--data-dir on a fresh temporary folder; the store writes with
#     SyncWrites on),
#   - one replica on a throw-away PostgreSQL server (initdb into a temporary folder, its socket
#     there; fsync and synchronous_commit on, as the server ships),
#   - two replicas on that one server (a fresh database), each driven by its own wrk with half the
#     connections at the same time: req/s is the sum of both, p99 the larger of the two.
#
#   bench/http/store_load.sh
#
# Environment: DURATION (default 10s), CONNS (default 64), BUILD_DIR (default
# <repo>/build/release), POOL (the replicas' --database-pool-size, default the service's own),
# PG_BIN (the server programs; default `pg_config --bindir` or /usr/lib/postgresql/*/bin).
# Prints one table: store, route, req/s, p99, non-2xx answers.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
BUILD_DIR="${BUILD_DIR:-$repo/build/release}"
POOL="${POOL:-}"
source "$repo/bench/lib.sh"
need_tools wrk curl
release_build "$repo" "$BUILD_DIR" bridge
bridge="$BUILD_DIR/cmd/bridge/bridge"

pg_bin="${PG_BIN:-}"
if [ -z "$pg_bin" ]; then
  pg_bin="$(pg_config --bindir 2>/dev/null || true)"
  [ -x "$pg_bin/initdb" ] || pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
fi
[ -x "$pg_bin/initdb" ] || { echo "no PostgreSQL server programs (scripts/bootstrap installs them)" >&2; exit 1; }

# A short folder: the server's socket path must fit in 107 bytes.
work="$(mktemp -d /tmp/storeload-XXXXXX)"
pids=()
as_pg=()  # the server refuses to run as root: then it runs as the postgres user
if [ "$(id -u)" = 0 ]; then
  as_pg=(runuser -u postgres --)
  chown postgres "$work"
fi
pg_started=""
stop_bridges() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  local status=$?
  if [ "$status" != 0 ]; then  # what the services said, for a run that failed
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "== $f" >&2; tail -5 "$f" >&2; }; done
  fi
  stop_bridges
  [ -n "$pg_started" ] && "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

start_pg() {
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -U bridge -A trust -E UTF8 --locale=C >"$work/initdb.log" 2>&1
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$work' -p 5432 -c max_connections=200" \
    start >/dev/null
  pg_started=1
}
new_db() {  # new_db <name>: prints its connection string
  "${as_pg[@]}" "$pg_bin/psql" -h "$work" -p 5432 -U bridge -d postgres -qc "CREATE DATABASE $1" >/dev/null
  echo "host=$work port=5432 dbname=$1 user=bridge"
}

# start_bridge <log name> <args...>: starts one service process; sets PORT to its port. A port
# another process took meanwhile is given up for another one.
start_bridge() {
  local name=$1 port pid attempt
  shift
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "$bridge" --addr "127.0.0.1:$port" --config "$repo/config/networks.yaml" \
      --disable-deposit-watcher --disable-signing-driver --disable-broadcast-driver \
      --disable-refund-driver "$@" >/dev/null 2>"$work/$name.log" &
    pid=$!
    for _ in $(seq 1 300); do
      grep -q '"message":"mivo listening"' "$work/$name.log" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && curl -sf "http://127.0.0.1:$port/health" >/dev/null &&
      sleep 0.2 && kill -0 "$pid" 2>/dev/null &&
      ! grep -q '"message":"listen failed"' "$work/$name.log"; then
      pids+=("$pid")
      PORT=$port
      return 0
    fi
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  cat "$work/$name.log" >&2
  exit 1
}

# get_script <port>: a wrk script that reads the newest swaps' ids round-robin (each thread from
# its own starting point).
get_script() {
  local ids
  ids=$(curl -sf "http://127.0.0.1:$1/v1/bridge/swaps?limit=1000" |
    grep -o '"id":"swap_[0-9a-f]*"' | cut -d'"' -f4 | sed 's/.*/"&",/' | tr -d '\n')
  [ -n "$ids" ] || { echo "no swaps to read" >&2; exit 1; }
  cat >"$work/get.lua" <<LUA
local ids = {${ids}}
local i = 0
function setup(thread) thread:set("i", math.random(#ids)) end
function request()
  i = i % #ids + 1
  return wrk.format("GET", "/v1/bridge/swaps/" .. ids[i])
end
LUA
}

# wrk_run <out file> <conns> <script> <url>
wrk_run() {
  local threads=2
  [ "$2" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$2" -d"$DURATION" --latency -s "$3" "$4" >"$1"
}
to_ms() {
  awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
        else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.2f\n", v}' <<<"$1"
}
rps_of() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99_of() { to_ms "$(awk '$1 == "99%" {print $2}' "$1")"; }
non2xx_of() { local n; n=$(awk '/Non-2xx/ {print $5}' "$1"); echo "${n:-0}"; }

rows=()
# measure <store label> <port...>: POST then GET, the connections split over the ports.
measure() {
  local label=$1 route script port n i rps p99 bad name
  shift
  n=$#
  for route in create get; do
    if [ "$route" = create ]; then
      script="$here/create_swap.lua"
    else
      get_script "$1"
      script="$work/get.lua"
    fi
    i=0
    local wpids=()
    for port in "$@"; do
      i=$((i + 1))
      wrk_run "$work/wrk.$route.$i" $((CONNS / n)) "$script" "http://127.0.0.1:$port/v1/bridge/swaps" &
      wpids+=($!)
    done
    wait "${wpids[@]}"
    rps=0 p99=0 bad=0
    for i in $(seq 1 "$n"); do
      rps=$(awk -v a="$rps" -v b="$(rps_of "$work/wrk.$route.$i")" 'BEGIN {printf "%.0f", a + b}')
      p99=$(awk -v a="$p99" -v b="$(p99_of "$work/wrk.$route.$i")" 'BEGIN {print (b > a ? b : a)}')
      bad=$((bad + $(non2xx_of "$work/wrk.$route.$i")))
    done
    name="POST /v1/bridge/swaps"
    [ "$route" = get ] && name="GET /v1/bridge/swaps/:id"
    rows+=("$label|$name|$rps|$p99|$bad")
  done
}

pool_args=()
[ -n "$POOL" ] && pool_args=(--database-pool-size "$POOL")

start_bridge memory
measure "in-memory" "$PORT"
stop_bridges

start_bridge engine --data-dir "$work/engine"
measure "engine (SyncWrites)" "$PORT"
stop_bridges

start_pg
url=$(new_db bench_one)
start_bridge pg1 --database-url "$url" "${pool_args[@]}"
measure "postgresql, 1 replica" "$PORT"
stop_bridges

url=$(new_db bench_two)
start_bridge pg2a --database-url "$url" "${pool_args[@]}"
a=$PORT
start_bridge pg2b --database-url "$url" "${pool_args[@]}"
b=$PORT
measure "postgresql, 2 replicas" "$a" "$b"
stop_bridges

printf '%-24s %-26s %10s %10s %8s\n' store route req/s p99_ms non-2xx
for r in "${rows[@]}"; do
  IFS='|' read -r s n q p e <<<"$r"
  printf '%-24s %-26s %10s %10s %8s\n' "$s" "$n" "$q" "$p" "$e"
done
echo "connections $CONNS, duration $DURATION each, pool ${POOL:-default} per replica, $(nproc) cores"
