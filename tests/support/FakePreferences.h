// An in-memory preferences store for unit tests: counts the writes that would have reached disk.
#pragma once

#include <map>
#include <mutex>
#include <variant>

#include "core/support/Preferences.h"

namespace vantorel::testing {

class FakePreferences : public Preferences {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    if (it == values_.end() || !std::holds_alternative<std::string>(it->second))
      return std::nullopt;
    return std::get<std::string>(it->second);
  }
  std::optional<bool> boolean(std::string_view key) const override {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    if (it == values_.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
    return std::get<bool>(it->second);
  }
  void setString(std::string_view key, std::string value) override {
    std::lock_guard guard(lock_);
    values_[std::string(key)] = std::move(value);
    ++writes_;
  }
  void setBoolean(std::string_view key, bool value) override {
    std::lock_guard guard(lock_);
    values_[std::string(key)] = value;
    ++writes_;
  }

  // Number of set calls so far.
  int writes() const {
    std::lock_guard guard(lock_);
    return writes_;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::variant<std::string, bool>> values_;  // guarded by lock_
  int writes_ = 0;                                                 // guarded by lock_
};

}  // namespace vantorel::testing
