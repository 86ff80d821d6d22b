#include "core/uploads/ContentHasher.h"

#include <new>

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
