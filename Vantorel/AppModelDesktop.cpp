// AppModel: what the menu asks of the desktop, through the Shell.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Vantorel/AppModel.h"
#include "core/pages/HelpPage.h"
#include "core/support/FileDescriptor.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// write() may accept only part of the text, so each round drops the accepted bytes and sends the
// rest. Empty text succeeds without a write.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A signal arrived before any byte was written; the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new private file "vantorel-help-XXXXXX.html" in the temporary folder holding `page`, or
// none (logged to `logger`).
std::optional<fs::path> writeHelpCopy(const std::string& page, const Logger& logger) {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  std::string name = (folder / "vantorel-help-XXXXXX.html").string();
  // mkstemps fills in the six X's inside name's own buffer, so name holds the real path
  // afterwards. The 5 is the length of ".html", the suffix it must leave alone.
  FileDescriptor file(::mkstemps(name.data(), 5));
  if (!file.isOpen() || !writeAll(file.get(), page)) {
    logger.error("could not write the help page to %{public}s: %{public}s", name,
                 std::strerror(errno));
    // Removes a half-written page; this comes after the log line because unlink may change errno.
    if (file.isOpen()) ::unlink(name.c_str());
    return std::nullopt;
  }
  return fs::path(name);
}

// Replaces the contents of the copy written before; false when it is gone or not writable.
bool rewrite(const fs::path& copy, const std::string& page) {
  // Without O_CREAT a deleted copy fails to open, and openHelp then writes a new one. O_TRUNC
  // keeps the tail of a longer earlier page from surviving, and O_NOFOLLOW refuses a symbolic link
  // in the file's place.
  FileDescriptor file(::open(copy.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  return file.isOpen() && writeAll(file.get(), page);
}

// "file://" and the path, every byte but unreserved ones and "/" percent-encoded.
std::string fileURL(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are taken as unsigned: a negative char would be invalid for isalnum and would index
  // outside kHex. A space (0x20) becomes "%20".
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace

void AppModel::chooseUploadFolder() {
  VANTOREL_ASSERT_ON(mainQueue());
  if (!environment_.shell) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  // The model may be gone by the time the user answers, so the callback holds it weakly and keeps
  // the queue itself alive.
  environment_.shell->chooseFolder(uploadFolder(), [weak, main](std::optional<fs::path> folder) {
    if (!folder) return;
    main->async([weak, folder = std::move(*folder)] {
      if (auto self = weak.lock()) self->useUploadFolder(folder);
    });
  });
}

void AppModel::revealUploadFolder() {
  VANTOREL_ASSERT_ON(mainQueue());
  std::error_code ignored;
  fs::create_directories(uploadFolder(), ignored);
  if (environment_.shell) environment_.shell->showFolder(uploadFolder());
}

void AppModel::openHelp() {
  VANTOREL_ASSERT_ON(mainQueue());
  if (!environment_.shell) return;
  if (const std::optional<std::string> url = helpURL()) {
    environment_.shell->openURL(*url);
    return;
  }
  if (!serverError()) return;
  std::optional<BrandConfig> brand = config().brand;
  // Edits a local copy, so the observed configuration keeps its image and font.
  if (brand) brand->image = brand->font = std::nullopt;  // nothing serves them
  const std::string page =
      HelpPage::html(brand, config().hostname, config().port.value_or(VantorelConfig::defaultPort));
  // Later calls reuse the first file instead of leaving a new one each time. If the new copy fails
  // too, helpCopy_ becomes empty and nothing is opened.
  if (!helpCopy_ || !rewrite(*helpCopy_, page)) helpCopy_ = writeHelpCopy(page, logger_);
  if (helpCopy_) environment_.shell->openURL(fileURL(*helpCopy_));
}

void AppModel::openJoinPage() {
  VANTOREL_ASSERT_ON(mainQueue());
  const std::optional<std::string> url = joinPageURL();
  if (url && environment_.shell) environment_.shell->openURL(*url);
}

void AppModel::copyToClipboard(std::string text) {
  VANTOREL_ASSERT_ON(mainQueue());
  if (environment_.shell) environment_.shell->copyToClipboard(std::move(text));
}

}  // namespace vantorel
