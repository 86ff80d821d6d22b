#include "core/http/Router.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/http/PercentEncoding.h"

namespace vantorel::Router {

namespace {

constexpr std::string_view kUploadPrefix = "/upload/";

constexpr std::string_view kScreenPrefix = "/screens/";

constexpr std::array<std::pair<std::string_view, Route::Kind>, 15> kGetRoutes = {{
    {"/", Route::Kind::index},
    {"/index.html", Route::Kind::index},
    {"/stream", Route::Kind::stream},
    {"/updates", Route::Kind::updates},
    {"/status", Route::Kind::status},
    {"/brand/image", Route::Kind::brandImage},
    {"/brand/font", Route::Kind::brandFont},
    {"/upload", Route::Kind::uploadPage},
    {"/upload/", Route::Kind::uploadPage},
    {"/upload/status", Route::Kind::uploadStatus},
    {"/help", Route::Kind::help},
    {"/help/", Route::Kind::help},
    {"/join", Route::Kind::join},
    {"/screens", Route::Kind::screens},
    {"/screens.pdf", Route::Kind::screensPDF},
}};

// The methods of RFC 9110 and PATCH: a request with any other method is not understood (501);
// one of these on a route that does not take it is not allowed there (405).
constexpr std::array<std::string_view, 9> kRecognisedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The GET route of `path`, if it has one.
std::optional<Route::Kind> getRoute(std::string_view path) {
  for (const auto& [getPath, kind] : kGetRoutes) {
    if (path == getPath) return kind;
  }
  if (path.starts_with(kScreenPrefix)) return Route::Kind::screen;
  return std::nullopt;
}

// `piece` with every "%XX" turned into its byte, or the piece unchanged when an escape is broken
// or the decoded bytes are not UTF-8.
std::string decodedOrRaw(std::string_view piece) {
  return PercentEncoding::decode(piece).value_or(std::string(piece));
}

}  // namespace

std::optional<Route> uploadFileRoute(std::string_view path) {
  if (!path.starts_with(kUploadPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kUploadPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view participant = rest.substr(0, slash);
  const std::string_view filename = rest.substr(slash + 1);
  if (participant.empty() || filename.empty() || filename.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return Route::uploadFile(decodedOrRaw(participant), decodedOrRaw(filename));
}

std::optional<Route> resumableUploadRoute(std::string_view path) {
  constexpr std::string_view kCollection = "/upload/files";
  if (!path.starts_with(kCollection)) return std::nullopt;
  std::string_view rest = path.substr(kCollection.size());
  if (rest.empty()) return Route::resumableUpload({});
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return Route::resumableUpload(std::string(rest));
}

std::string_view allowedMethods(std::string_view path) {
  if (getRoute(path)) return "GET, HEAD";
  if (path == "/access") return "POST";
  if (uploadFileRoute(path)) return "PUT";
  return {};
}

Route route(const HTTPRequest& request) {
  const std::string_view method = request.method;
  if (std::find(kRecognisedMethods.begin(), kRecognisedMethods.end(), method) ==
      kRecognisedMethods.end()) {
    return Route::Kind::notImplemented;
  }
  // The resumable uploads' handler answers the methods it does not take itself.
  if (method != "PUT") {
    if (auto resumable = resumableUploadRoute(request.path)) return *resumable;
  }
  const std::string_view allowed = allowedMethods(request.path);
  if (allowed.empty()) return Route::Kind::notFound;
  if (method == "PUT" && allowed == "PUT") return *uploadFileRoute(request.path);
  if (method == "POST" && allowed == "POST") return Route::Kind::access;
  if (method == "GET" || method == "HEAD") {
    if (auto kind = getRoute(request.path)) return *kind;
  }
  return Route::Kind::methodNotAllowed;
}

}  // namespace vantorel::Router
