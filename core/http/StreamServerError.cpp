/*
 * Turns a start failure into display text, with a fixed phrase for a bind failure that carries no
 * system error.
 */
#include "core/http/StreamServerError.h"

namespace vantorel {

std::string StreamServerError::description() const {
  switch (kind) {
    case Kind::bindFailed:
      return error ? error.message() : std::string("the listener could not be opened");
    case Kind::alreadyRunning:
      return "already running";
    case Kind::cancelled:
      return "cancelled";
  }
  return {};
}

}  // namespace vantorel
