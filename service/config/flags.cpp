/*
 * Turns command-line arguments into typed variables owned by the caller. The typed registrations
 * go through Add, which files the target pointer and a text of its current value under the flag's
 * name. Parse then walks the arguments, looks each name up and has Set convert the text and write
 * through the pointer. Registration must come before Parse, while Usage may run before or after
 * it, as the defaults it prints were captured when the flags were added.
 */
#include "service/config/flags.h"

#include <charconv>

#include "core/strings.h"

namespace bridge {

// Matches whole, listed spellings only, so "yes", "tRUE" and an empty text are refused; *out is
// written only on a match.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

void FlagSet::Add(std::string name, Kind kind, void* target, std::string help,
                  std::string default_text) {
  // Indexing the map means a second registration under the same name replaces the first, whose
  // target Parse then no longer writes.
  flags_[std::move(name)] = Flag{kind, target, std::move(help), std::move(default_text)};
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  Add(std::move(name), Kind::kString, target, std::move(help), *target);
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  Add(std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : "false");
}

void FlagSet::Duration(std::string name, core::Duration* target, std::string help) {
  Add(std::move(name), Kind::kDuration, target, std::move(help), core::FormatDuration(*target));
}

void FlagSet::Uint64(std::string name, uint64_t* target, std::string help) {
  Add(std::move(name), Kind::kUint64, target, std::move(help), std::to_string(*target));
}

core::Error FlagSet::Set(const std::string& name, Flag& flag, std::string_view value) {
  auto invalid = [&] {
    return core::New("invalid value " + core::Quote(value) + " for flag -" + name +
                     ": parse error");
  };
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return {};
    case Kind::kBool:
      if (!ParseBool(value, static_cast<bool*>(flag.target))) return invalid();
      return {};
    case Kind::kUint64: {
      uint64_t v = 0;
      // from_chars takes no sign or leading space for an unsigned type and reports overflow in ec.
      // It stops at the first non-digit, so "12x" yields 12 with end short of the text, which the
      // comparison refuses. Parsing into v keeps the target unchanged on failure.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return invalid();
      }
      *static_cast<uint64_t*>(flag.target) = v;
      return {};
    }
    case Kind::kDuration: {
      auto d = core::ParseDuration(value);
      if (!d) return invalid();
      *static_cast<core::Duration*>(flag.target) = *d;
      return {};
    }
  }
  return {};
}

core::Error FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') return {};  // first non-flag: stop
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return {};  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return core::New("bad flag syntax: " + std::string(s));
    }
    bool has_value = false;
    std::string_view value;
    // Only the first '=' splits: "-a=b=c" gives name a and value b=c. "-a=" counts as having a
    // value, an empty one, so no further argument is consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    std::string key(name);
    auto it = flags_.find(key);
    if (it == flags_.end()) {
      if (key == "h" || key == "help") return ErrHelp;
      return core::New("flag provided but not defined: -" + key);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      if (auto err = Set(key, flag, has_value ? value : "true")) return err;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return core::New("flag needs an argument: -" + key);
      // Taken even when it starts with '-': "-addr -x" sets addr to "-x". The ++i keeps the loop
      // from reading the value as a flag.
      value = args[++i];
    }
    if (auto err = Set(key, flag, value)) return err;
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::kString) out += " string";
    if (flag.kind == Kind::kDuration) out += " duration";
    if (flag.kind == Kind::kUint64) out += " uint";
    out += "\n    \t";
    for (char c : flag.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // A zero default is left out of the text; a string that is empty at registration therefore
    // shows none.
    bool zero = flag.default_text.empty() || flag.default_text == "false" ||
                (flag.kind == Kind::kDuration && flag.default_text == "0s") ||
                (flag.kind == Kind::kUint64 && flag.default_text == "0");
    if (!zero) {
      out += flag.kind == Kind::kString ? " (default " + core::Quote(flag.default_text) + ")"
                                        : " (default " + flag.default_text + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace bridge
