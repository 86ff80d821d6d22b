// Why an update check found no answer: the feed address, the transfer, or the feed document.
//
// A plain value; description() is the text logged and shown for a check the user started.
#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

struct UpdateCheckError {
  enum class Code {
    noFeed,          // no feed address is known
    unsafeAddress,   // value: the address (not https, and not http on a loopback host)
    transferFailed,  // value: the transfer library's message
    timedOut,        // number: the time limit in milliseconds
    httpStatus,      // number: the status code other than 200
    tooLarge,        // number: the size limit in bytes
    notJSON,         // value: the parser's message
    invalidFeed,     // value: what is wrong with the document
  };

  Code code;
  std::string value;
  std::int64_t number = 0;

  // "update feed answered HTTP 404", "update feed is larger than 65536 bytes", ...
  [[nodiscard]] std::string description() const;

  bool operator==(const UpdateCheckError&) const = default;
};

}  // namespace vantorel
