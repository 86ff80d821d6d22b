/*
 * Keeps the books behind upload admission: a count of running uploads, a count per client and a
 * sum of reserved bytes, changed together under one lock. admit checks the switch and the limits,
 * looks for a slot to take if all are in use, and compares sizes with the free space; it changes
 * state only once all of that has passed, so a refusal leaves nothing to undo. release and
 * releaseSpace subtract what admit and reserveSpace added, so callers must pass back the same
 * sizes. A displaced upload's callback and the store's stats run after the lock is dropped.
 */
#include "core/uploads/UploadController.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace vantorel {

std::string UploadController::UploadStatus::json() const {
  nlohmann::ordered_json document = {
      {"enabled", enabled}, {"files", files}, {"bytes", bytes}, {"participants", participants}};
  if (lastParticipant) document["lastParticipant"] = *lastParticipant;
  document["lastParticipantFiles"] = lastParticipantFiles;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw;
    // one odd participant name then does not cost the whole document.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

UploadController::UploadController(std::shared_ptr<UploadStore> store, bool isEnabled,
                                   std::int64_t maxInFlight, std::int64_t maxBytes,
                                   double stallTimeout, std::int64_t minBytesPerSecond,
                                   FreeSpace freeSpace)
    : maxInFlight_(maxInFlight),
      maxBytes_(maxBytes),
      stallTimeout_(stallTimeout),
      minBytesPerSecond_(minBytesPerSecond),
      freeSpaceOverride_(std::move(freeSpace)),
      isEnabled_(isEnabled),
      store_(std::move(store)) {}

bool UploadController::isEnabled() const {
  MutexLock guard(lock_);
  return isEnabled_;
}

void UploadController::setEnabled(bool enabled) {
  MutexLock guard(lock_);
  isEnabled_ = enabled;
}

std::shared_ptr<UploadStore> UploadController::store() const {
  MutexLock guard(lock_);
  return store_;
}

void UploadController::setStore(std::shared_ptr<UploadStore> store) {
  // A null store is ignored and the current one kept, because hasRoomFor and snapshot dereference
  // the store without a check.
  if (!store) return;
  MutexLock guard(lock_);
  store_ = std::move(store);
}

namespace {

// Rates need a clock that does not jump when the system time is set.
double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t UploadController::inFlightOf(const std::string& client) const {
  const auto found = inFlightByClient_.find(client);
  return found == inFlightByClient_.end() ? 0 : found->second;
}

std::optional<std::size_t> UploadController::slotToTake(const std::string& client,
                                                        double now) const {
  // A newcomer without an address counts as holding nothing, so it can take a slot from a client
  // that holds two.
  const std::int64_t own = client.empty() ? 0 : inFlightOf(client);
  std::optional<std::size_t> slowest;
  double slowestRate = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const Held& held = held_[i];
    if (held.client.empty() || held.client == client) continue;
    const std::int64_t theirs = inFlightOf(held.client);
    // The gap of two means that a taken slot never leaves the newcomer ahead. With 1 running, it
    // may take from a client with 3, and both end at 2; from a client with 2 it may not, as that
    // would only swap their places.
    if (theirs < 2 || theirs < own + 2) continue;
    const std::int64_t received = held.slot->received.load();
    if (received >= held.slot->length) continue;  // all there: it is being stored
    // The floor of 1 ms avoids dividing by zero for an upload admitted this instant. 3,000,000
    // bytes in 10 s give 300,000 bytes a second; on equal rates the entry earlier in held_ is
    // chosen.
    const double rate =
        static_cast<double>(received) / std::max(now - held.slot->admittedAt, 0.001);
    if (!slowest || rate < slowestRate) {
      slowest = i;
      slowestRate = rate;
    }
  }
  return slowest;
}

UploadController::Admission UploadController::admit(std::int64_t declaredBytes,
                                                    const std::string& client,
                                                    std::shared_ptr<Slot> slot) {
  std::shared_ptr<Slot> taken;
  {
    MutexLock guard(lock_);
    if (!isEnabled_) return Admission::disabled;
    // Tested before any slot is looked for, so a client at its own limit is refused without
    // displacing anyone.
    if (!client.empty() && inFlightOf(client) >= kMaxInFlightPerClient) return Admission::busy;
    const double now = steadyNow();
    std::optional<std::size_t> victim;
    if (inFlight_ >= maxInFlight_) {
      victim = slotToTake(client, now);
      if (!victim) return Admission::busy;
    }
    // The upload that gives way frees what it reserved.
    if (!hasRoomFor(declaredBytes, victim ? held_[*victim].declared : 0)) {
      return Admission::noSpace;
    }
    const std::int64_t declared = std::max<std::int64_t>(declaredBytes, 0);
    if (victim) {
      // The entry is moved out before the erase, which makes the index invalid. Its count and
      // bytes go back here and gaveWay is set under the same lock, so the displaced upload's own
      // release cannot subtract them again. With 8 slots the count goes from 8 to 7 and back to 8
      // below.
      Held held = std::move(held_[*victim]);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(*victim));
      uncount(held.declared, held.client);
      held.slot->gaveWay = true;
      taken = std::move(held.slot);
    }
    ++inFlight_;
    reservedBytes_ += declared;
    if (!client.empty()) ++inFlightByClient_[client];
    if (slot) {
      slot->admittedAt = now;
      held_.push_back(Held{std::move(slot), client, declared});
    }
  }
  // The local pointer keeps the slot, and so the callback, alive although its entry has left
  // held_.
  if (taken && taken->giveWay) taken->giveWay();
  return Admission::admitted;
}

bool UploadController::hasRoomFor(std::int64_t declaredBytes, std::int64_t freedBytes) const {
  const std::optional<std::int64_t> free =
      freeSpaceOverride_ ? freeSpaceOverride_() : store_->freeSpace();
  if (!free) return false;
  // free − reserved ≥ declared + margin, computed without overflow for any declared size.
  const std::int64_t declared = std::max<std::int64_t>(declaredBytes, 0);
  // With 10 GiB free and 4 GiB reserved, of which 1 GiB is about to be freed, 7 GiB are available;
  // after the 1 GiB margin a declared size of up to 6 GiB fits. An overflow in either sum counts
  // as no room.
  const std::int64_t reserved = reservedBytes_ - freedBytes;
  std::int64_t available = 0;
  std::int64_t needed = 0;
  return !__builtin_sub_overflow(*free, reserved, &available) &&
         !__builtin_add_overflow(declared, kFreeSpaceMargin, &needed) && available >= needed;
}

UploadController::Admission UploadController::reserveSpace(std::int64_t declaredBytes) {
  MutexLock guard(lock_);
  if (!isEnabled_) return Admission::disabled;
  if (!hasRoomFor(declaredBytes)) return Admission::noSpace;
  // The check and the addition share one hold of the lock, so two uploads cannot both be promised
  // the same free bytes.
  reservedBytes_ += std::max<std::int64_t>(declaredBytes, 0);
  return Admission::admitted;
}

void UploadController::releaseSpace(std::int64_t bytes) {
  MutexLock guard(lock_);
  reservedBytes_ = std::max<std::int64_t>(reservedBytes_ - std::max<std::int64_t>(bytes, 0), 0);
}

void UploadController::release(std::int64_t declaredBytes, const std::string& client,
                               const std::shared_ptr<Slot>& slot) {
  MutexLock guard(lock_);
  if (slot) {
    if (slot->gaveWay) return;
    std::erase_if(held_, [&slot](const Held& held) { return held.slot == slot; });
  }
  uncount(declaredBytes, client);
}

void UploadController::uncount(std::int64_t declaredBytes, const std::string& client) {
  inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
  // The empty client is never entered in the map by admit, so for it the lookup finds nothing and
  // only the totals change.
  if (const auto ofClient = inFlightByClient_.find(client); ofClient != inFlightByClient_.end()) {
    if (--ofClient->second <= 0) inFlightByClient_.erase(ofClient);
  }
  reservedBytes_ =
      std::max<std::int64_t>(reservedBytes_ - std::max<std::int64_t>(declaredBytes, 0), 0);
}

UploadController::UploadStatus UploadController::snapshot() const {
  bool enabled = false;
  std::shared_ptr<UploadStore> store;
  {
    MutexLock guard(lock_);
    enabled = isEnabled_;
    // The copied pointer keeps this store alive through stats() even if setStore replaces it
    // meanwhile.
    store = store_;
  }
  const UploadStore::Stats stats = store->stats();
  return UploadStatus{enabled,
                      stats.files,
                      stats.bytes,
                      stats.participants,
                      stats.lastParticipant,
                      stats.lastParticipantFiles};
}

std::int64_t UploadController::inFlight() const {
  MutexLock guard(lock_);
  return inFlight_;
}

std::int64_t UploadController::reservedBytes() const {
  MutexLock guard(lock_);
  return reservedBytes_;
}

}  // namespace vantorel
