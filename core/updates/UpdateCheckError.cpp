/*
 * Turns an error value into one readable sentence: the code picks the wording, and value or number
 * fills in the detail that code carries.
 */
#include "core/updates/UpdateCheckError.h"

#include <cstdio>

namespace vantorel {

std::string UpdateCheckError::description() const {
  switch (code) {
    case Code::noFeed:
      return "no update feed is configured";
    case Code::unsafeAddress:
      return "update feed address must be https (http only on this machine): " + value;
    case Code::transferFailed:
      return "update feed could not be fetched: " + value;
    case Code::timedOut: {
      char seconds[32];
      // %g drops trailing zeros, so 15000 ms reads "15 s" and 2500 ms reads "2.5 s".
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(number) / 1000.0);
      return std::string("update feed did not answer within ") + seconds + " s";
    }
    case Code::httpStatus:
      return "update feed answered HTTP " + std::to_string(number);
    case Code::tooLarge:
      return "update feed is larger than " + std::to_string(number) + " bytes";
    case Code::notJSON:
      return "update feed is not valid JSON: " + value;
    case Code::invalidFeed:
      return "update feed is invalid: " + value;
  }
  // Reached only when code holds a value outside the enumerators.
  return {};
}

}  // namespace vantorel
