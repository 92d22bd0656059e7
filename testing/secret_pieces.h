#pragma once
// Finding a secret in text a test captured (logs, answers, files): not only whole, but any piece
// of six bytes of it, so that a secret cut, wrapped or partly masked is caught too.
//
// Thread safety: pure functions.
#include <string>
#include <vector>

namespace testkit {

// Every 6-byte piece of `secret` that appears in `text` (none expected).
inline std::vector<std::string> SecretPiecesIn(const std::string& secret, const std::string& text) {
  std::vector<std::string> found;
  for (size_t i = 0; i + 6 <= secret.size(); ++i) {
    std::string piece = secret.substr(i, 6);
    if (text.find(piece) != std::string::npos) found.push_back(piece);
  }
  return found;
}

}  // namespace testkit
