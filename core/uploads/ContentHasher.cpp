#include "core/uploads/ContentHasher.h"

#include <new>

// On x86-64 the library picks the widest vector unit at run time (AVX2 where there is one):
// half the CPU of its SSE2 baseline, about 0.04 CPU-seconds per GiB. Same digests either way.
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

namespace vantorel {

ContentHasher::ContentHasher() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_128bits_reset(state_.get());
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
  XXH3_128bits_update(state_.get(), bytes.data(), bytes.size());
}

ContentDigest ContentHasher::digest() const {
  const XXH128_hash_t hash = XXH3_128bits_digest(state_.get());
  return ContentDigest{hash.high64, hash.low64};
}

}  // namespace vantorel
