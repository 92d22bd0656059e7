#pragma once
// A command-line option parser in the service's option syntax.
//
// A flag is written with one or two leading dashes ("-addr" and "--addr" are the same); a value
// follows after "=" or as the next argument; a boolean flag alone means true and also accepts
// "=true"/"=false" (and 1, 0, t, f, T, F, TRUE, FALSE, True, False). Durations use the option
// syntax of core::ParseDuration. Parsing stops at the first argument that is not a flag ("-" alone
// and anything not starting with "-"), or after "--"; the rest is ignored.
//
// Thread safety: a FlagSet is used by one thread during start-up.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace bridge {

// Returned by Parse for "-h", "-help" (and their double-dash forms) when no such flag is defined.
inline const core::Error ErrHelp = core::Error::New("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each Add binds a flag to `target`, which holds the default when Parse starts. REQUIRES: the
  // name is new and `target` outlives the FlagSet.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Duration(std::string name, core::Duration* target, std::string help);
  void Uint64(std::string name, uint64_t* target, std::string help);

  // Parses `args` (without the program name). Errors carry the text to print before the usage:
  // "flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid value \"v\" for flag -x: parse error", "bad flag syntax: ---x"; or ErrHelp.
  core::Error Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" then every flag, sorted by name, with its type, help and default.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kDuration, kUint64 };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;
  };
  core::Error Set(const std::string& name, Flag& flag, std::string_view value);
  void Add(std::string name, Kind kind, void* target, std::string help, std::string default_text);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Parses a boolean in the option syntax (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False).
bool ParseBool(std::string_view text, bool* out);

}  // namespace bridge
