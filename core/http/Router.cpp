#include "core/http/Router.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/http/PercentEncoding.h"

namespace vantorel::Router {

namespace {

constexpr std::string_view kUploadPrefix = "/upload/";

constexpr std::array<std::pair<std::string_view, Route::Kind>, 12> kGetRoutes = {{
    {"/", Route::Kind::index},
    {"/index.html", Route::Kind::index},
    {"/stream", Route::Kind::stream},
    {"/status", Route::Kind::status},
    {"/brand/image", Route::Kind::brandImage},
    {"/brand/font", Route::Kind::brandFont},
    {"/upload", Route::Kind::uploadPage},
    {"/upload/", Route::Kind::uploadPage},
    {"/upload/status", Route::Kind::uploadStatus},
    {"/help", Route::Kind::help},
    {"/help/", Route::Kind::help},
    {"/join", Route::Kind::join},
}};

// The methods of RFC 9110 and PATCH: a request with any other method is not understood (501);
// one of these on a route that does not take it is not allowed there (405).
constexpr std::array<std::string_view, 9> kRecognisedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool isGetPath(std::string_view path) {
  for (const auto& [getPath, kind] : kGetRoutes) {
    if (path == getPath) return true;
  }
  return false;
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

std::string_view allowedMethods(std::string_view path) {
  if (isGetPath(path)) return "GET, HEAD";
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
  const std::string_view allowed = allowedMethods(request.path);
  if (allowed.empty()) return Route::Kind::notFound;
  if (method == "PUT" && allowed == "PUT") return *uploadFileRoute(request.path);
  if (method == "POST" && allowed == "POST") return Route::Kind::access;
  if ((method == "GET" || method == "HEAD") && isGetPath(request.path)) {
    for (const auto& [path, kind] : kGetRoutes) {
      if (request.path == path) return kind;
    }
  }
  return Route::Kind::methodNotAllowed;
}

}  // namespace vantorel::Router
