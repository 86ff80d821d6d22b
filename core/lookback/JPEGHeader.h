// What a JPEG's header says: its size and the colour model of its components, read without
// decoding the image.
//
// A pure function; safe from any thread.
#pragma once

#include <optional>

#include "core/support/Bytes.h"

namespace vantorel {

struct JPEGHeader {
  enum class Colour { rgb, gray, cmyk };
  int width = 0;
  int height = 0;
  Colour colour = Colour::rgb;

  // The header of `jpeg`, or nothing when it is not a JPEG libjpeg-turbo can read.
  [[nodiscard]] static std::optional<JPEGHeader> read(const Bytes& jpeg);
};

}  // namespace vantorel
