#!/usr/bin/env bash
# Builds release copies (-O2 -DNDEBUG, static libraries) of the two peer engines the engine
# benchmarks compare against, RocksDB and LevelDB, from the distribution's source packages.
# Benchmarks only: nothing of the service links them.
#
# Why: the distribution's -dev packages are built with their own flags (and RocksDB's with
# assertions in places); side-by-side numbers need the peers built like our Release build.
#
# Cache layout (outside the tree, kept between runs):
#   ${ORVO_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bench/peers}/
#     src/                       source packages as unpacked by `apt-get source`
#     rocksdb-<version>/         install prefix of RocksDB (<version> = the source package's)
#       include/rocksdb/*.h
#       lib/librocksdb.a
#       .complete                written last; a prefix without it is rebuilt
#     leveldb-<version>/         install prefix of LevelDB
#       include/leveldb/*.h
#       lib/libleveldb.a
#       .complete
#     rocksdb.prefix, leveldb.prefix   one line: the absolute prefix of the last complete build
#
# Linking: -I<prefix>/include <prefix>/lib/librocksdb.a -lsnappy -lz -lbz2 -llz4 -lzstd -lpthread
#          -I<prefix>/include <prefix>/lib/libleveldb.a -lsnappy -lpthread
# (CMake: set CMAKE_PREFIX_PATH to the prefix; both install their CMake package files under
# lib/cmake/.)
#
# Idempotent: a prefix holding .complete is not rebuilt. The script prints both prefixes as
# "rocksdb=<prefix>" and "leveldb=<prefix>" lines on stdout; with a file argument it also writes
# those two lines there.
#
# Needs root (or sudo) once: it adds a deb-src source for bookworm in a file of its own
# (/etc/apt/sources.list.d/orvo-bench-src.sources), runs apt-get update and installs the -dev
# packages of the compression libraries the peers link.
#
# Usage: bench/engines/build_release_peers.sh [prefixes-file]
#   JOBS=8 (default) sets the build parallelism.
set -euo pipefail

jobs=${JOBS:-8}
cache=${ORVO_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-bench/peers}
src_list=/etc/apt/sources.list.d/orvo-bench-src.sources
mkdir -p "$cache/src"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

log() { echo "build_release_peers: $*" >&2; }

# The version of the source package that builds <binary package>, from the binary's candidate
# ("7.8.3-2+b1" is built from source "7.8.3-2").
source_version() {
  apt-cache policy "$1" | awk '/Candidate:/ {print $2; exit}' | sed 's/+b[0-9]*$//'
}

ensure_deb_src() {
  if [ ! -f "$src_list" ]; then
    log "adding $src_list"
    $SUDO tee "$src_list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO apt-get update -qq
  fi
}

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# fetch_source <source package> <version>: prints the unpacked source tree.
fetch_source() {
  local name=$1 version=$2 upstream tree
  upstream=${version%-*}
  upstream=${upstream#*:}
  tree="$cache/src/$name-$upstream"
  if [ ! -f "$tree/.unpacked-$version" ]; then
    ensure_deb_src
    ensure_packages dpkg-dev
    rm -rf "$tree"
    (cd "$cache/src" && apt-get source -qq "$name=$version" >&2)
    [ -d "$tree" ] || { log "apt-get source $name did not unpack $tree"; exit 1; }
    touch "$tree/.unpacked-$version"
  fi
  echo "$tree"
}

# build_cmake <name> <source tree> <prefix> <cmake args...>
build_cmake() {
  local name=$1 tree=$2 prefix=$3
  shift 3
  local bdir="$cache/src/build-$name"
  rm -rf "$bdir" "$prefix"
  cmake -S "$tree" -B "$bdir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$bdir" -j "$jobs" >&2
  cmake --install "$bdir" >&2
  touch "$prefix/.complete"
  echo "$prefix" >"$cache/$name.prefix"
  rm -rf "$bdir"
}

# peer <name> <binary package> <cmake args...>: prints the prefix of a complete build.
peer() {
  local name=$1 bin=$2
  shift 2
  local version prefix tree
  version=$(source_version "$bin")
  [ -n "$version" ] && [ "$version" != "(none)" ] || { log "no candidate for $bin"; exit 1; }
  prefix="$cache/$name-$version"
  if [ -f "$prefix/.complete" ]; then
    log "$name $version: cached"
  else
    log "$name $version: building (-j$jobs)"
    tree=$(fetch_source "$name" "$version")
    build_cmake "$name" "$tree" "$prefix" "$@"
    log "$name $version: built"
  fi
  echo "$prefix"
}

ensure_packages build-essential cmake ninja-build libsnappy-dev zlib1g-dev libbz2-dev liblz4-dev \
  libzstd-dev

leveldb=$(peer leveldb libleveldb-dev \
  -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF -DLEVELDB_INSTALL=ON)
rocksdb=$(peer rocksdb librocksdb-dev \
  -DPORTABLE=ON -DFAIL_ON_WARNINGS=OFF -DWITH_GFLAGS=OFF -DWITH_JEMALLOC=OFF \
  -DWITH_SNAPPY=ON -DWITH_LZ4=ON -DWITH_ZLIB=ON -DWITH_BZ2=ON -DWITH_ZSTD=ON \
  -DWITH_TESTS=OFF -DWITH_BENCHMARK_TOOLS=OFF -DWITH_CORE_TOOLS=OFF -DWITH_TOOLS=OFF \
  -DWITH_TRACE_TOOLS=OFF -DWITH_JNI=OFF -DROCKSDB_BUILD_SHARED=OFF -DUSE_RTTI=ON)

printf 'rocksdb=%s\nleveldb=%s\n' "$rocksdb" "$leveldb"
if [ $# -ge 1 ]; then
  printf 'rocksdb=%s\nleveldb=%s\n' "$rocksdb" "$leveldb" >"$1"
fi
