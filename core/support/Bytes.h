// Byte buffers and the shared immutable frame type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// A growable buffer of raw bytes: request bodies, JPEG images, file contents.
using Bytes = std::vector<std::uint8_t>;

// One JPEG image, immutable once made and shared by reference between the broadcaster's latest
// frame and every viewer; it is never copied per viewer.
using Frame = std::shared_ptr<const Bytes>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vantorel
