// The engines this build of the benchmark knows.
#include "bench/engines/engine.h"

namespace bench {

const std::vector<EngineKind>& Engines() {
  static const std::vector<EngineKind> kinds = {
      {"ketradb", "this tree", OpenKetradb},
#ifdef KETRADB_BENCH_ROCKSDB
      {"rocksdb", KETRADB_BENCH_ROCKSDB, OpenRocksdb},
#endif
#ifdef KETRADB_BENCH_LEVELDB
      {"leveldb", KETRADB_BENCH_LEVELDB, OpenLeveldb},
#endif
  };
  return kinds;
}

}  // namespace bench
