// The gate in front of the upload folder.
//
// Before a connection reserves a name and opens a partial file it asks the controller to admit
// the upload's declared size. The controller refuses when uploads are switched off, when
// `maxInFlight` uploads already run, or when the disk would keep less than a 1 GiB margin after
// this upload and every upload in flight. Admitted uploads count until they are released.
//
// The slots are shared fairly: when every slot is taken, a newcomer takes the slot of the slowest
// upload (fewest bytes a second since its admission) of a client that holds at least two slots
// more than the newcomer's own client, so no one device makes the others wait. A PUT and a
// resumable upload's PATCH take part alike. That upload is told to give way (its Slot's giveWay)
// and counts no longer, its admission's declared size given back; its own release does nothing.
// (A PATCH is admitted with 0 bytes: its upload's reservation is not the slot's to give.) The
// controller also carries the limits the connection and the sink apply, holds the current store
// and produces the status document of "/upload/status" and the menu.
//
// Thread-safe: admit runs on the upload admission queue, release on the server or admission
// queue, the isEnabled/store writers on the coordinator's queue, snapshot anywhere. One lock makes
// each operation atomic; it is never held together with the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Mutex.h"
#include "core/uploads/UploadStore.h"

namespace vantorel {

class UploadController {
 public:
  // 2^30 bytes that must stay free after this upload and every upload in flight.
  static constexpr std::int64_t kFreeSpaceMargin = 1073741824;
  // Uploads one client (an IPv4 address or an IPv6 /64) may run at once, of the room's
  // maxInFlight: a device that trickles its uploads just fast enough to pass the stall rule can
  // hold no more than half the slots (of 8), and a newcomer takes a slot from a device holding
  // several (the class comment), so the others still get in.
  static constexpr std::int64_t kMaxInFlightPerClient = 4;

  enum class Admission { admitted, disabled, busy, noSpace };

  struct UploadStatus {
    bool enabled = false;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t participants = 0;
    std::optional<std::string> lastParticipant;  // left out of the JSON when absent
    std::int64_t lastParticipantFiles = 0;

    // Compact JSON with one member per field, e.g. {"enabled":true,"files":4,...}.
    std::string json() const;
    bool operator==(const UploadStatus&) const = default;
  };

  // An admitted upload's hold on its slot, for the slots' fair sharing. `length` is the bytes its
  // request body brings; the upload keeps `received` current. A slot whose body has all arrived is
  // never taken. giveWay is called at most once, on the admission queue and without the
  // controller's lock, when a newcomer takes the slot: the upload must then end with 503 (a PUT
  // removes its partial file; a PATCH keeps what it wrote, to be resumed).
  struct Slot {
    explicit Slot(std::int64_t bodyLength) : length(bodyLength) {}
    const std::int64_t length;
    std::atomic<std::int64_t> received{0};
    std::function<void()> giveWay;
    // Set by the controller, under its lock.
    double admittedAt = 0;  // steady-clock seconds
    bool gaveWay = false;
  };

  // Replaces the store's free-space reading when given (tests); none means "cannot be read".
  using FreeSpace = std::function<std::optional<std::int64_t>()>;

  // `store` must not be null.
  UploadController(std::shared_ptr<UploadStore> store, bool isEnabled, std::int64_t maxInFlight,
                   std::int64_t maxBytes, double stallTimeout, std::int64_t minBytesPerSecond,
                   FreeSpace freeSpace = nullptr);

  UploadController(const UploadController&) = delete;
  UploadController& operator=(const UploadController&) = delete;

  bool isEnabled() const;
  // Switching off only refuses later admissions; uploads already admitted carry on.
  void setEnabled(bool enabled);

  std::shared_ptr<UploadStore> store() const;
  // Later admissions and snapshots use `store` (not null); admitted uploads keep the store they
  // hold.
  void setStore(std::shared_ptr<UploadStore> store);

  std::int64_t maxInFlight() const { return maxInFlight_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  double stallTimeout() const { return stallTimeout_; }
  std::int64_t minBytesPerSecond() const { return minBytesPerSecond_; }

  // Tests in order: disabled, busy (kMaxInFlightPerClient uploads of `client` in flight, or
  // inFlight ≥ maxInFlight with no slot to take as the class comment describes), noSpace (free
  // space unreadable, or free − reserved < declared + margin, the reservation of a slot taken
  // given back first). On admitted the upload counts in flight until release. `client` is the
  // client's address (ClientAddress::client); an empty one is counted only against maxInFlight.
  // With a `slot` the upload can be asked to give way; without one it never is.
  [[nodiscard]] Admission admit(std::int64_t declaredBytes, const std::string& client = {},
                                std::shared_ptr<Slot> slot = nullptr);

  // Once for every admitted upload, with the same size, client and slot. Never goes below zero;
  // does nothing for a slot that gave way.
  void release(std::int64_t declaredBytes, const std::string& client = {},
               const std::shared_ptr<Slot>& slot = nullptr);

  // The free-space half of admit alone, for a resumable upload, which holds its declared size
  // from its creation on but an upload slot only while its bytes are being sent (then it is
  // admitted with a declared size of 0). Answers disabled or noSpace as admit does, or admitted
  // with `declaredBytes` now reserved until releaseSpace gives them back (in parts, as they
  // reach the disk, or at once).
  [[nodiscard]] Admission reserveSpace(std::int64_t declaredBytes);
  void releaseSpace(std::int64_t bytes);

  // enabled from the controller, the rest from the current store's stats.
  UploadStatus snapshot() const;

  // Uploads admitted and not yet released, and the sum of their declared sizes.
  std::int64_t inFlight() const;
  std::int64_t reservedBytes() const;

 private:
  // Constant after construction.
  const std::int64_t maxInFlight_;
  const std::int64_t maxBytes_;
  const double stallTimeout_;
  const std::int64_t minBytesPerSecond_;
  const FreeSpace freeSpaceOverride_;

  mutable Mutex lock_;
  bool isEnabled_ VANTOREL_GUARDED_BY(lock_);
  std::shared_ptr<UploadStore> store_ VANTOREL_GUARDED_BY(lock_);
  std::int64_t inFlight_ VANTOREL_GUARDED_BY(lock_) = 0;
  std::int64_t reservedBytes_ VANTOREL_GUARDED_BY(lock_) = 0;
  // Only clients with uploads in flight.
  std::map<std::string, std::int64_t> inFlightByClient_ VANTOREL_GUARDED_BY(lock_);
  struct Held {
    std::shared_ptr<Slot> slot;
    std::string client;
    std::int64_t declared = 0;
  };
  std::vector<Held> held_ VANTOREL_GUARDED_BY(lock_);  // the admitted uploads that can give way

  // The uploads of `client` in flight.
  std::int64_t inFlightOf(const std::string& client) const VANTOREL_REQUIRES(lock_);
  // The upload to give way to a newcomer from `client`, if any.
  std::optional<std::size_t> slotToTake(const std::string& client, double now) const
      VANTOREL_REQUIRES(lock_);
  // Stops counting one admission.
  void uncount(std::int64_t declared, const std::string& client) VANTOREL_REQUIRES(lock_);

  // Whether `declaredBytes` more fit beside every reservation (less `freedBytes`, about to be
  // given back) with the margin left. Reads the free space (a statvfs) under the lock.
  bool hasRoomFor(std::int64_t declaredBytes, std::int64_t freedBytes = 0) const
      VANTOREL_REQUIRES(lock_);
};

}  // namespace vantorel
