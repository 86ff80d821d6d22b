/*
 * Holds the preferences as a JSON object in memory and writes the complete object out on each set.
 * Reads use memory alone. Both setters go through set(), which changes the object and turns it
 * into text under lock_, then passes that text to persist() with only writeLock_ held. persist()
 * returns a failure as text and set() logs it, so the caller of a setter is not told.
 */
#include "platform/linux/desktop/FilePreferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/support/Logger.h"
#include "core/support/UserFolders.h"

namespace vantorel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const Logger& log() {
  static const Logger logger("app");
  return logger;
}

// Reads errno, so it has to run before any cleanup call such as close or unlink, which may change
// it.
std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text; the next round continues from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path FilePreferences::defaultPath() {
  return applicationSupportFolder() / "Vantorel" / "preferences.json";
}

// Each early return leaves values_ as the empty object, so it is an object whatever the file
// holds. An empty file, for example, parses to a discarded value and is logged as not valid JSON.
FilePreferences::FilePreferences(fs::path path) : path_(std::move(path)), values_(json::object()) {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  std::ifstream file(path_, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    log().error("preferences at %{public}s ignored: %{public}s", path_.string(),
                "the file could not be read");
    return;
  }
  json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    log().error("preferences at %{public}s ignored: %{public}s", path_.string(),
                parsed.is_discarded() ? "not valid JSON" : "not a JSON object");
    return;
  }
  values_ = std::move(parsed);
}

std::optional<std::string> FilePreferences::string(std::string_view key) const {
  MutexLock guard(lock_);
  auto it = values_.find(key);
  // A value of another type counts as absent: a number stored under the key gives nullopt, not an
  // exception.
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> FilePreferences::boolean(std::string_view key) const {
  MutexLock guard(lock_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void FilePreferences::setString(std::string_view key, std::string value) {
  set(key, json(std::move(value)));
}

void FilePreferences::setBoolean(std::string_view key, bool value) { set(key, json(value)); }

void FilePreferences::set(std::string_view key, json value) {
  MutexLock writing(writeLock_);
  std::string text;
  {
    MutexLock guard(lock_);
    values_[std::string(key)] = std::move(value);
    // A string with invalid UTF-8 cannot be written as JSON; such bytes are replaced.
    text = values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  }
  const std::string failure = persist(text);
  if (!failure.empty()) {
    log().error("preferences could not be saved to %{public}s: %{public}s", path_.string(),
                failure);
  }
}

std::string FilePreferences::persist(const std::string& text) const {
  const fs::path folder = path_.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return "create folder: " + ec.message();

  // Placed beside the target because rename cannot cross file systems. mkstemp replaces the XXXXXX
  // in temp itself, so temp then names the real file for the later rename or unlink.
  std::string temp = (folder / (path_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return systemError("create temporary file");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    std::string error = systemError("write");
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  }
  // close can still report a delayed write error, and until the rename the old file is intact.
  if (::close(fd) != 0) {
    std::string error = systemError("close");
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    std::string error = systemError("rename");
    ::unlink(temp.c_str());
    return error;
  }
  // Make the rename itself durable.
  if (const int dir =
          ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vantorel
