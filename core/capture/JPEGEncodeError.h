// Why a frame could not be encoded as JPEG. A value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

struct JPEGEncodeError {
  enum class Kind {
    unsupportedPixelFormat,  // value: the buffer's pixel format code
    lockFailed,              // value: the non-zero status the lock returned
    contextFailed,           // the pixels cannot be wrapped, or the scaled bitmap cannot be made
    encodeFailed,            // the JPEG writer cannot be created or cannot finish the image
  };

  Kind kind = Kind::encodeFailed;
  std::int64_t value = 0;  // meaningful for unsupportedPixelFormat and lockFailed only

  static JPEGEncodeError unsupportedPixelFormat(std::uint32_t format) {
    return {Kind::unsupportedPixelFormat, format};
  }
  static JPEGEncodeError lockFailed(std::int32_t status) { return {Kind::lockFailed, status}; }
  static JPEGEncodeError contextFailed() { return {Kind::contextFailed, 0}; }
  static JPEGEncodeError encodeFailed() { return {Kind::encodeFailed, 0}; }

  // The case name, with the value in decimal in parentheses for the two cases that carry one:
  // "unsupportedPixelFormat(1380401729)", "lockFailed(-6)", "contextFailed", "encodeFailed".
  std::string description() const;

  friend bool operator==(const JPEGEncodeError&, const JPEGEncodeError&) = default;
};

}  // namespace vantorel
