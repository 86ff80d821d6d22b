/*
 * Checks how a method and a path become a Route, and how a Route compares and prints. Most tests
 * build the request by hand, so they exercise the router without the parser; one runs a raw
 * request through both. Upload addresses get their own table, because they carry two
 * percent-decoded names, and each is checked through uploadFileRoute() and again through route(),
 * which must agree. The comparisons rely on Route equality covering the names as well as the kind,
 * which the last test pins.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/http/Router.h"

namespace vantorel {

// gtest finds this by argument-dependent lookup, so it has to stay in Route's own namespace,
// outside the unnamed one. Without it a failed comparison would not show the description.
void PrintTo(const Route& route, std::ostream* out) { *out << route.description(); }

namespace {

using RouteKind = Route::Kind;

// A bare Route::Kind converts to Route, so a row only needs uploadFile() when the route carries
// names.
struct RouteCase {
  const char* method;
  const char* path;
  Route expected;
};

// Skips the parser, so the method keeps its case and the path reaches the router exactly as
// written in the table.
HTTPRequest requestFor(std::string method, std::string path) {
  return HTTPRequest{std::move(method), std::move(path), {}, 0};
}

// The rows fix the order of the checks. An unknown method gives notImplemented even on an unknown
// path, then an unknown path gives notFound, and only a known path with the wrong method gives
// methodNotAllowed. So BREW /nothing, POST /nothing and POST /stream each end differently.
TEST(RouterTest, RouteTable) {
  const RouteCase cases[] = {
      {"GET", "/", RouteKind::index},
      {"GET", "/index.html", RouteKind::index},
      {"GET", "/stream", RouteKind::stream},
      {"GET", "/updates", RouteKind::updates},
      {"GET", "/status", RouteKind::status},
      {"GET", "/brand/image", RouteKind::brandImage},
      {"GET", "/brand/font", RouteKind::brandFont},
      {"GET", "/upload", RouteKind::uploadPage},
      {"GET", "/upload/", RouteKind::uploadPage},
      {"GET", "/upload/status", RouteKind::uploadStatus},
      {"GET", "/help", RouteKind::help},
      {"GET", "/help/", RouteKind::help},
      {"GET", "/join", RouteKind::join},
      {"HEAD", "/join", RouteKind::join},
      {"GET", "/join/", RouteKind::notFound},
      {"POST", "/access", RouteKind::access},
      {"POST", "/", RouteKind::methodNotAllowed},
      {"POST", "/access/", RouteKind::notFound},
      {"GET", "/access", RouteKind::methodNotAllowed},
      {"HEAD", "/", RouteKind::index},
      {"HEAD", "/stream", RouteKind::stream},
      {"HEAD", "/updates", RouteKind::updates},
      {"HEAD", "/upload/status", RouteKind::uploadStatus},
      // Exact, case-sensitive, not normalised.
      {"GET", "/Index.html", RouteKind::notFound},
      {"GET", "/stream/", RouteKind::notFound},
      {"GET", "/status/", RouteKind::notFound},
      {"GET", "//", RouteKind::notFound},
      {"GET", "/./stream", RouteKind::notFound},
      {"GET", "/%73tream", RouteKind::notFound},
      {"GET", "/brand", RouteKind::notFound},
      {"GET", "/upload/a/b", RouteKind::methodNotAllowed},  // an upload address takes only PUT
      {"GET", "/upload/Sam/a.jpg", RouteKind::methodNotAllowed},
      {"HEAD", "/nothing", RouteKind::notFound},
      // Known methods on a route that does not take them; on no route at all, not found.
      {"POST", "/stream", RouteKind::methodNotAllowed},
      {"DELETE", "/", RouteKind::methodNotAllowed},
      {"PATCH", "/status", RouteKind::methodNotAllowed},
      {"OPTIONS", "/upload/Sam/a.jpg", RouteKind::methodNotAllowed},
      {"POST", "/nothing", RouteKind::notFound},
      // A method the server does not know, whatever the path.
      {"BREW", "/", RouteKind::notImplemented},
      {"BREW", "/nothing", RouteKind::notImplemented},
      {"get", "/", RouteKind::notImplemented},  // the parser upper-cases; the router does not
      // PUT only to upload addresses.
      {"PUT", "/upload/status", RouteKind::methodNotAllowed},
      {"PUT", "/upload/a/b/c", RouteKind::notFound},
      {"PUT", "/upload/", RouteKind::methodNotAllowed},
      {"PUT", "/stream", RouteKind::methodNotAllowed},
      {"PUT", "/upload/Sam/a.jpg", Route::uploadFile("Sam", "a.jpg")},
  };
  for (const RouteCase& c : cases) {
    // The method belongs in the trace because the same path appears in several rows.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Router::route(requestFor(c.method, c.path)), c.expected);
  }
}

// Covers what the hand-built requests leave out: the parser turns "get" into "GET", and the query
// does not take part in the match.
TEST(RouterTest, ParsedRequestsRoute) {
  const auto stream = HTTPRequest::parse("get /stream?t=123 HTTP/1.1\r\nHost: t\r\n\r\n");
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Router::route(*stream), Route(RouteKind::stream));
}

// An address matches when exactly two non-empty pieces follow "/upload/". The path is split first
// and each piece is then decoded on its own, so one broken piece does not affect the other.
TEST(RouterTest, UploadAddresses) {
  struct Case {
    const char* path;
    // Empty when the path is not an upload address.
    std::optional<Route> expected;
  };
  // Decoding is all or nothing within a piece: "%zz%2F" keeps its valid %2F undecoded because %zz
  // is broken. A plus sign stays a plus sign. The names come out raw, so they can hold "..", a
  // slash or a zero byte, and code that receives them must not assume they are plain file names.
  const Case cases[] = {
      {"/upload/Sam/a.jpg", Route::uploadFile("Sam", "a.jpg")},
      {"/upload/Team%20B/IMG%201.HEIC", Route::uploadFile("Team B", "IMG 1.HEIC")},
      {"/upload/a+b/c+d.png", Route::uploadFile("a+b", "c+d.png")},
      {"/upload/Zo%C3%AB/%E2%82%AC.jpg", Route::uploadFile("Zo\u00eb", "\u20ac.jpg")},
      {"/upload/%2e%2E/..", Route::uploadFile("..", "..")},
      // An encoded slash is decoded after the split, so it lands inside a name.
      {"/upload/a%2Fb/..%2F..%2Fetc%2fpasswd", Route::uploadFile("a/b", "../../etc/passwd")},
      // A broken escape keeps that piece as it was; the other piece is still decoded.
      {"/upload/100%/a%20b.jpg", Route::uploadFile("100%", "a b.jpg")},
      {"/upload/a%2/b%2F", Route::uploadFile("a%2", "b/")},
      {"/upload/%zz%2F/x", Route::uploadFile("%zz%2F", "x")},
      {"/upload/%/x", Route::uploadFile("%", "x")},
      {"/upload/%FF%2F/x", Route::uploadFile("%FF%2F", "x")},  // decodes to invalid UTF-8
      {"/upload/%C3/x", Route::uploadFile("%C3", "x")},        // truncated sequence
      {"/upload/%00/x", Route::uploadFile(std::string(1, '\0'), "x")},
      {"/upload/Sam", std::nullopt},
      {"/upload//a.jpg", std::nullopt},
      {"/upload/Sam/", std::nullopt},
      {"/upload/Sam/x/a.jpg", std::nullopt},
      {"/upload/", std::nullopt},
      {"/upload", std::nullopt},
      {"/uploads/Sam/a.jpg", std::nullopt},
      {"/Upload/Sam/a.jpg", std::nullopt},
      {"upload/Sam/a.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Router::uploadFileRoute(c.path), c.expected);
    // These two paths are known pages that do not take PUT, so route() answers methodNotAllowed
    // for them. The other paths that are no upload address, such as "/upload/Sam", give notFound.
    const bool isPage =
        std::string_view(c.path) == "/upload" || std::string_view(c.path) == "/upload/";
    // The same path must give the same names when it arrives as a PUT request.
    EXPECT_EQ(Router::route(requestFor("PUT", c.path)),
              c.expected.value_or(isPage ? RouteKind::methodNotAllowed : RouteKind::notFound));
  }
}

// The list has the comma-separated form of an Allow header value. It is empty for a path that has
// no route, which also tells "not found" apart from "wrong method".
TEST(RouterTest, AllowedMethodsListEveryMethodOfThePath) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"/", "GET, HEAD"},       {"/stream", "GET, HEAD"},
      {"/upload", "GET, HEAD"}, {"/upload/status", "GET, HEAD"},
      {"/access", "POST"},      {"/upload/Sam/a.jpg", "PUT"},
      {"/upload/a/b/c", ""},    {"/nothing", ""},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(Router::allowedMethods(path), allowed) << path;
}

// If equality ignored the names, the upload rows above would pass with any participant or
// filename.
TEST(RouterTest, RoutesCompareByKindAndNames) {
  EXPECT_EQ(Route::uploadFile("a", "b"), Route::uploadFile("a", "b"));
  EXPECT_NE(Route::uploadFile("a", "b"), Route::uploadFile("a", "c"));
  EXPECT_NE(Route::uploadFile("a", "b"), Route::uploadFile("b", "b"));
  EXPECT_NE(Route(RouteKind::index), Route(RouteKind::stream));
  // The description carries both names, so a failed comparison shows which one differs.
  EXPECT_EQ(Route::uploadFile("Sam", "a.jpg").description(),
            "uploadFile(participant: Sam, filename: a.jpg)");
  EXPECT_EQ(Route(RouteKind::uploadStatus).description(), "uploadStatus");
}

}  // namespace
}  // namespace vantorel
