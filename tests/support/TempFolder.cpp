/*
 * Makes a uniquely named folder, writes files into it on request and deletes the tree at the end.
 * An empty path_ records that the folder could not be made, and the destructor then touches
 * nothing.
 */
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vantorel::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "vantorel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made unreadable must be removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before increment() enters the folder, because listing it needs the permissions added
    // here.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

fs::path TempFolder::write(const fs::path& relative, std::string_view contents) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  // The unnamed stream closes at the end of this statement, so the contents are flushed before the
  // path is returned.
  std::ofstream(target, std::ios::binary | std::ios::trunc)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return target;
}

}  // namespace vantorel::testing
