// What the fuzz targets share: the trap of a broken property, and a reader that takes the
// input's bytes in order, giving 0 once they run out, so every input decodes to some case.
// Header-only; each target is one program on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

// Traps (under libFuzzer, a crash it keeps and reports) when a property does not hold.
inline void check(bool condition) {
  if (!condition) std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool has(std::size_t bytes) const { return size_ - at_ >= bytes; }
  std::uint8_t byte() { return has(1) ? data_[at_++] : 0; }
  // Little-endian.
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::int16_t signedWord() { return static_cast<std::int16_t>(word()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
