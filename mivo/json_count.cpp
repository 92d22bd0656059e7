#include "mivo/json_count.h"

#include <vector>

namespace mivo::detail {

size_t CountJSONValues(std::string_view text, size_t stop_after) {
  // Every value but the top one is a member (after a ':') or an array element (the first after
  // '[', the others after ','). One pass, a stack of open containers; strings are skipped.
  size_t count = 1;
  std::vector<char> open;  // '{' or '['
  bool array_start = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && count <= stop_after; ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (array_start) {
      array_start = false;
      if (ch != ']') ++count;
    }
    switch (ch) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        open.push_back(ch);
        array_start = ch == '[';
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        ++count;
        break;
      case ',':
        if (!open.empty() && open.back() == '[') ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace mivo::detail
