// Fetches an update feed document over HTTPS with libcurl, within fixed limits.
//
// Only https:// addresses are fetched, and http:// ones whose host is this machine (localhost,
// 127.0.0.0/8, [::1]), which the tests serve. Redirects are followed by hand, each new address
// passing the same check, up to a limit. The whole fetch has one time limit and the body a size
// limit; anything but "200" is a failure.
// Thread-safety: fetch() blocks the calling thread (never call it on a serial queue) and may run
// on several threads at once.
#pragma once

#include <atomic>
#include <string>

#include "core/support/Result.h"
#include "core/updates/UpdateCheckError.h"

namespace vantorel::CurlFeedChecker {

struct Limits {
  double timeout = 10.0;              // seconds for the whole fetch, redirects included
  std::int64_t maxBytes = 64 * 1024;  // the largest body accepted
  int maxRedirects = 3;
};

// True when `url` may be fetched: https, or http on a loopback host.
[[nodiscard]] bool isAllowedAddress(const std::string& url);

// The body of the document at `url`. `cancelled` is polled during the transfer; once it is true
// the fetch ends with transferFailed. `userAgent` is sent as the User-Agent header.
[[nodiscard]] Result<std::string, UpdateCheckError> fetch(const std::string& url,
                                                          const Limits& limits,
                                                          const std::string& userAgent,
                                                          const std::atomic<bool>& cancelled);

}  // namespace vantorel::CurlFeedChecker
