// The per-user preferences store: a few named values that persist between runs
// ("uploadFolder", "uploadPerParticipant", "VantorelFeedURL").
//
// Implementations: FilePreferences (platform/linux, one JSON file) and a fake for tests.
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

class Preferences {
 public:
  virtual ~Preferences() = default;

  // The value stored under `key`, or nothing when it is absent or holds another type.
  [[nodiscard]] virtual std::optional<std::string> string(std::string_view key) const = 0;
  [[nodiscard]] virtual std::optional<bool> boolean(std::string_view key) const = 0;

  // Stores `value` under `key`, replacing any value of any type, and persists the store. A store
  // that cannot be persisted keeps the value for this run and reports the failure in its own way
  // (the file store logs it); callers have nothing to handle.
  virtual void setString(std::string_view key, std::string value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
};

}  // namespace vantorel
