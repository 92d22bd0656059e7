#include "service/frontend/frontend.h"

#include <optional>
#include <utility>

#include "internal/json/json.h"
#include "mivo/content_types.h"
#include "service/frontend/content.h"
#include "service/frontend/overlay.h"
#include "service/frontend/path.h"
#include "service/frontend/serve.h"

namespace bridge {
namespace {

constexpr std::string_view kAPIBase = "/v1/bridge";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kSVGType = "image/svg+xml";

std::string EnvScriptFor(const bridge::Brand& brand) {
  // Keys of the outer object in ascending order; the writer escapes "<", ">", "&", U+2028 and
  // U+2029, so no configured text can close the script element or end a string early.
  std::string js = "window.ENV = {\"apiBase\":";
  js += json::Marshal(std::string(kAPIBase));
  js += ",\"brand\":";
  js += json::Marshal(brand);
  js += "};";
  return js;
}

// A path that can name a file: no byte that a file name of the front could hold only by mistake
// or malice.
bool MayNameFile(std::string_view path) {
  return path.find('\0') == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

// A Location value that can go into a header as it is.
bool UsableRedirect(std::string_view url) {
  if (url.empty()) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

void NotFound(mivo::ResponseWriter& w) {
  w.Header().Set("Content-Type", mivo::kContentTypeText);
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace

Frontend::Frontend(bridge::Brand brand, StaticTree root, std::string index, std::string overlay_dir)
    : brand_(std::move(brand)),
      root_(std::move(root)),
      index_(std::move(index)),
      overlay_dir_(std::move(overlay_dir)),
      env_script_(EnvScriptFor(brand_)) {}

void Frontend::ServeHTTP(const mivo::Request& req, mivo::ResponseWriter& w) const {
  std::optional<std::string> path = UnescapePath(req.path);
  if (path) {
    if (*path == "/envs.js") {
      w.Header().Set("Content-Type", "application/javascript");
      w.WriteHeader(200);
      (void)w.Write(env_script_);
      return;
    }
    if (*path == "/icon.svg") return ServeBrandAsset(req, w, "icon.svg", brand_.IconURL, *path);
    if (*path == "/logo.svg") return ServeBrandAsset(req, w, "logo.svg", brand_.LogoURL, *path);
    if (MayNameFile(*path)) {
      if (!overlay_dir_.empty() && ServeOverlay(req, w, *path)) return;
      if (ServeBuiltin(req, w, *path)) return;
    }
  }
  ServeIndex(req, w);
}

void Frontend::ServeBrandAsset(const mivo::Request& req, mivo::ResponseWriter& w,
                               std::string_view name, std::string_view fallback_url,
                               std::string_view path) const {
  if (ServeOverlayWhole(req, w, name, kSVGType)) return;
  // A URL leading back here would send the browser round in circles: no image instead.
  if (UsableRedirect(fallback_url) && !RefersToPath(fallback_url, path)) {
    w.Header().Set("Location", fallback_url);
    w.WriteHeader(302);
    return;
  }
  NotFound(w);
}

bool Frontend::ServeOverlay(const mivo::Request& req, mivo::ResponseWriter& w,
                            std::string_view path) const {
  const std::string rel = CleanRootedPath(path).substr(1);
  if (rel.empty()) return false;
  core::Result<OverlayFile> file = OpenBeneath(overlay_dir_, rel);
  if (!file) return false;
  const StaticFileInfo info{rel, file->ModTimeUnix(), {}};
  if (file->Size() > kStreamThreshold) {
    ServeContent(req, w, info, *file);
    return true;
  }
  // Small files are read whole first, so that an unreadable file falls through like a missing one.
  core::Result<std::string> bytes = file->ReadAll();
  if (!bytes) return false;
  ServeContent(req, w, info, MemoryContent(*bytes));
  return true;
}

bool Frontend::ServeBuiltin(const mivo::Request& req, mivo::ResponseWriter& w,
                            std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return false;
  const StaticFile* f = root_.Find(path);
  if (f == nullptr) return false;
  ServeContent(req, w, StaticFileInfo{f->name, std::nullopt, f->etag}, MemoryContent(f->data));
  return true;
}

bool Frontend::ServeOverlayWhole(const mivo::Request& req, mivo::ResponseWriter& w,
                                 std::string_view name, std::string_view content_type) const {
  if (overlay_dir_.empty()) return false;
  core::Result<OverlayFile> file = OpenBeneath(overlay_dir_, name);
  if (!file) return false;
  if (file->Size() > kStreamThreshold) {
    w.Header().Set("Content-Type", content_type);
    WriteWhole(w, 200, *file, req.method == "HEAD");
    return true;
  }
  core::Result<std::string> bytes = file->ReadAll();
  if (!bytes) return false;
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(200);
  (void)w.Write(*bytes);
  return true;
}

void Frontend::ServeIndex(const mivo::Request& req, mivo::ResponseWriter& w) const {
  // An overlay holding a whole front-end build brings its own index page, which has to go with
  // its own bundles; the built-in page is the fallback.
  if (ServeOverlayWhole(req, w, "index.html", kHTMLType)) return;
  w.Header().Set("Content-Type", kHTMLType);
  w.WriteHeader(200);
  (void)w.Write(index_);
}

core::Result<std::shared_ptr<const Frontend>> NewFrontendFromTree(
    std::string overlay_dir, const Config& config, std::span<const StaticFile> tree) {
  core::Result<StaticTree> root = StaticTree(tree).Sub("static");
  if (!root) return core::Fail(core::Wrap(root.error(), "sub-fs: "));
  const StaticFile* index = root->Find("index.html");
  if (index == nullptr) {
    return core::Fail(
        core::Wrap(core::Wrap(ErrStaticNotExist, "open index.html: "), "read index.html: "));
  }
  std::string index_bytes(index->data);
  return std::make_shared<const Frontend>(config.Brand, std::move(*root), std::move(index_bytes),
                                          std::move(overlay_dir));
}

core::Result<std::shared_ptr<const Frontend>> NewFrontend(std::string overlay_dir,
                                                          const Config& config) {
  return NewFrontendFromTree(std::move(overlay_dir), config, BuiltinStaticTree());
}

mivo::PlainHandler FrontendHandler(std::shared_ptr<const Frontend> front) {
  return [front = std::move(front)](const mivo::Request& req, mivo::ResponseWriter& w) {
    front->ServeHTTP(req, w);
  };
}

}  // namespace bridge
