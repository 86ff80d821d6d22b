// Writing fixture files inside a test's temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/TempDir.h"

namespace vantorel::testing {

// Writes `contents` to `relative` inside `dir`, creating the folders on the way; returns the path.
inline std::filesystem::path writeAt(const TempDir& dir, const std::filesystem::path& relative,
                                     std::string_view contents) {
  const std::filesystem::path target = dir.path() / relative;
  std::filesystem::create_directories(target.parent_path());
  writeFile(target, std::string(contents));
  return target;
}

}  // namespace vantorel::testing
