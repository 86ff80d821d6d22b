// Coverage-guided fuzzing of the request parser and the router on arbitrary bytes.
//
// Beyond the sanitizers' checks (no read outside the input, no undefined behaviour), it traps
// when a result breaks what the parser and the router promise: a parsed head never holds more
// text than the head itself, a path always begins with "/", and an upload name holds a "/" only
// where the address spelled one as "%2F".
#include <cstddef>
#include <cstdint>
#include <span>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto request = vantorel::HTTPRequest::parse(bytes)) {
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
