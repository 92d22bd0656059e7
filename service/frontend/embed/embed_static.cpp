// Build-time generator: turns a folder into a C++ source that defines the service's built-in file
// tree (`bridge::BuiltinStaticTree()`, see service/frontend/static_tree.h).
//
//   embed_static <folder> <output.cpp>
//
// Every regular file below <folder> becomes one entry named "<folder's last element>/<relative
// path>" (elements joined by "/"), in ascending byte order of the names, with its bytes and an
// entity tag derived from a 64-bit FNV-1a hash of its bytes. Files and folders whose name starts
// with "." (editor and VCS leftovers such as .gitkeep) are skipped. The output is written only when
// its text changes, so an unchanged folder does not trigger recompilation.
//
// Exit status: 0 on success, 1 with a message on standard error otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string bytes;
};

bool ReadFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Appends `bytes` as C++ string literal text: printable ASCII as is, everything else as a
// three-digit octal escape (never ambiguous with a following digit), split into lines.
void AppendLiteral(std::string& out, const std::string& bytes, const char* indent) {
  out += '"';
  size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 96) {
      out += "\"\n";
      out += indent;
      out += '"';
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      line += 4;
    }
  }
  out += '"';
}

bool Hidden(const fs::path& rel) {
  for (const fs::path& part : rel) {
    std::string s = part.string();
    if (!s.empty() && s[0] == '.') return true;
  }
  return false;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "embed_static: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: embed_static <folder> <output.cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Fail("not a folder: " + root.string());
  const std::string prefix =
      root.filename().empty() ? root.parent_path().filename().string() : root.filename().string();

  std::vector<Entry> entries;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Fail("cannot list " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail("cannot list " + root.string() + ": " + ec.message());
    const fs::path rel = fs::relative(it->path(), root, ec);
    if (ec) return Fail("cannot name " + it->path().string() + ": " + ec.message());
    if (Hidden(rel)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    Entry e;
    e.name = prefix + "/" + rel.generic_string();
    if (!ReadFile(it->path(), &e.bytes)) return Fail("cannot read " + it->path().string());
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string out;
  out += "// Generated at build time by embed_static from the folder \"";
  out += prefix;
  out += "\". Do not edit.\n";
  out += "#include \"service/frontend/static_tree.h\"\n\nnamespace bridge {\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
    AppendLiteral(out, entries[i].bytes, "    ");
    out += ";\n";
  }
  if (!entries.empty()) out += "\nconstexpr StaticFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"",
                  static_cast<unsigned long long>(Fnv1a64(entries[i].bytes)));
    out += "    {std::string_view(";
    AppendLiteral(out, entries[i].name, "    ");
    out += "), std::string_view(kData" + std::to_string(i) + ", " +
           std::to_string(entries[i].bytes.size()) + "), std::string_view(";
    AppendLiteral(out, tag, "    ");
    out += ")},\n";
  }
  if (!entries.empty()) out += "};\n";
  out += "\n}  // namespace\n\n";
  out += "std::span<const StaticFile> BuiltinStaticTree() {\n";
  out += entries.empty() ? "  return {};\n" : "  return kFiles;\n";
  out += "}\n\n}  // namespace bridge\n";

  std::string previous;
  if (ReadFile(output, &previous) && previous == out) return 0;
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return Fail("cannot write " + tmp.string());
    f << out;
    f.close();
    if (!f) return Fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) return Fail("cannot rename " + tmp.string() + ": " + ec.message());
  return 0;
}
