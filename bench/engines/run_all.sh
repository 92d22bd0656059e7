#!/usr/bin/env bash
# Runs ketradb_bench over the standard value sizes (100 B, 1 KiB, 16 KiB, and 16 KiB with the value
# threshold lowered to 1 KiB), each run with every engine the build has, interleaved.
# Usage: bench/engines/run_all.sh <ketradb_bench binary> [extra flags...]
#   SCALE=0.1 shrinks every key count (quick runs).
set -euo pipefail
bin=${1:?usage: run_all.sh <ketradb_bench> [flags...]}
shift
scale=${SCALE:-1}
n() { awk -v n="$1" -v s="$scale" 'BEGIN { v = int(n * s); print (v < 100 ? 100 : v) }'; }
run() {
  echo "== $*"
  "$bin" "$@"
  echo
}
run --value_size=100 --num="$(n 1000000)" --sync_num="$(n 5000)" "$@"
run --value_size=1024 --num="$(n 200000)" --sync_num="$(n 3000)" "$@"
run --value_size=16384 --num="$(n 30000)" --sync_num="$(n 1000)" "$@"
run --value_size=16384 --value_threshold=1024 --num="$(n 30000)" --sync_num="$(n 1000)" "$@"
