/*
 * Builds the two kinds of route that carry values and renders routes as text. Each factory moves
 * its strings into the fields of its own kind and leaves the others empty, so the defaulted
 * equality is not disturbed by fields the kind does not use.
 */
#include "core/http/Route.h"

namespace vantorel {

Route Route::uploadFile(std::string participant, std::string filename) {
  Route route(Kind::uploadFile);
  route.participant_ = std::move(participant);
  route.filename_ = std::move(filename);
  return route;
}

Route Route::resumableUpload(std::string uploadID) {
  // An empty id is kept as it is and prints as "resumableUpload(id: )".
  Route route(Kind::resumableUpload);
  route.uploadID_ = std::move(uploadID);
  return route;
}

std::string Route::description() const {
  if (kind_ == Kind::resumableUpload) return "resumableUpload(id: " + uploadID_ + ")";
  // Kinds without values print as their bare name; only uploadFile gets past this line.
  if (kind_ != Kind::uploadFile) return std::string(toString(kind_));
  return "uploadFile(participant: " + participant_ + ", filename: " + filename_ + ")";
}

// The views point at string literals, so they stay valid after the call. The switch has no
// default, which lets compiler warnings point out a Kind added without a name.
std::string_view toString(Route::Kind kind) {
  switch (kind) {
    case Route::Kind::uploadFile:
      return "uploadFile";
    case Route::Kind::resumableUpload:
      return "resumableUpload";
    case Route::Kind::index:
      return "index";
    case Route::Kind::stream:
      return "stream";
    case Route::Kind::updates:
      return "updates";
    case Route::Kind::status:
      return "status";
    case Route::Kind::brandImage:
      return "brandImage";
    case Route::Kind::brandFont:
      return "brandFont";
    case Route::Kind::help:
      return "help";
    case Route::Kind::uploadPage:
      return "uploadPage";
    case Route::Kind::uploadStatus:
      return "uploadStatus";
    case Route::Kind::join:
      return "join";
    case Route::Kind::access:
      return "access";
    case Route::Kind::screens:
      return "screens";
    case Route::Kind::screen:
      return "screen";
    case Route::Kind::screensPDF:
      return "screensPDF";
    case Route::Kind::notFound:
      return "notFound";
    case Route::Kind::methodNotAllowed:
      return "methodNotAllowed";
    case Route::Kind::notImplemented:
      return "notImplemented";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "unknown";
}

}  // namespace vantorel
