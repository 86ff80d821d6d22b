// The capture engine's own errors, and what its operations fail with.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "core/capture/CaptureService.h"

namespace vantorel {

struct CaptureError {
  enum class Kind {
    unknownSource,  // the source is not in the latest listing
    noPermission,   // the shareable content cannot be read
  };

  Kind kind = Kind::unknownSource;

  static CaptureError unknownSource() { return {Kind::unknownSource}; }
  static CaptureError noPermission() { return {Kind::noPermission}; }

  // The text every caller shows:
  //   unknownSource: "That source is no longer available. Pick another."
  //   noPermission:  "Screen Recording permission is required. Allow Vantorel in System
  //                   Settings › Privacy & Security › Screen & System Audio Recording, then
  //                   relaunch Vantorel." (one line)
  std::string description() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// What CaptureEngine::start fails with: the engine's own error, or the capture service's error
// passed on unchanged.
using CaptureStartError = std::variant<CaptureError, CaptureServiceError>;

// The error's description, whichever its type.
std::string describe(const CaptureStartError& error);

}  // namespace vantorel

template <>
struct std::hash<vantorel::CaptureError> {
  std::size_t operator()(const vantorel::CaptureError& e) const {
    return std::hash<int>{}(static_cast<int>(e.kind));
  }
};
