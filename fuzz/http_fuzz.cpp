// Coverage-guided fuzzing of the request parser and the router on arbitrary bytes.
//
// Beyond the sanitizers' checks (no read outside the input, no undefined behaviour), it traps
// when a result breaks what the parser and the router promise: a parsed head never holds more
// text than the head itself, a path always begins with "/", and an upload name holds a "/" only
// where the address spelled one as "%2F". For the refusals: a parsed head is at most 16 KiB, ends
// every line in CRLF, declares at most one valid length and has no Transfer-Encoding unless it is a
// GET or HEAD; a head is "too large" only past 16 KiB of input and "incomplete" only while the
// input holds no blank line within the cap; and once a prefix of the input is parsed or refused,
// every longer input gives the same outcome (the connection re-reads its growing buffer).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/http/HTTPRequest.h"
#include "core/http/Router.h"

namespace {

std::size_t encodedSlashes(std::string_view path) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F')) {
      ++count;
    }
  }
  return count;
}

std::size_t slashes(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += c == '/' ? 1 : 0;
  return count;
}

void checkUploadRoute(std::string_view path, const vantorel::Route& route) {
  if (route.kind() != vantorel::Route::Kind::uploadFile) return;
  if (route.participant().empty() || route.filename().empty()) __builtin_trap();
  if (slashes(route.participant()) + slashes(route.filename()) > encodedSlashes(path)) {
    __builtin_trap();
  }
}

using Outcome = vantorel::HTTPRequest::Outcome;

void checkReading(std::string_view input, const vantorel::HTTPRequest::Reading& reading) {
  constexpr std::size_t kCap = vantorel::HTTPRequest::kMaxHeadBytes;
  if (reading.request.has_value() != (reading.outcome == Outcome::parsed)) __builtin_trap();
  if (reading.outcome == Outcome::tooLarge && input.size() <= kCap) __builtin_trap();
  if (reading.outcome == Outcome::incomplete &&
      (input.size() > kCap || input.substr(0, kCap).find("\n\n") != std::string_view::npos ||
       input.substr(0, kCap).find("\n\r\n") != std::string_view::npos)) {
    __builtin_trap();
  }
  if (!reading.request) return;
  const vantorel::HTTPRequest& request = *reading.request;
  const auto headLength = static_cast<std::size_t>(request.headLength);
  if (headLength > kCap || headLength > input.size()) __builtin_trap();
  const std::string_view head = input.substr(0, headLength);
  if (!head.ends_with("\r\n\r\n")) __builtin_trap();
  for (std::size_t lf = head.find('\n'); lf != std::string_view::npos;
       lf = head.find('\n', lf + 1)) {
    if (lf == 0 || head[lf - 1] != '\r') __builtin_trap();
  }
  if (request.headers.contains("content-length") && !request.contentLength()) __builtin_trap();
  if (request.method != "GET" && request.method != "HEAD" &&
      request.headers.contains("transfer-encoding")) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vantorel::HTTPRequest::Reading reading = vantorel::HTTPRequest::read(bytes);
  checkReading(input, reading);
  // The same outcome for the input cut at a random-looking point, once that prefix is decided.
  if (size > 1) {
    const vantorel::HTTPRequest::Reading prefix = vantorel::HTTPRequest::read(
        bytes.first(static_cast<std::size_t>(data[0]) * size / 256 + 1));
    if (prefix.outcome != Outcome::incomplete &&
        (prefix.outcome != reading.outcome || prefix.request != reading.request)) {
      // A parsed prefix and the whole input agree on everything but what follows the head.
      __builtin_trap();
    }
  }
  // The same input behind a long header line, so that inputs of any size reach the head cap.
  if (size > 0 && (data[0] & 1) != 0) {
    std::string padded = "GET / HTTP/1.1\r\nHost: t\r\nX: ";
    padded.append(vantorel::HTTPRequest::kMaxHeadBytes - 64, 'p');
    padded.append(input);
    checkReading(padded, vantorel::HTTPRequest::read(padded));
  }
  if (const auto request = vantorel::HTTPRequest::parse(bytes)) {
    if (request != reading.request) __builtin_trap();
    if (request->headLength < 4 || static_cast<std::size_t>(request->headLength) > size) {
      __builtin_trap();
    }
    std::size_t stored = request->method.size() + request->path.size();
    for (const auto& [name, value] : request->headers) stored += name.size() + value.size();
    if (stored > static_cast<std::size_t>(request->headLength)) __builtin_trap();
    if (request->path.empty() || request->path.front() != '/') __builtin_trap();
    if (request->path.find('?') != std::string::npos) __builtin_trap();
    if (const auto length = request->contentLength(); length && *length < 0) __builtin_trap();

    const vantorel::Route route = vantorel::Router::route(*request);
    checkUploadRoute(request->path, route);
  }

  // The upload address rules on their own, with any bytes as the path.
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (const auto route = vantorel::Router::uploadFileRoute(path)) checkUploadRoute(path, *route);
  return 0;
}
