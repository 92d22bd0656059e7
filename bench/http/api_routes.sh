#!/usr/bin/env bash
# Throughput of the service's API routes next to GET /health, in one run, against the real
# service binary (Release build, in-memory store, the shipped networks file):
#   GET /health, GET /v1/bridge/quote?..., POST /v1/bridge/swaps ("use_deposit_address": false).
#
#   bench/http/api_routes.sh
#
# Environment: DURATION (default 10s), CONNS (default 64), BUILD_DIR (default <repo>/build/release).
# Prints each route's req/s and p99, and the ratios to /health (targets: quote >= 0.8, swap
# creation >= 0.5).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
DURATION="${DURATION:-10s}"
CONNS="${CONNS:-64}"
BUILD_DIR="${BUILD_DIR:-$repo/build/release}"
source "$repo/bench/lib.sh"
need_tools wrk
release_build "$repo" "$BUILD_DIR" bridge

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)

"$BUILD_DIR/cmd/bridge/bridge" --addr "127.0.0.1:$port" --config "$repo/config/networks.yaml" \
  --disable-deposit-watcher 2>"$work/service.log" &
pid=$!
for _ in $(seq 1 100); do
  grep -q '"message":"mivo listening"' "$work/service.log" 2>/dev/null && break
  sleep 0.1
done

base="http://127.0.0.1:$port"
quote="/v1/bridge/quote?source_network=ETHEREUM_MAINNET&source_token=ETH&destination_network=ORVO_MAINNET&destination_token=ORVO&amount=1"

measure() {  # measure <name> <wrk args...>; prints "name rps p99"
  local name=$1; shift
  local out rps p99
  out=$(wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$@")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  echo "$name $rps $p99 ${non2xx:-0}"
}

h=$(measure health "$base/health")
q=$(measure quote "$base$quote")
s=$(measure swaps -s "$here/create_swap.lua" "$base/v1/bridge/swaps")
printf '%-8s %12s %10s %8s\n' route req/s p99 non-2xx
for line in "$h" "$q" "$s"; do printf '%-8s %12s %10s %8s\n' $line; done
hr=$(awk '{print $2}' <<<"$h")
awk -v h="$hr" -v q="$(awk '{print $2}' <<<"$q")" -v s="$(awk '{print $2}' <<<"$s")" \
  'BEGIN { printf "quote/health %.2f (target >= 0.8)   swaps/health %.2f (target >= 0.5)\n", q/h, s/h }'
