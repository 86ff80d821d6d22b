// BrandConfig::Assets: reading the brand logo and font files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/config/BrandConfig.h"
#include "core/support/ContentType.h"
#include "core/support/UserFolders.h"

namespace vantorel {

namespace {

// Reads at most `limit` + 1 bytes, so a file that grew past the limit is noticed without reading
// all of it. Nothing on failure.
std::optional<Bytes> readUpTo(const std::string& path, std::int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  std::uint8_t chunk[64 * 1024];
  bool failed = false;
  while (static_cast<std::int64_t>(bytes.size()) <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<BrandConfig::Assets::File> BrandConfig::Assets::read(
    const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string expanded = expandingTilde(*path);
  std::string extension = std::filesystem::path(expanded).extension().string();
  if (extension.empty()) return std::nullopt;
  auto contentType = ContentType::forExtension(std::string_view(extension).substr(1));
  if (!contentType) return std::nullopt;

  struct stat attributes {};
  if (::stat(expanded.c_str(), &attributes) != 0) return std::nullopt;
  if (!S_ISREG(attributes.st_mode)) return std::nullopt;  // a folder or device has no file size
  if (static_cast<std::int64_t>(attributes.st_size) > maxBytes) return std::nullopt;

  auto bytes = readUpTo(expanded, maxBytes);
  if (!bytes || static_cast<std::int64_t>(bytes->size()) > maxBytes) return std::nullopt;
  return File{std::move(*bytes), std::move(*contentType)};
}

BrandConfig::Assets BrandConfig::Assets::load(const std::optional<BrandConfig>& brand) {
  if (!brand) return none();
  Assets assets;
  assets.image = read(brand->image);
  assets.font = read(brand->font);
  return assets;
}

}  // namespace vantorel
