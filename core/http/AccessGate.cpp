/*
 * Stands between a parsed request and its route when an access code is set. The code is keyed and
 * hashed once at construction, and the hex form of that hash is the cookie which admits() looks
 * for. screen() handles an incoming request and answerForm() a posted form; both hand a submitted
 * code to tryCode(). That checks the client's wait first, then the code, and either redirects with
 * the cookie or records a failure. After construction only the failure record changes, under its
 * own lock.
 */
#include "core/http/AccessGate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

#include "core/config/VantorelConfig.h"
#include "core/http/HTTPResponse.h"
#include "core/http/PercentEncoding.h"
#include "core/pages/AccessPage.h"

namespace vantorel {

namespace {

constexpr std::size_t kKeyBytes = 32;
// Addresses remembered before expired ones are swept out.
constexpr std::size_t kSweepThreshold = 1024;

// `count` bytes from the kernel's random source; getrandom blocks only before the pool is ready
// at boot, and never fails for requests this small once it is.
Bytes randomBytes(std::size_t count) {
  Bytes bytes(count);
  // getrandom may deliver fewer bytes than asked, so `filled` is both the progress and the offset
  // of the next call. A call that returns nothing leaves it unchanged and is repeated.
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first, so 0x0e becomes "0e". Leading zeros are kept and the text is exactly twice
    // as long as the input.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// Six decimal digits, uniformly distributed (rejection sampling avoids the modulo bias).
std::string randomDigits() {
  constexpr std::uint32_t kRange = 1000000;
  // The largest multiple of kRange that fits: 4294 * 1000000 = 4294000000. Draws from there up are
  // thrown away, since they would make the low codes slightly more likely.
  constexpr std::uint32_t kLimit = (0xffffffffu / kRange) * kRange;
  for (;;) {
    const Bytes bytes = randomBytes(4);
    const std::uint32_t value = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                std::uint32_t{bytes[2]} << 8 | bytes[3];
    if (value >= kLimit) continue;
    std::string digits = std::to_string(value % kRange);
    // The remainder is at most 999999, so the padding count cannot go below zero: 42 becomes
    // "000042".
    return std::string(6 - digits.size(), '0') + digits;
  }
}

// Calls `visit` with the value of every cookie called `name` in a Cookie header
// ("a=1; vantorel_access=ff; vantorel_access=0e") until it returns true; true when one did.
bool anyCookie(std::string_view header, std::string_view name,
               const std::function<bool(std::string_view)>& visit) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    // The last pair has no semicolon and must empty the header explicitly: npos + 1 wraps to 0, so
    // substr would return the whole text again and the loop would not end.
    header =
        semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    // The first '=' splits the pair, so a value may contain more of them. The name must match
    // exactly, including case.
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    if (visit(pair.substr(eq + 1))) return true;
  }
  return false;
}

// The sizes are compared first because std::equal takes no end for `b` and would read past it. The
// casts matter too: tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The returned view borrows from the request and must not outlive it.
std::optional<std::string_view> header(const HTTPRequest& request, std::string_view name) {
  const auto found = request.headers.find(name);
  if (found == request.headers.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Members are initialised in the order the class declares them. mac() reads key_, so key_ has to
// stay declared before codeMac_, and codeMac_ before cookieValue_.
AccessGate::AccessGate(std::string code, Bytes key)
    : code_(std::move(code)),
      key_(std::move(key)),
      codeMac_(mac(code_)),
      cookieValue_(hex(codeMac_)) {}

// A null result means no gate at all, and callers then skip screening.
std::shared_ptr<AccessGate> AccessGate::make(const std::optional<std::string>& setting) {
  if (!setting) return nullptr;
  std::string code = *setting == VantorelConfig::automaticAccessCode ? randomDigits() : *setting;
  return std::make_shared<AccessGate>(std::move(code), randomBytes(kKeyBytes));
}

std::string AccessGate::setCookieHeader() const {
  return "Set-Cookie: " + std::string(kCookieName) + "=" + cookieValue_ +
         "; HttpOnly; SameSite=Strict; Path=/";
}

bool AccessGate::admits(const HTTPRequest& request) const {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the length must be checked
  // first. It reveals nothing secret: the value is 64 hex digits for any code.
  const auto current = [this](std::string_view value) {
    return value.size() == cookieValue_.size() &&
           CRYPTO_memcmp(value.data(), cookieValue_.data(), cookieValue_.size()) == 0;
  };
  return std::any_of(request.cookies.begin(), request.cookies.end(), [&](const std::string& line) {
    return anyCookie(line, kCookieName, current);
  });
}

bool AccessGate::isCrossSite(const HTTPRequest& request) {
  if (const auto site = header(request, "sec-fetch-site")) {
    if (*site != "same-origin" && *site != "none") return true;
  }
  if (const auto origin = header(request, "origin")) {
    const auto host = header(request, "host");
    return !host || !equalsIgnoringCase(*origin, "http://" + std::string(*host));
  }
  return false;
}

bool AccessGate::matches(std::string_view candidate) const {
  // Comparing hashes instead of the texts gives both sides the same length, however long the
  // candidate is.
  const Bytes candidateMac = mac(candidate);
  return CRYPTO_memcmp(candidateMac.data(), codeMac_.data(), codeMac_.size()) == 0;
}

std::optional<Bytes> AccessGate::screen(const HTTPRequest& request, const Route& route,
                                        const ClientAddress& peer, double now,
                                        const std::optional<BrandConfig>& brand) {
  switch (route.kind()) {
    case Route::Kind::index:
    case Route::Kind::uploadPage:
      // A code in the query is tried before the cookie is looked at, so even an admitted browser
      // gets the redirect, or the code page if the code is wrong. A cross-site code is ignored,
      // and the cookie alone decides.
      if (auto code = PercentEncoding::formField(request.query, "code");
          code && !isCrossSite(request)) {
        return tryCode(code, request.path, peer, now, brand);
      }
      if (admits(request)) return std::nullopt;
      return HTTPResponse::html(AccessPage::html(brand, request.path, AccessPage::Notice::none));
    case Route::Kind::stream:
    case Route::Kind::updates:
    case Route::Kind::status:
    case Route::Kind::uploadStatus:
    case Route::Kind::brandImage:
    case Route::Kind::brandFont:
    case Route::Kind::uploadFile:
    case Route::Kind::screens:
    case Route::Kind::screen:
    case Route::Kind::screensPDF:
    case Route::Kind::resumableUpload:
      if (admits(request)) return std::nullopt;
      return HTTPResponse::jsonError("403 Forbidden", "access code required");
    // These routes need no cookie. The access route in particular has to stay open, because it
    // receives the form from browsers that have no cookie yet.
    case Route::Kind::help:
    case Route::Kind::join:
    case Route::Kind::access:
    case Route::Kind::notFound:
    case Route::Kind::methodNotAllowed:
    case Route::Kind::notImplemented:
      return std::nullopt;
  }
  return std::nullopt;
}

Bytes AccessGate::answerForm(std::string_view body, const ClientAddress& peer, double now,
                             const std::optional<BrandConfig>& brand) {
  // A form without "next" leads to "/". One without "code" is passed on as no candidate, which
  // tryCode() counts as a wrong code.
  const std::string next = PercentEncoding::formField(body, "next").value_or("/");
  return tryCode(PercentEncoding::formField(body, "code"), next, peer, now, brand);
}

Bytes AccessGate::tryCode(const std::optional<std::string>& candidate, std::string_view next,
                          const ClientAddress& peer, double now,
                          const std::optional<BrandConfig>& brand) {
  // Checked before the code is compared, so during the wait even the right code is refused.
  if (const auto wait = retryAfter(peer.client, now)) {
    return HTTPResponse::full(
        "429 Too Many Requests", "text/html; charset=utf-8",
        toBytes(AccessPage::html(brand, next, AccessPage::Notice::tooManyTries)),
        {"Retry-After: " + std::to_string(*wait)}, "no-store");
  }
  if (candidate && matches(*candidate)) {
    // `next` comes from the request, so it reaches the Location header only if it names a gated
    // page. The earlier failures stay on record after a success and simply expire.
    const std::string_view target = AccessPage::isGatedPage(next) ? next : "/";
    return HTTPResponse::full("303 See Other", "text/plain; charset=utf-8", {},
                              {"Location: " + std::string(target), setCookieHeader()}, "no-store");
  }
  // The limit counts by `client`, while the log line shows the full address in `text`; for IPv6
  // these differ.
  recordFailure(peer.client, now);
  logger_.info("wrong access code from %{public}s", peer.text);
  return HTTPResponse::html(AccessPage::html(brand, next, AccessPage::Notice::wrongCode));
}

std::optional<std::int64_t> AccessGate::retryAfter(const std::string& client, double now) {
  MutexLock guard(lock_);
  auto found = failures_.find(client);
  if (found == failures_.end()) return std::nullopt;
  std::deque<double>& times = found->second;
  while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
  // An emptied entry is erased at once. recordFailure() relies on this, as it calls back() on
  // every stored deque while sweeping.
  if (times.empty()) {
    failures_.erase(found);
    return std::nullopt;
  }
  if (static_cast<int>(times.size()) < kMaxFailures) return std::nullopt;
  // The client may try again once its oldest failure leaves the window: with ten failures, the
  // oldest at 100.0, and now at 130.5, the wait is 29.5 and the answer 30.
  const double wait = times.front() + kWindow - now;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
}

void AccessGate::recordFailure(const std::string& client, double now) {
  MutexLock guard(lock_);
  // Many clients each trying once must not grow the record without bound.
  if (failures_.size() >= kSweepThreshold) {
    // The newest time decides: an entry goes only when its last failure has left the window.
    std::erase_if(failures_,
                  [now](const auto& entry) { return now - entry.second.back() >= kWindow; });
  }
  // Creates an empty deque for a new client; it is filled before the lock is released, so no other
  // thread sees it empty.
  std::deque<double>& times = failures_[client];
  times.push_back(now);
  while (static_cast<int>(times.size()) > kMaxFailures) times.pop_front();
}

Bytes AccessGate::mac(std::string_view text) const {
  // Sized for the longest digest the library knows, then cut to the length HMAC reports, which is
  // 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  out.resize(length);
  return out;
}

}  // namespace vantorel
