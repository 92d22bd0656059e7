#pragma once
// The database connection string (a libpq keyword/value string or a postgresql:// URI) as the
// service handles it: parsed once, described for log lines without its password, and used to
// scrub the password out of every message that might echo it.
//
// Thread safety: plain values.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bridge {

struct DatabaseURL {
  std::string conninfo;              // the string as given, for libpq only; never logged
  std::string described;             // "host=… port=… dbname=… user=…", no password
  std::vector<std::string> secrets;  // every form of the password found in the string
};

// Parses `url`. An empty or malformed string is an error whose text holds no part of the
// password.
core::Result<DatabaseURL> ParseDatabaseURL(std::string_view url);

// `text` with every occurrence of each non-empty secret replaced by "xxxxx".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace bridge
