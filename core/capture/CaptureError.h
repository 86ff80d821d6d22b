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
    noPermission,   // the shareable content cannot be read (no screen can be seen)
  };

  Kind kind = Kind::unknownSource;
  // noPermission: why no screen can be seen, in the capture service's words, which name the
  // cause and what to do ("Vantorel can't see a screen: DISPLAY is not set. Start it from your
  // desktop session."). Empty for unknownSource.
  std::string reason;

  static CaptureError unknownSource() { return {Kind::unknownSource, {}}; }
  static CaptureError noPermission(std::string reason) {
    return {Kind::noPermission, std::move(reason)};
  }

  // The text every caller shows:
  //   unknownSource: "That source is no longer available. Pick another."
  //   noPermission:  the reason.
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
