#include "service/store/pg_url.h"

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace bridge {
namespace {

// What the raw string may hold as a password before libpq decodes it: the text between the
// user's ':' and the host's '@' of a URI, and the value after "password=" in either form. These
// are scrubbed from libpq's own messages, which can quote pieces of a string it cannot parse.
std::vector<std::string> RawSecretCandidates(std::string_view url) {
  std::vector<std::string> out;
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const size_t at = url.rfind('@');
    if (at != std::string_view::npos && at > start) {
      const size_t colon = url.find(':', start);
      if (colon != std::string_view::npos && colon < at) {
        out.emplace_back(url.substr(colon + 1, at - colon - 1));
      }
    }
  }
  for (size_t pos = url.find("password="); pos != std::string_view::npos;
       pos = url.find("password=", pos + 1)) {
    const size_t start = pos + 9;
    size_t end = start;
    if (end < url.size() && url[end] == '\'') {
      ++end;
      while (end < url.size() && url[end] != '\'') end += (url[end] == '\\') ? 2 : 1;
      end = std::min(end + 1, url.size());
    } else {
      while (end < url.size() && url[end] != ' ' && url[end] != '&') ++end;
    }
    out.emplace_back(url.substr(start, end - start));
    if (out.back().size() > 2 && out.back().front() == '\'') {
      out.push_back(out.back().substr(1, out.back().size() - 2));
    }
  }
  return out;
}

}  // namespace

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 5)) {
      text.replace(pos, s.size(), "xxxxx");
    }
  }
  return text;
}

core::Result<DatabaseURL> ParseDatabaseURL(std::string_view url) {
  if (url.empty()) return core::Fail(core::New("database url: empty"));
  DatabaseURL out;
  out.conninfo = std::string(url);
  out.secrets = RawSecretCandidates(url);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(out.conninfo.c_str(), &err), PQconninfoFree);
  if (!opts) {
    std::string why = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return core::Fail(core::New("database url: " + ScrubSecrets(std::move(why), out.secrets)));
  }
  constexpr std::string_view kShown[] = {"host", "hostaddr", "port", "dbname", "user"};
  std::string shown[std::size(kShown)];
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string_view key = o->keyword;
    if (key == "password") out.secrets.emplace_back(o->val);
    for (size_t i = 0; i < std::size(kShown); ++i) {
      if (key == kShown[i]) shown[i] = o->val;
    }
  }
  for (size_t i = 0; i < std::size(kShown); ++i) {
    if (shown[i].empty()) continue;
    if (!out.described.empty()) out.described += ' ';
    out.described += std::string(kShown[i]) + "=" + shown[i];
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(out.secrets.begin(), out.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.described = ScrubSecrets(std::move(out.described), out.secrets);
  if (out.described.empty()) out.described = "(libpq defaults)";
  return out;
}

}  // namespace bridge
