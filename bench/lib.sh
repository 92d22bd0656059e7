# Shell helpers shared by the load scripts under bench/ (sourced, not run).

# need_tools <tool...>: exits when one is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/bootstrap installs it)" >&2; exit 1; }
  done
}

# release_build <repo> <build dir> <target...>: configures a Release build there and builds the
# targets.
release_build() {
  local repo=$1 dir=$2
  shift 2
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" --target "$@" -j4 >/dev/null
}

# free_port: prints a loopback port nobody listens on (probes random ports until a connect is
# refused).
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  exit 1
}
