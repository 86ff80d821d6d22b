// The viewers of one broadcaster: each subscription's sink and whether it is marked stalled.
//
// Shared by the frame and the update broadcasters, which differ in what they deliver and how they
// name a subscription but count and mark their viewers the same way. Owned by its broadcaster, as
// a field guarded by the broadcaster's lock. Thread-safety: none of its own; every member must be
// called with the owner's lock held.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace vantorel {

template <typename Id, typename Sink>
class Subscribers {
 public:
  [[nodiscard]] bool contains(const Id& id) const { return sinks_.contains(id); }

  // Registers `sink` under `id`, which must not be registered; returns the stored sink.
  Sink& add(Id id, Sink sink) {
    return sinks_.emplace(std::move(id), std::move(sink)).first->second;
  }

  // Removes `id` and its stalled mark and hands its sink back, so that the caller can release
  // what the sink holds after letting go of its lock. An unknown `id` gives an empty sink.
  Sink remove(const Id& id) {
    auto entry = sinks_.find(id);
    if (entry == sinks_.end()) return Sink();
    Sink removed = std::move(entry->second);
    sinks_.erase(entry);
    stalled_.erase(id);
    return removed;
  }

  // Marks `id` as stalled (its viewer takes nothing it is sent) or watching again; an unknown
  // `id` is never marked.
  void setStalled(const Id& id, bool stalled) {
    if (!stalled) {
      stalled_.erase(id);
    } else if (sinks_.contains(id)) {
      stalled_.insert(id);
    }
  }

  [[nodiscard]] std::int64_t count() const { return static_cast<std::int64_t>(sinks_.size()); }
  // The viewers the motion-rate policy counts: those not marked stalled.
  [[nodiscard]] std::int64_t activeCount() const {
    return static_cast<std::int64_t>(sinks_.size() - stalled_.size());
  }

  // Calls every non-empty sink with `item`, in no promised order between subscribers.
  template <typename Item>
  void deliver(const Item& item) const {
    for (const auto& [id, sink] : sinks_) {
      if (sink) sink(item);
    }
  }

 private:
  std::map<Id, Sink> sinks_;
  std::set<Id> stalled_;  // always a subset of the keys of sinks_
};

}  // namespace vantorel
