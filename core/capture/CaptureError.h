// The capture engine's own errors, and what its operations fail with.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "core/capture/CaptureService.h"

namespace vantorel {

struct CaptureError {
  enum class Kind {
    unknownSource,  // the source is not in the latest listing
    noPermission,   // the shareable content cannot be read
    unavailable,    // the desktop's screen-sharing service is not running; `message` says so
  };

  Kind kind = Kind::unknownSource;
  // Only for unavailable: the service's own text.
  std::string message;

  static CaptureError unknownSource() { return {Kind::unknownSource}; }
  static CaptureError noPermission() { return {Kind::noPermission}; }
  static CaptureError unavailable(std::string message) {
    return {Kind::unavailable, std::move(message)};
  }

  // The text every caller shows:
  //   unknownSource: "That source is no longer available. Pick another."
  //   noPermission:  "Screen Recording permission is required. Allow Vantorel in System
  //                   Settings › Privacy & Security › Screen & System Audio Recording, then
  //                   relaunch Vantorel." (one line)
  //   unavailable:    the service's text, e.g. "Vantorel can't share the screen:
  //                   xdg-desktop-portal is not running." (one line)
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
