#pragma once
// Test-only helpers of the web front's tests: calling a plain handler without a server, and a
// temporary folder that is removed with the object.
//
// Thread safety: none needed (single-threaded tests).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/adaptor.h"
#include "mivo/message.h"
#include "mivo/request_ctx.h"
#include "testing/temp_dir.h"

namespace bridge::testing {

struct Answer {
  int status = 0;
  mivo::Headers headers;
  std::string body;
  std::string Header(std::string_view name) const { return std::string(headers.Get(name)); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs `handler` on `method target` with `headers`, buffered as the adaptor does it.
template <class Handler>
Answer Call(const Handler& handler, std::string method, std::string target,
            const HeaderList& headers = {}) {
  mivo::Request req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  mivo::RequestCtx rc(nullptr, std::move(req));
  rc.Status(200);
  mivo::ResponseWriter w(rc);
  handler(rc.Req(), w);
  return Answer{rc.Res().status, rc.Res().headers, rc.Res().body};
}

// The shared temporary folder, with helpers to lay out a front's files in it.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("frontend-test") {}

  std::string At(std::string_view rel) const { return path() + "/" + std::string(rel); }

  // Writes `bytes` to `rel` (parent folders created); `mtime_unix` sets its modification time.
  void Write(std::string_view rel, std::string_view bytes, int64_t mtime_unix = -1) const {
    std::filesystem::path p = At(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    if (mtime_unix >= 0) {
      struct timespec ts[2] = {{mtime_unix, 0}, {mtime_unix, 0}};
      utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
  }
  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(At(rel)); }
  void Symlink(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(std::string(target), At(rel));
  }
};

}  // namespace bridge::testing
