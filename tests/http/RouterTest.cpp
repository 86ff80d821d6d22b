#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "core/http/Router.h"

namespace vantorel {

void PrintTo(const Route& route, std::ostream* out) { *out << route.description(); }

namespace {

using Kind = Route::Kind;

struct RouteCase {
  const char* method;
  const char* path;
  Route expected;
};

HTTPRequest requestFor(std::string method, std::string path) {
  return HTTPRequest{std::move(method), std::move(path), {}, 0};
}

TEST(RouterTest, RouteTable) {
  const RouteCase cases[] = {
      {"GET", "/", Kind::index},
      {"GET", "/index.html", Kind::index},
      {"GET", "/stream", Kind::stream},
      {"GET", "/updates", Kind::updates},
      {"GET", "/status", Kind::status},
      {"GET", "/brand/image", Kind::brandImage},
      {"GET", "/brand/font", Kind::brandFont},
      {"GET", "/upload", Kind::uploadPage},
      {"GET", "/upload/", Kind::uploadPage},
      {"GET", "/upload/status", Kind::uploadStatus},
      {"GET", "/help", Kind::help},
      {"GET", "/help/", Kind::help},
      {"GET", "/join", Kind::join},
      {"HEAD", "/join", Kind::join},
      {"GET", "/join/", Kind::notFound},
      {"POST", "/access", Kind::access},
      {"POST", "/", Kind::methodNotAllowed},
      {"POST", "/access/", Kind::notFound},
      {"GET", "/access", Kind::methodNotAllowed},
      {"HEAD", "/", Kind::index},
      {"HEAD", "/stream", Kind::stream},
      {"HEAD", "/updates", Kind::updates},
      {"HEAD", "/upload/status", Kind::uploadStatus},
      // Exact, case-sensitive, not normalised.
      {"GET", "/Index.html", Kind::notFound},
      {"GET", "/stream/", Kind::notFound},
      {"GET", "/status/", Kind::notFound},
      {"GET", "//", Kind::notFound},
      {"GET", "/./stream", Kind::notFound},
      {"GET", "/%73tream", Kind::notFound},
      {"GET", "/brand", Kind::notFound},
      {"GET", "/upload/a/b", Kind::methodNotAllowed},  // an upload address takes only PUT
      {"GET", "/upload/Sam/a.jpg", Kind::methodNotAllowed},
      {"HEAD", "/nothing", Kind::notFound},
      // Known methods on a route that does not take them; on no route at all, not found.
      {"POST", "/stream", Kind::methodNotAllowed},
      {"DELETE", "/", Kind::methodNotAllowed},
      {"PATCH", "/status", Kind::methodNotAllowed},
      {"OPTIONS", "/upload/Sam/a.jpg", Kind::methodNotAllowed},
      {"POST", "/nothing", Kind::notFound},
      // A method the server does not know, whatever the path.
      {"BREW", "/", Kind::notImplemented},
      {"BREW", "/nothing", Kind::notImplemented},
      {"get", "/", Kind::notImplemented},  // the parser upper-cases; the router does not
      // PUT only to upload addresses.
      {"PUT", "/upload/status", Kind::methodNotAllowed},
      {"PUT", "/upload/a/b/c", Kind::notFound},
      {"PUT", "/upload/", Kind::methodNotAllowed},
      {"PUT", "/stream", Kind::methodNotAllowed},
      {"PUT", "/upload/Sam/a.jpg", Route::uploadFile("Sam", "a.jpg")},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Router::route(requestFor(c.method, c.path)), c.expected);
  }
}

TEST(RouterTest, ParsedRequestsRoute) {
  const auto stream = HTTPRequest::parse("get /stream?t=123 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Router::route(*stream), Route(Kind::stream));
}

TEST(RouterTest, UploadAddresses) {
  struct Case {
    const char* path;
    std::optional<Route> expected;
  };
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
    const bool isPage =
        std::string_view(c.path) == "/upload" || std::string_view(c.path) == "/upload/";
    EXPECT_EQ(Router::route(requestFor("PUT", c.path)),
              c.expected.value_or(isPage ? Kind::methodNotAllowed : Kind::notFound));
  }
}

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

TEST(RouterTest, RoutesCompareByKindAndNames) {
  EXPECT_EQ(Route::uploadFile("a", "b"), Route::uploadFile("a", "b"));
  EXPECT_NE(Route::uploadFile("a", "b"), Route::uploadFile("a", "c"));
  EXPECT_NE(Route::uploadFile("a", "b"), Route::uploadFile("b", "b"));
  EXPECT_NE(Route(Kind::index), Route(Kind::stream));
  EXPECT_EQ(Route::uploadFile("Sam", "a.jpg").description(),
            "uploadFile(participant: Sam, filename: a.jpg)");
  EXPECT_EQ(Route(Kind::uploadStatus).description(), "uploadStatus");
}

}  // namespace
}  // namespace vantorel
