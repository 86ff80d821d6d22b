// The coordinator's observation mechanism: observers register a callback and are told the name of
// each observed field that changed ("serverURL", "isSharing", ...), after the change.
//
// Not thread-safe: use it on the coordinator's main queue only, where every observed field is
// written. Observers are called synchronously, in registration order, from the write; an observer
// may read the model, add or remove observers (a removed observer is not called again, an added
// one only for later changes), but should not write observed fields (that would nest
// notifications).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vantorel {

class ChangeRegistry {
 public:
  using Observer = std::function<void(std::string_view field)>;
  using Token = std::uint64_t;

  // Registers `observer`; the token removes it again.
  Token addObserver(Observer observer);
  // Unknown or already removed tokens are ignored.
  void removeObserver(Token token);

  // Calls every observer with `field`.
  void notify(std::string_view field);

 private:
  struct Entry {
    Token token;
    std::shared_ptr<Observer> observer;
  };
  std::vector<Entry> observers_;
  Token nextToken_ = 1;
};

// One observed field: holds its value and notifies the registry when a write changes it. A write
// of an equal value (operator==) notifies nobody.
template <typename T>
class Observed {
 public:
  Observed(ChangeRegistry& registry, std::string_view name, T initial = T())
      : registry_(registry), name_(name), value_(std::move(initial)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  std::string_view name() const { return name_; }

  // Stores `value`; returns true (after notifying) when it differed from the current value.
  bool set(T value) {
    if (value == value_) return false;
    value_ = std::move(value);
    registry_.notify(name_);
    return true;
  }

 private:
  ChangeRegistry& registry_;
  const std::string_view name_;
  T value_;
};

}  // namespace vantorel
