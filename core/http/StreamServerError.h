// Why the stream server could not start.
#pragma once

#include <string>
#include <system_error>

namespace vantorel {

struct StreamServerError {
  enum class Kind {
    bindFailed,      // the listener could not be opened or bound; `error` says why
    alreadyRunning,  // start() while a listener exists
    cancelled,       // the server went away before its listener was ready
  };

  Kind kind = Kind::bindFailed;
  std::error_code error;  // the system's error, for bindFailed

  // The text the coordinator shows after "Can't listen on port N: ". For bindFailed the system's
  // own text ("Address already in use", "Permission denied"); otherwise "already running" or
  // "cancelled".
  [[nodiscard]] std::string description() const;

  bool operator==(const StreamServerError&) const = default;
};

}  // namespace vantorel
