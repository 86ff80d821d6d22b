/*
 * Keeps uploads in a map by id and lets idle ones lapse. add and touch set an upload's deadline;
 * find and the repeating sweep both test it, so a lapsed upload is already gone at lookup between
 * two sweeps. Expiry goes through discard, which frees what the upload still holds before forget
 * erases its entry. Nothing here locks, so calls must stay on the server queue.
 */
#include "core/uploads/TusUploads.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <random>

namespace vantorel {

std::shared_ptr<TusUploads> TusUploads::create(std::shared_ptr<const SerialQueue> queue,
                                               Options options) {
  std::shared_ptr<TusUploads> uploads(new TusUploads(std::move(queue), std::move(options)));
  // The task holds the registry weakly; a strong pointer would let the registry's own timer keep
  // it alive.
  std::weak_ptr<TusUploads> weak = uploads;
  const double interval = uploads->options_.sweepInterval;
  uploads->sweeper_ = uploads->queue_->repeating(interval, interval, [weak] {
    if (auto owner = weak.lock()) owner->sweep();
  });
  return uploads;
}

TusUploads::TusUploads(std::shared_ptr<const SerialQueue> queue, Options options)
    : queue_(std::move(queue)), options_(std::move(options)) {}

TusUploads::~TusUploads() { sweeper_.cancel(); }

double TusUploads::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TusUploads::newUploadID() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only with 1; on any other result every byte is drawn again from
  // random_device.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0xF]);
  }
  return id;
}

std::string TusUploads::partialName(const std::string& id) { return ".tus-" + id + ".partial"; }

void TusUploads::add(std::shared_ptr<Upload> upload) {
  touch(*upload);
  const std::string id = upload->id;
  uploads_[id] = std::move(upload);
}

std::shared_ptr<TusUploads::Upload> TusUploads::find(const std::string& id) {
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return nullptr;
  // This copy keeps the upload alive while expire() erases the map's pointer to it.
  std::shared_ptr<Upload> upload = found->second;
  if (isExpired(*upload)) {
    expire(*upload);
    return nullptr;
  }
  return upload;
}

void TusUploads::forget(const Upload& upload) { uploads_.erase(upload.id); }

// The caller must hold its own shared pointer, because forget() may drop the last other one while
// `upload` is still referenced. A completed upload only loses its descriptor and entry: its
// partial and space are left alone.
void TusUploads::discard(Upload& upload) {
  upload.file = FileDescriptor();
  if (!upload.storedAs) {
    upload.store->removePartial(upload.partial);
    upload.controller->releaseSpace(upload.reservedSpace);
    // Zeroed so that a second discard would not give the same space back twice.
    upload.reservedSpace = 0;
  }
  forget(upload);
}

std::size_t TusUploads::unfinishedFrom(const std::string& client) const {
  std::size_t count = 0;
  for (const auto& [id, upload] : uploads_) {
    if (!upload->storedAs && upload->client == client) ++count;
  }
  return count;
}

void TusUploads::touch(Upload& upload) const { upload.expiresAt = now() + options_.expirySeconds; }

bool TusUploads::isExpired(const Upload& upload) const {
  // A set interruptPatch exempts the upload however old its deadline is. The deadline itself
  // counts as expired: touched at 1000 with 900 seconds, it lapses at exactly 1900.
  return !upload.interruptPatch && now() >= upload.expiresAt;
}

void TusUploads::expire(Upload& upload) {
  if (!upload.storedAs) {
    logger_.notice(
        "resumable upload %{public}s of %{public}s/%{public}s expired at %lld of %lld "
        "bytes; removed its partial file",
        upload.id, upload.label, upload.name, upload.offset, upload.length);
  }
  discard(upload);
}

void TusUploads::sweep() {
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    std::shared_ptr<Upload> upload = it->second;
    // Erasing from a std::map invalidates only the erased element's iterator, so the advanced one
    // stays usable.
    ++it;  // expire() erases the entry
    if (isExpired(*upload)) expire(*upload);
  }
}

}  // namespace vantorel
