# Finding the peer engines the benchmarks compare against (RocksDB, LevelDB): first the release
# build of bench/engines/build_release_peers.sh (prefix in ROCKSDB_PREFIX / LEVELDB_PREFIX, else
# the one its cache records under $ORVO_PEERS_CACHE or ~/.cache/orvo-bench/peers), else the
# distribution's package (built with its own flags, assertions on).
#
# find_peer_engine(<package> <name> <out>): finds <package> (RocksDB, leveldb) in the caller's
# scope and sets <out> to "release build" or "distribution package" (empty when not found).
macro(find_peer_engine package name out)
  set(_peers "$ENV{ORVO_PEERS_CACHE}")
  if(NOT _peers)
    set(_peers "$ENV{HOME}/.cache/orvo-bench/peers")
  endif()
  string(TOUPPER ${name} _upper)
  set(_prefix "${${_upper}_PREFIX}")
  if(NOT _prefix AND EXISTS "${_peers}/${name}.prefix")
    file(STRINGS "${_peers}/${name}.prefix" _prefix LIMIT_COUNT 1)
  endif()
  set(${out} "")
  if(_prefix AND EXISTS "${_prefix}/.complete")
    find_package(${package} CONFIG QUIET PATHS "${_prefix}" NO_DEFAULT_PATH)
    # A tree configured before may keep the package's directory from an earlier find.
    string(FIND "${${package}_DIR}" "${_prefix}" _at)
    if(${package}_FOUND AND _at EQUAL 0)
      set(${out} "release build")
    elseif(${package}_FOUND)
      set(${out} "as found before: ${${package}_DIR}")
    endif()
  endif()
  if(NOT ${package}_FOUND)
    find_package(${package} CONFIG QUIET)
    if(${package}_FOUND)
      set(${out} "distribution package")
    endif()
  endif()
endmacro()
