#pragma once
// Table file names: the decimal table id zero-padded to at least six digits, then ".sst".
//
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ketradb::table {

inline constexpr std::string_view kFileSuffix = ".sst";

// "000007.sst" for id 7, "1234567.sst" for id 1234567.
std::string IDToFilename(uint64_t id);
// `dir` joined with IDToFilename(id): NewFilename(7, "/d") = "/d/000007.sst".
std::string NewFilename(uint64_t id, std::string_view dir);
// The id of a table file name (the base name of `name` is used): (id, true) when it is decimal
// digits followed by ".sst" and fits 64 bits; (0, false) otherwise (a sign is not accepted).
std::pair<uint64_t, bool> ParseFileID(std::string_view name);

}  // namespace ketradb::table
