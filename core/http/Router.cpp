#include "core/http/Router.h"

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

Route route(const HTTPRequest& request) {
  if (request.method != "PUT") {
    if (auto resumable = resumableUploadRoute(request.path)) return *resumable;
  }
  if (request.method == "PUT") {
    return uploadFileRoute(request.path).value_or(Route::Kind::methodNotAllowed);
  }
  if (request.method == "POST") {
    return request.path == "/access" ? Route(Route::Kind::access) : Route::Kind::methodNotAllowed;
  }
  if (request.method == "GET" || request.method == "HEAD") {
    for (const auto& [path, kind] : kGetRoutes) {
      if (request.path == path) return kind;
    }
    if (request.path.starts_with(kScreenPrefix)) return Route::Kind::screen;
    return Route::Kind::notFound;
  }
  return Route::Kind::methodNotAllowed;
}

}  // namespace vantorel::Router
