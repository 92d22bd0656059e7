#!/usr/bin/env bash
# GET /health and GET /v1/bridge/quote under wrk while the real service (Release build, in-memory
# store) is idle, and while its four drivers move SWAPS swaps from "user_deposit_pending" to
# "completed" against fast fake upstreams (fake_upstreams: signing service and EVM nodes on
# loopback).
#
#   bench/pipeline/busy_health.sh
#
# Phases:
#   idle     no swaps; the drivers tick over an empty store
#   parked   SWAPS swaps wait for deposits that are not there: the deposit watcher asks the fake
#            node for each one's balance on every tick (the fake answers 0)
#   flowing  the fake node now reports the deposits: the swaps move through all stages
# The swaps are created between idle and parked with POST /v1/bridge/swaps (wrk with a Lua
# script, one connection per thread, so exactly SWAPS are created). Each wrk run is framed by
# the drivers' statistics from /health (before/after) to show whether swaps moved during it; a
# flowing run that ends after the last swap completed is flagged.
#
# Environment: DURATION (default 3s, per wrk run), CONNS (default 64), SWAPS (default 10000),
# INTERVAL (default 1s, every driver's tick interval), BUILD_DIR (default <repo>/build/release).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
DURATION="${DURATION:-3s}"
CONNS="${CONNS:-64}"
SWAPS="${SWAPS:-10000}"
INTERVAL="${INTERVAL:-1s}"
BUILD_DIR="${BUILD_DIR:-$repo/build/release}"
LOADERS=4  # wrk threads (one connection each) creating the swaps
source "$repo/bench/lib.sh"
need_tools wrk curl
release_build "$repo" "$BUILD_DIR" bridge fake_upstreams

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {  # wait_for <what> <command...>: up to 10 s
  local what=$1; shift
  for _ in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for $what" >&2
  exit 1
}

# The fake upstreams, with deposits off until the flowing phase.
"$BUILD_DIR/bench/pipeline/fake_upstreams" --port-file "$work/up.port" --deposits off \
  >"$work/up.log" 2>&1 &
pids+=($!)
wait_for "fake upstreams" test -s "$work/up.port"
up="http://127.0.0.1:$(cat "$work/up.port")"

port=$(free_port)
base="http://127.0.0.1:$port"
"$BUILD_DIR/cmd/bridge/bridge" --addr "127.0.0.1:$port" --config "$repo/config/networks.yaml" \
  --mpc-url "$up" \
  --source-rpc-overrides "ETHEREUM_SEPOLIA=$up/rpc,BASE_SEPOLIA=$up/rpc" \
  --deposit-watcher-interval "$INTERVAL" --signing-interval "$INTERVAL" \
  --broadcast-interval "$INTERVAL" --refund-interval "$INTERVAL" 2>"$work/service.log" &
pids+=($!)
wait_for "the service" curl -sf "$base/health"

quote="/v1/bridge/quote?source_network=ETHEREUM_SEPOLIA&source_token=ETH&destination_network=BASE_SEPOLIA&destination_token=ETH&amount=0.05"
curl -sf "$base$quote" >/dev/null || { echo "quote route fails: $(curl -s "$base$quote")" >&2; exit 1; }

# The drivers' statistics objects of /health, one line.
stats() {
  curl -sf "$base/health" | grep -o '"[a-z_]*_stats":{[^}]*}' | tr '\n' ' '
  echo
}
completed() { curl -sf "$base/health" | grep -o '"broadcast_stats":{[^}]*}' | grep -o '"successes":[0-9]*' | cut -d: -f2; }

results=()
measure() {  # measure <phase> <route name> <url>
  local phase=$1 name=$2 url=$3 out rps p99 non2xx
  echo "  before $name: $(stats)"
  out=$(wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$url")
  echo "  after  $name: $(stats)"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  if [ "$phase" = flowing ] && [ "$(completed)" -ge "$SWAPS" ]; then
    echo "  WARNING: every swap had completed by the end of this run (partly idle): lower DURATION or raise SWAPS"
  fi
  results+=("$phase $name $rps $p99 ${non2xx:-0}")
}

load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== idle (load average $(load_avg))"
measure idle health "$base/health"
measure idle quote "$base$quote"

echo "== creating $SWAPS swaps"
cat >"$work/create.lua" <<LUA
local total, threads, made = $SWAPS, $LOADERS, 0
function setup(thread)
  local share = math.floor(total / threads)
  if made < total % threads then share = share + 1 end
  made = made + 1
  thread:set("limit", share)
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"amount":0.05,"source_network":"ETHEREUM_SEPOLIA","source_asset":"ETH",' ..
           '"destination_network":"BASE_SEPOLIA","destination_asset":"ETH",' ..
           '"destination_address":"0x00000000000000000000000000000000000000d1",' ..
           '"sender":"0x00000000000000000000000000000000000000e2","use_deposit_address":true}'
local done = 0
function response(status, headers, body)
  done = done + 1
  if done >= limit then wrk.thread:stop() end
end
LUA
# wrk's threads stop after their share, but wrk itself runs for its whole duration: it is
# interrupted (and then reports) once the store holds every swap. Each creation mints one deposit
# wallet, so the fake's keygen count tells when to start counting the store.
swap_count() { curl -sf "$base/v1/bridge/swaps?limit=1000000" | grep -o '"id":"swap_' | wc -l; }
keygens() { curl -sf "$up/stats" | grep -o '"keygen":[0-9]*' | cut -d: -f2; }
start=$(date +%s.%N)
wrk -t"$LOADERS" -c"$LOADERS" -d300s -s "$work/create.lua" "$base/v1/bridge/swaps" \
  >"$work/create.out" &
loader=$!
pids+=("$loader")
created=0
for _ in $(seq 1 3000); do
  if [ "$(keygens)" -ge "$SWAPS" ]; then
    created=$(swap_count)
    [ "$created" -ge "$SWAPS" ] && break
  fi
  kill -0 "$loader" 2>/dev/null || break
  sleep 0.1
done
end=$(date +%s.%N)
kill -INT "$loader" 2>/dev/null || true
wait "$loader" || true
created=$(swap_count)
non2xx=$(awk '/Non-2xx/ {print $5}' "$work/create.out")
awk -v n="$created" -v s="$start" -v e="$end" -v bad="${non2xx:-0}" \
  'BEGIN { printf "  %d swaps stored in %.1f s (%.0f/s), non-2xx answers: %d\n", n, e-s, n/(e-s), bad }'
echo "  upstream calls: $(curl -sf "$up/stats")"
[ "$created" -eq "$SWAPS" ] || { echo "expected $SWAPS swaps, found $created" >&2; exit 1; }

echo "== parked: $SWAPS swaps polled for deposits (load average $(load_avg))"
measure parked health "$base/health"
measure parked quote "$base$quote"

echo "== flowing: deposits reported (load average $(load_avg))"
curl -sf -X POST "$up/deposits/on" >/dev/null
flow_start=$(date +%s.%N)
measure flowing health "$base/health"
measure flowing quote "$base$quote"
for _ in $(seq 1 600); do
  [ "$(completed)" -ge "$SWAPS" ] && break
  sleep 0.1
done
flow_end=$(date +%s.%N)
echo "  after the runs: $(stats)"
awk -v s="$flow_start" -v e="$flow_end" -v n="$(completed)" \
  'BEGIN { printf "  %d swaps completed %.1f s after the deposits appeared\n", n, e-s }'
echo "  upstream calls: $(curl -sf "$up/stats")"
echo "  load average $(load_avg)"

printf '\n%-8s %-7s %12s %10s %8s\n' phase route req/s p99 non-2xx
for line in "${results[@]}"; do printf '%-8s %-7s %12s %10s %8s\n' $line; done
