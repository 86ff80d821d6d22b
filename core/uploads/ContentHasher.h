// A running 128-bit hash of an upload's bytes (xxHash's XXH3-128): fast enough to run on every
// chunk as it reaches the disk, and wide enough that two different photos of the same name and
// length are never taken for the same file.
//
// Owned by one upload (shared between its sink, which feeds it, and the flow, which reads the
// digest once the bytes are all written). Not thread-safe: the sink updates it on its own queue,
// the flow reads it only after the sink's last operation has completed.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <span>

namespace vantorel {

struct ContentDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const ContentDigest&) const = default;
};

class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  // Appends `bytes` to the hashed stream.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of every byte given so far (the hasher goes on accepting bytes).
  [[nodiscard]] ContentDigest digest() const;

 private:
  struct StateDeleter {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
};

}  // namespace vantorel
