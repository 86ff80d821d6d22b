/*
 * Checks the pages a participant meets on the way in: the join page with its addresses and QR
 * code, the QR drawing by itself, and the form that asks for the access code. Each test builds a
 * page from literal input and searches the string for what must and must not be there. The tests
 * are independent of each other and need no server, since the builders return plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/pages/AccessPage.h"
#include "core/pages/JoinPage.h"
#include "core/pages/QRCode.h"

namespace vantorel {
namespace {

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  // Moves on by one character after a hit, so overlapping pieces are counted separately.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

TEST(JoinPageTest, NamesBothAddressesTheCodeAndDrawsTheQRCode) {
  const JoinPage::Addresses addresses{"http://192.168.1.20:8080/", "http://studio.local:8080/",
                                      "482913"};
  const std::string page = JoinPage::html(std::nullopt, addresses);
  EXPECT_NE(page.find("<h1>Open this address</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"address\">http://192.168.1.20:8080/</p>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"local\">or http://studio.local:8080/</p>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"code\">Access code: 482913</p>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"name\">Vantorel</div>"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<svg "), 1u);
  // The access code is added to the numeric address as a query, and the local name plays no part
  // in it.
  EXPECT_EQ(JoinPage::joinAddress(addresses), "http://192.168.1.20:8080/?code=482913");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'; img-src 'self'; font-src 'self'; "
                      "style-src 'unsafe-inline'"),
            std::string::npos);

  // Without a local name and with an empty code both lines disappear from the page, and the join
  // address stays free of a query.
  const std::string plain = JoinPage::html(std::nullopt, {"http://10.0.0.5/", std::nullopt, {}});
  EXPECT_EQ(plain.find("class=\"local\""), std::string::npos);
  EXPECT_EQ(plain.find("Access code"), std::string::npos);
  EXPECT_EQ(JoinPage::joinAddress({"http://10.0.0.5/", std::nullopt, {}}), "http://10.0.0.5/");
}

TEST(JoinPageTest, BrandAndAddressesAreEscaped) {
  BrandConfig brand;
  brand.name = "A<b>";
  // The three tags differ from one another, so a failure tells which input came through unescaped:
  // the brand name, the numeric address or the local one.
  const std::string page =
      JoinPage::html(brand, {"http://x/<i>", std::string("http://<n>.local/"), "1234"});
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<n>"), std::string::npos);
  EXPECT_NE(page.find("<title>A&lt;b&gt; Join</title>"), std::string::npos);
  EXPECT_NE(page.find("http://x/&lt;i&gt;"), std::string::npos);

  // The name stays set, so this shows the image being used when both are present.
  brand.image = "/logo.png";
  EXPECT_NE(JoinPage::html(brand, {"http://x/", {}, {}}).find("<img id=\"logo\""),
            std::string::npos);
}

TEST(QRCodeTest, SymbolHasAQuietZoneAndFitsOnlyWhatAQRCodeHolds) {
  // The address has 20 bytes, which is too long for version 1 at level M with its 14. Version 2
  // has 17 + 4 * 2 = 25 modules a side, and 25 + 2 * 4 gives the 33 of the view box.
  const auto svg = QRCode::svg("http://192.168.1.20/");
  ASSERT_TRUE(svg);
  // Version 2 at level M holds 20 bytes: 25 modules and 4 on each side.
  EXPECT_NE(svg->find("viewBox=\"0 0 33 33\""), std::string::npos) << *svg;
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  // The top-left finder pattern starts at the quiet zone's edge: a run of 7 dark modules.
  EXPECT_NE(svg->find("M4 4h7v1h-7z"), std::string::npos) << *svg;
  // The largest QR code holds 2953 bytes at its lowest error correction, so 3000 fit at no level
  // and no drawing is returned.
  EXPECT_FALSE(QRCode::svg(std::string(3000, 'a')));
}

TEST(AccessPageTest, FormReturnsOnlyToAGatedPage) {
  struct Case {
    const char* next;
    const char* kept;
  };
  // Four paths are kept as given and everything else falls back to the start page. A browser reads
  // an address that begins with two slashes as another host, so a leading slash is not enough to
  // accept it. /stream is a local path but not one the form returns to.
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/upload", "/upload"},
      {"/upload/", "/upload/"},
      {"//evil.example/", "/"},
      {"http://evil.example/", "/"},
      {"/stream", "/"},
      {"", "/"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.next);
    const std::string page =
        AccessPage::html(std::nullopt, testCase.next, AccessPage::Notice::none);
    // The closing quote is part of the search, so a kept path with something appended would not
    // match.
    EXPECT_NE(page.find("name=\"next\" value=\"" + std::string(testCase.kept) + "\""),
              std::string::npos);
  }
  const std::string page = AccessPage::html(std::nullopt, "/", AccessPage::Notice::none);
  EXPECT_NE(page.find("<h1>Enter the code the Pro shows</h1>"), std::string::npos);
  EXPECT_NE(page.find("<form method=\"post\" action=\"/access\">"), std::string::npos);
  EXPECT_EQ(page.find("That code is not right"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(AccessPage::html(std::nullopt, "/", AccessPage::Notice::wrongCode)
                .find("That code is not right"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorel
