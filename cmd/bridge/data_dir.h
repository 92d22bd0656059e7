#pragma once
// The data directory (--data-dir): made when missing, so that the files the service keeps there
// (the release wallet file, later the persistent swap store) can be written on first need.
//
// Thread safety: reentrant; meant for start-up.
#include <string>

#include "core/error.h"

namespace bridge {

// Makes `path` a directory: an existing directory is left exactly as it is (its mode included);
// a missing one is created with mode 0700 (less the process umask), and so is each missing
// parent. Errors: a component exists and is not a directory ("<component>: not a directory"),
// or creating fails ("mkdir <component>: <reason>"). REQUIRES: `path` is not empty.
core::Error EnsureDataDir(const std::string& path);

}  // namespace bridge
