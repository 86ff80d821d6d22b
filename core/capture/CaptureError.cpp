/*
 * Turns capture errors into display text, choosing by the error's kind or by the type the variant
 * holds.
 */
#include "core/capture/CaptureError.h"

namespace vantorel {

std::string CaptureError::description() const {
  switch (kind) {
    case Kind::unknownSource:
      return "That source is no longer available. Pick another.";
    case Kind::noPermission:
      return reason;
  }
  // Reached only when kind holds a value outside its enumerators.
  return {};
}

std::string describe(const CaptureStartError& error) {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

}  // namespace vantorel
