// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Not thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantorel::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to `relative` inside the folder, creating parent folders; returns the path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vantorel::testing
