#pragma once
// The web front's server: the single-page application built into the program (cmd/bridge/static),
// optionally overlaid by a directory on disk (`--static`), the two brand images and the small
// environment script that tells the front where the API is and how to brand itself. Mounted last,
// on "/*" for every method, through the web layer's adaptor for plain handlers:
//
//   auto front = NewFrontend(opts.static_dir, config);            // fatal on error
//   app->All("/*", mivo::Adapt(FrontendHandler(*front)));
//
// Serving, by the percent-decoded request path (every method answered like GET):
// 1. "/envs.js": 200 "application/javascript", `window.ENV = {"apiBase":"/v1/bridge","brand":
//    {...}};` (the Brand with its field names as keys; JSON escapes keep configuration text from
//    ending the script or breaking out of its strings).
// 2. "/icon.svg", "/logo.svg": the overlay's file of that name as "image/svg+xml"; else 302 to
//    Brand.IconURL / Brand.LogoURL; else (no URL, a URL leading back to the very path requested,
//    or one holding control characters) 404 "404 page not found\n".
// 3. With an overlay: the path cleaned as a rooted path, looked up beneath the overlay directory
//    (never outside it, see overlay.h) and served as a static file with its modification
//    time (serve.h). Unreadable files count as absent.
// 4. The path without its leading "/", when it names a built-in file exactly: that file as a
//    static file with its build-time entity tag and no modification time.
// 5. Otherwise 200 "text/html; charset=utf-8" with the index page (client-side routes): the
//    overlay's index.html when it has a readable one (a whole front-end build in the overlay
//    needs its own page), else the built-in one.
// A path with a malformed escape, a NUL byte or a backslash names no file (steps 3 and 4 skip it).
//
// Thread safety: immutable after construction; ServeHTTP may run on any number of threads. The
// built-in index page and files are served from memory; overlay files are read from disk on
// every request, so the overlay can change while the service runs.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mivo/adaptor.h"
#include "mivo/message.h"
#include "service/config/config.h"
#include "service/frontend/static_tree.h"

namespace bridge {

class Frontend {
 public:
  // Use NewFrontend.
  Frontend(bridge::Brand brand, StaticTree root, std::string index, std::string overlay_dir);

  // Answers one request (see above). Never fails: every path ends in a file, a redirect, the
  // index page or (brand images only) 404.
  void ServeHTTP(const mivo::Request& req, mivo::ResponseWriter& w) const;

  // The body of "/envs.js".
  const std::string& EnvScript() const { return env_script_; }

 private:
  void ServeBrandAsset(const mivo::Request& req, mivo::ResponseWriter& w, std::string_view name,
                       std::string_view fallback_url, std::string_view path) const;
  bool ServeOverlay(const mivo::Request& req, mivo::ResponseWriter& w, std::string_view path) const;
  bool ServeBuiltin(const mivo::Request& req, mivo::ResponseWriter& w, std::string_view path) const;
  // The overlay file `name` as a whole with `content_type`; false when it cannot be read.
  bool ServeOverlayWhole(const mivo::Request& req, mivo::ResponseWriter& w, std::string_view name,
                         std::string_view content_type) const;
  void ServeIndex(const mivo::Request& req, mivo::ResponseWriter& w) const;

  bridge::Brand brand_;      // the configuration's branding (the only part the front reads)
  StaticTree root_;          // the built-in "static" folder
  std::string index_;        // its index.html, read once
  std::string overlay_dir_;  // empty: no overlay
  std::string env_script_;
};

// Builds the server from the built-in tree. Fails with "sub-fs: <cause>" when the tree has no
// "static" folder and with "read index.html: <cause>" when that folder has no index page.
core::Result<std::shared_ptr<const Frontend>> NewFrontend(std::string overlay_dir,
                                                          const Config& config);

// The same over another file table (REQUIRES: as for StaticTree); for tests.
core::Result<std::shared_ptr<const Frontend>> NewFrontendFromTree(std::string overlay_dir,
                                                                  const Config& config,
                                                                  std::span<const StaticFile> tree);

// The plain handler that serves requests with `front` (kept alive by the handler).
mivo::PlainHandler FrontendHandler(std::shared_ptr<const Frontend> front);

}  // namespace bridge
