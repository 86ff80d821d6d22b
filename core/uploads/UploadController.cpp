#include "core/uploads/UploadController.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantorel {

std::string UploadController::UploadStatus::json() const {
  nlohmann::ordered_json document = {
      {"enabled", enabled}, {"files", files}, {"bytes", bytes}, {"participants", participants}};
  if (lastParticipant) document["lastParticipant"] = *lastParticipant;
  document["lastParticipantFiles"] = lastParticipantFiles;
  try {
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
  if (!store) return;
  MutexLock guard(lock_);
  store_ = std::move(store);
}

UploadController::Admission UploadController::admit(std::int64_t declaredBytes,
                                                    const std::string& client) {
  MutexLock guard(lock_);
  if (!isEnabled_) return Admission::disabled;
  if (inFlight_ >= maxInFlight_) return Admission::busy;
  const auto ofClient = inFlightByClient_.find(client);
  if (!client.empty() && ofClient != inFlightByClient_.end() &&
      ofClient->second >= kMaxInFlightPerClient) {
    return Admission::busy;
  }
  const std::optional<std::int64_t> free =
      freeSpaceOverride_ ? freeSpaceOverride_() : store_->freeSpace();
  if (!free) return Admission::noSpace;
  // free − reserved ≥ declared + margin, computed without overflow for any declared size.
  const std::int64_t declared = std::max<std::int64_t>(declaredBytes, 0);
  std::int64_t available = 0;
  std::int64_t needed = 0;
  if (__builtin_sub_overflow(*free, reservedBytes_, &available) ||
      __builtin_add_overflow(declared, kFreeSpaceMargin, &needed) || available < needed) {
    return Admission::noSpace;
  }
  ++inFlight_;
  reservedBytes_ += declared;
  if (!client.empty()) ++inFlightByClient_[client];
  return Admission::admitted;
}

void UploadController::release(std::int64_t declaredBytes, const std::string& client) {
  MutexLock guard(lock_);
  inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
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
