#!/usr/bin/env bash
# The web layer under hostile clients: every abuse case of bench/http/abuse_clients.py at once
# (form bombs, stalled 4 MiB bodies, 1,100 slow requests, slow readers, bad framing, idle
# connection floods) for DURATION seconds, while wrk measures GET /health from 127.0.0.1.
# Prints the /health p99 (target < 50 ms), the server's peak RSS (target < 500 MB) and what the
# attackers saw. Loopback only; bounded in time. Not a test.
#
#   bench/http/abuse_load.sh          # builds mivo_bench_server (Release) in build-bench if needed
#   BRIDGE=build/release/cmd/bridge/bridge bench/http/abuse_load.sh    # the service itself
#
# Environment: DURATION (default 30), THREADS (server I/O threads, default 2), CONNS (wrk
# connections, default 16), BUILD_DIR (default <repo>/build-bench), SERVER (command; "{addr}"
# and "{threads}" are replaced; default the bench server).
# BRIDGE (the service's binary) attacks the service instead: its swap creations wait on a
# signing service that holds every request for 40 s and its deposit checks on a chain node that
# never answers (bench/http/abuse_upstreams.py), the slow readers ask for an 8 MiB file of the
# web front (--static), and the attacks use the service's routes (abuse_clients.py --service).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
DURATION="${DURATION:-30}"
THREADS="${THREADS:-2}"
CONNS="${CONNS:-16}"
BUILD_DIR="${BUILD_DIR:-$repo/build-bench}"

source "$repo/bench/lib.sh"
need_tools wrk python3

work="$(mktemp -d)"
server_pid=""
upstreams_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "$upstreams_pid" ] && kill -TERM "$upstreams_pid" 2>/dev/null || true
  [ -n "$upstreams_pid" ] && wait "$upstreams_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

attack_args=()
if [ -n "${BRIDGE:-}" ]; then
  python3 "$here/abuse_upstreams.py" --port-file "$work/upstreams" &
  upstreams_pid=$!
  for _ in $(seq 1 100); do
    [ -f "$work/upstreams" ] && [ "$(wc -l <"$work/upstreams")" -ge 2 ] && break
    sleep 0.05
  done
  { read -r signing_port; read -r chain_port; } <"$work/upstreams"
  mkdir -p "$work/static"
  head -c $((8 * 1024 * 1024)) /dev/zero | tr '\0' 'b' >"$work/static/big.bin"
  SERVER="$BRIDGE --addr {addr} --io-threads {threads} --mpc-url http://127.0.0.1:$signing_port"
  SERVER+=" --source-rpc-overrides ETHEREUM_MAINNET=http://127.0.0.1:$chain_port"
  SERVER+=" --static $work/static"
  attack_args=(--service --big-path /big.bin)
fi

if [ -z "${SERVER:-}" ]; then
  if [ ! -x "$BUILD_DIR/bench/http/mivo_bench_server" ]; then
    release_build "$repo" "$BUILD_DIR" mivo_bench_server
  fi
  SERVER="$BUILD_DIR/bench/http/mivo_bench_server --addr {addr} --threads {threads}"
fi

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
port="$(free_port)"
addr="127.0.0.1:$port"
cmd="${SERVER//\{addr\}/$addr}"
cmd="${cmd//\{threads\}/$THREADS}"

$cmd >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# Peak RSS of the server, sampled every 0.2 s (VmHWM also counts it, when the kernel keeps it).
(
  peak=0
  while kill -0 "$server_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss && echo "$peak" >"$work/peak"
    sleep 0.2
  done
) &
sampler=$!

echo "abuse load: $DURATION s against $cmd"
timeout $((DURATION + 30)) python3 "$here/abuse_clients.py" --port "$port" --duration "$DURATION" \
  "${attack_args[@]}" >"$work/attack.out" 2>&1 &
attack=$!
sleep 2  # let the attack build up before measuring
timeout $((DURATION + 10)) wrk -t2 -c"$CONNS" -d"$((DURATION - 4))s" --latency \
  "http://$addr/health" >"$work/wrk.out" 2>&1 || true
wait "$attack" || true
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
kill "$sampler" 2>/dev/null || true
peak=$(cat "$work/peak" 2>/dev/null || echo 0)
[ "${hwm:-0}" -gt "$peak" ] && peak=$hwm

p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
reqs=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
errors=$(grep -E "Socket errors|Non-2xx" "$work/wrk.out" || true)
echo "attackers saw:"
cat "$work/attack.out"
echo "/health under attack: p99 ${p99:-?} (target < 50ms), ${reqs:-?} req/s ${errors:+($errors)}"
echo "server peak RSS: $((peak / 1024)) MB (target < 500 MB)"
