// The room's optional access code: who may see the stream and upload.
//
// With a code set, a browser proves once that it knows the code and then carries a cookie
// "vantorel_access" whose value is HMAC-SHA-256(key, code) in lower-case hex, with `key` 32
// random bytes made when the gate is created. A restart (a new key) or another code therefore
// invalidates every cookie given out before. Codes and cookies are compared in constant time.
//
// Wrong codes are limited per client (ClientAddress::client: an IPv4 address or an IPv6 /64):
// after kMaxFailures wrong codes within kWindow seconds the client is refused until its oldest
// failure in the window is older than kWindow. Codes sent from another site's page are never
// tried, so no web page can use up its visitor's tries.
//
// Thread-safety: code(), cookieValue(), admits() and matches() read constant state and are safe
// from any thread; the failure record is guarded by its own lock, so retryAfter() and
// recordFailure() are safe from any thread too.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"
#include "core/http/ClientAddress.h"
#include "core/http/HTTPRequest.h"
#include "core/http/Route.h"
#include "core/support/Bytes.h"
#include "core/support/Logger.h"
#include "core/support/Mutex.h"

namespace vantorel {

class AccessGate {
 public:
  // Wrong codes allowed per client address within the window (seconds).
  static constexpr int kMaxFailures = 10;
  static constexpr double kWindow = 60.0;
  static constexpr std::string_view kCookieName = "vantorel_access";

  // A gate for `code` (non-empty) with the HMAC key `key` (tests pass a fixed one).
  AccessGate(std::string code, Bytes key);

  // The gate for the configured setting (VantorelConfig::accessCode): none for no setting;
  // "auto" makes a random 6-digit code; any other value is used as the code as it stands (the
  // configuration has checked it). The key comes from the system's random source.
  [[nodiscard]] static std::shared_ptr<AccessGate> make(const std::optional<std::string>& setting);

  // The code to show the presenter ("482913").
  [[nodiscard]] const std::string& code() const { return code_; }
  // The cookie value a browser gets once it has shown the code.
  [[nodiscard]] const std::string& cookieValue() const { return cookieValue_; }
  // "Set-Cookie: vantorel_access=<value>; HttpOnly; SameSite=Strict; Path=/" (a session cookie).
  [[nodiscard]] std::string setCookieHeader() const;

  // True when any "vantorel_access" cookie in any of the request's Cookie headers carries the
  // current cookie value (a stale cookie next to the current one does not shut a browser out).
  [[nodiscard]] bool admits(const HTTPRequest& request) const;
  // True when `candidate` is the code; takes the same time whatever `candidate` is.
  [[nodiscard]] bool matches(std::string_view candidate) const;

  // True when the request comes from another site's page: a "Sec-Fetch-Site" other than
  // "same-origin" or "none", or an "Origin" other than "http://" followed by the Host header.
  [[nodiscard]] static bool isCrossSite(const HTTPRequest& request);

  // The answer that takes the place of serving `route` to `peer`, or none when the route may be
  // served as usual:
  //  - the viewer and upload pages: served with the current cookie; with a "code" field in the
  //    query (and not cross-site) the code is tried as the form's would be, returning to the
  //    page without its query; otherwise the code page;
  //  - the stream, both status documents, the brand files and uploads: served with the current
  //    cookie, else "403 Forbidden" {"error":"access code required"};
  //  - every other route (help, join, not found, not allowed) as usual.
  // `now` is monotonic seconds, for the wrong-code limit.
  [[nodiscard]] std::optional<Bytes> screen(const HTTPRequest& request, const Route& route,
                                            const ClientAddress& peer, double now,
                                            const std::optional<BrandConfig>& brand);

  // The answer to the code form's body ("code=...&next=..."): too many wrong codes from the
  // peer's client → "429 Too Many Requests" with Retry-After and the code page saying so; the
  // right code → "303 See Other" to `next` (a gated page, else "/") with the cookie; a wrong one
  // → the code page again with the wrong-code line, logged at info level with the peer's address
  // but never the code. (Cross-site forms are refused before their body is read.)
  [[nodiscard]] Bytes answerForm(std::string_view body, const ClientAddress& peer, double now,
                                 const std::optional<BrandConfig>& brand);

  // Seconds (at least 1, rounded up) `client` must wait before its next try, or none when it may
  // try now. `now` is any monotonic time in seconds.
  [[nodiscard]] std::optional<std::int64_t> retryAfter(const std::string& client, double now);
  // Notes one wrong code from `client` at `now`.
  void recordFailure(const std::string& client, double now);

 private:
  [[nodiscard]] Bytes mac(std::string_view text) const;
  // Tries `candidate` for the page `next`: as answerForm describes.
  [[nodiscard]] Bytes tryCode(const std::optional<std::string>& candidate, std::string_view next,
                              const ClientAddress& peer, double now,
                              const std::optional<BrandConfig>& brand);

  // Constant after construction.
  const std::string code_;
  const Bytes key_;
  const Bytes codeMac_;
  const std::string cookieValue_;
  const Logger logger_{"server"};

  Mutex lock_;
  // The times of recent failures per client, oldest first.
  std::map<std::string, std::deque<double>, std::less<>> failures_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
