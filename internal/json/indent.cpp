#include "internal/json/indent.h"

namespace json {
namespace {

// A line break and the indentation of `depth` (unbalanced input may drive it below zero).
void AppendNewline(std::string& out, int depth) {
  out.push_back('\n');
  if (depth > 0) out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool just_opened = false;  // the previous byte opened an object or array
  for (char ch : compact) {
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    const bool closing = ch == '}' || ch == ']';
    if (just_opened) {
      just_opened = false;
      if (closing) {  // "{}" and "[]" stay on one line
        --depth;
        out.push_back(ch);
        continue;
      }
      AppendNewline(out, depth);
    }
    switch (ch) {
      case '"':
        in_string = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        ++depth;
        just_opened = true;
        break;
      case '}':
      case ']':
        --depth;
        AppendNewline(out, depth);
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

}  // namespace json
