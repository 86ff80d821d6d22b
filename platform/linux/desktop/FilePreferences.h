// The preferences store as one JSON object in a file, by default
// $XDG_CONFIG_HOME/Vantorel/preferences.json (~/.config when unset).
//
// The file is read once, at construction. A file that is missing starts an empty store; a file
// that cannot be read or is not a JSON object is logged (category "app"), treated as empty, and
// left untouched on disk until a value is set, so a hand-edited file with a typo is not lost at
// launch. Every set writes the whole store atomically: a temporary file in the same folder,
// fsync, rename over the old file, fsync of the folder. A failed write is logged and the value is
// kept in memory for this run.
// Thread-safety: reads and sets are safe from any thread. Sets are written one at a time (the
// write lock is held from the snapshot to the rename), so the file always ends with the newest
// snapshot even when sets come from several threads (the coordinator's main queue, the portal's
// restore token); reads only wait for the short value lock, never for a write.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/support/Mutex.h"
#include "core/support/Preferences.h"

namespace vantorel {

class FilePreferences : public Preferences {
 public:
  // The usual file: applicationSupportFolder() / "Vantorel" / "preferences.json".
  [[nodiscard]] static std::filesystem::path defaultPath();

  explicit FilePreferences(std::filesystem::path path = defaultPath());

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  void setString(std::string_view key, std::string value) override;
  void setBoolean(std::string_view key, bool value) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  void set(std::string_view key, nlohmann::json value);
  // Writes `text` to path_ atomically; returns the failure's text, or empty on success.
  std::string persist(const std::string& text) const;

  // Constant after construction.
  const std::filesystem::path path_;

  Mutex writeLock_;  // held across one snapshot and its write; taken before lock_
  mutable Mutex lock_;
  nlohmann::json values_ VANTOREL_GUARDED_BY(lock_);  // always an object
};

}  // namespace vantorel
