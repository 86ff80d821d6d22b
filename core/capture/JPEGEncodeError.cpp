/*
 * Turns an encode error into text by a switch on its kind, reading the value only where the kind
 * carries one.
 */
#include "core/capture/JPEGEncodeError.h"

namespace vantorel {

std::string JPEGEncodeError::description() const {
  switch (kind) {
    case Kind::unsupportedPixelFormat:
      return "unsupportedPixelFormat(" + std::to_string(value) + ")";
    case Kind::lockFailed:
      return "lockFailed(" + std::to_string(value) + ")";
    case Kind::contextFailed:
      return "contextFailed";
    case Kind::encodeFailed:
      return "encodeFailed";
  }
  // Reached only when kind holds a number outside the enumerators.
  return "encodeFailed";
}

}  // namespace vantorel
