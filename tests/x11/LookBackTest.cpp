// The real `vantorel --headless --share` on a real Xvfb: every settled screen is kept, listed,
// served as its own JPEG and gathered into a PDF a PDF reader opens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"
#include "tests/x11/HeadlessDesk.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Asks a sharing program over HTTP for the screens it has kept, and checks the listing, the single
// JPEGs, the PDF and the refusals. The fixture starts the desk and the sharing, writing the
// preferences before sharing begins; a test then changes the window through the X client and polls
// the listing until its ids show the change. The ids tie the steps together: one names a JPEG's
// path and its ETag, and a replaced one must answer 404.
struct Reply {
  std::string head;
  std::string body;
};

Reply get(std::uint16_t port, const std::string& method, const std::string& path,
          const std::string& extra = "") {
  const std::string whole =
      testing::exchange(port, method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
  // The head keeps the line end of its last header (end + 2) and the body starts after the blank
  // line (end + 4). A reply without a blank line is returned as head only, so the status checks
  // show it.
  const auto end = whole.find("\r\n\r\n");
  if (end == std::string::npos) return {whole, ""};
  return {whole.substr(0, end + 2), whole.substr(end + 4)};
}

// A reply's head without its Date line: two replies a second apart differ only there.
std::string withoutDate(const std::string& head) {
  const auto start = head.find("\r\nDate: ");
  if (start == std::string::npos) return head;
  // The search starts at start + 2 to step over the line end before Date and find the one after
  // it, which stays and joins the neighbouring lines.
  return head.substr(0, start) + head.substr(head.find("\r\n", start + 2));
}

std::vector<std::string> keptIds(std::uint16_t port) {
  std::vector<std::string> ids;
  // With exceptions off, a reply that isn't JSON parses to a value that is no object, which gives
  // an empty list, and a polling caller simply asks again.
  const auto listing = nlohmann::json::parse(get(port, "GET", "/screens").body, nullptr, false);
  if (!listing.is_object()) return ids;
  for (const auto& screen : listing["screens"]) ids.push_back(screen["id"]);
  return ids;
}

// Polls the listing until `done` holds for it (a settle takes half a second).
template <class Condition>
std::vector<std::string> waitForIds(std::uint16_t port, Condition done) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  std::vector<std::string> ids = keptIds(port);
  // After 15 s the last list is returned even if the condition never held, so the caller has to
  // check it.
  while (!done(ids) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    ids = keptIds(port);
  }
  return ids;
}

// Returns the page count as text, or everything pdfinfo said when it names no count; its errors
// are merged in, so a failed comparison shows the reason.
std::string pdfPages(const std::string& pdf, const TempDir& folder) {
  const auto path = folder.path() / "screens.pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  std::string info;
  if (FILE* pipe = ::popen(("pdfinfo '" + path.string() + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) info.append(buffer, n);
    ::pclose(pipe);
  }
  const auto at = info.find("Pages:");
  if (at == std::string::npos) return info;
  const auto start = info.find_first_not_of(' ', at + 6);
  return info.substr(start, info.find('\n', start) - start);
}

class LookBackTest : public testing::HeadlessDesk {
 protected:
  void start(const std::string& config, const std::string& preferences = "{}") {
    startDesk(config);
    // A fatal assertion leaves only the function it stands in, so a failed startDesk has to be
    // noticed here before client is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client->makeWindow("slides", 0, 0, 800, 600, "c01010", "Slides").has_value());
    testing::writeAt(home, "Vantorel/preferences.json", preferences);
    startSharing();
  }
};

TEST_F(LookBackTest, SettledScreensAreKeptServedAndGatheredIntoAPDF) {
  start(R"({"port": 0, "hostname": ""})");
  auto ids = waitForIds(port, [](const auto& ids) { return ids.size() == 1; });
  ASSERT_EQ(ids.size(), 1u) << app->output();

  ASSERT_TRUE(client->send("fill slides 2040e0").has_value());  // a new slide
  ids = waitForIds(port, [](const auto& ids) { return ids.size() == 2; });
  ASSERT_EQ(ids.size(), 2u);
  const std::string slide = ids[1];

  ASSERT_TRUE(client->send("rect slides 700 20 6 12 ffffff").has_value());  // a cursor's worth
  // Two ids were listed before this change too; only the new last id shows that it has been taken
  // in.
  ids = waitForIds(port, [&](const auto& ids) { return ids.size() == 2 && ids[1] != slide; });
  ASSERT_EQ(ids.size(), 2u) << "a small change replaces the last screen";
  EXPECT_NE(ids[1], slide);
  EXPECT_EQ(get(port, "GET", "/screens/" + slide + ".jpg").head.substr(0, 12), "HTTP/1.1 404");

  const Reply jpeg = get(port, "GET", "/screens/" + ids[1] + ".jpg");
  EXPECT_EQ(jpeg.head.substr(0, 15), "HTTP/1.1 200 OK") << jpeg.head;
  EXPECT_NE(jpeg.head.find("Content-Type: image/jpeg"), std::string::npos);
  EXPECT_NE(jpeg.head.find("Cache-Control: private, max-age=86400, immutable"), std::string::npos);
  EXPECT_NE(jpeg.head.find("ETag: \"screen-" + ids[1] + "\""), std::string::npos);
  EXPECT_EQ(testing::jpegSize(jpeg.body), std::make_pair(800, 600));
  // (200, 450) lies on the plain slide and (702, 25) inside the 6×12 mark drawn at (700, 20), so
  // this JPEG holds the screen after the small change.
  EXPECT_TRUE(testing::near(testing::jpegPixel(jpeg.body, 200, 450), {0x20, 0x40, 0xe0}));
  EXPECT_TRUE(testing::near(testing::jpegPixel(jpeg.body, 702, 25), {0xff, 0xff, 0xff}));
  const Reply head = get(port, "HEAD", "/screens/" + ids[1] + ".jpg");
  EXPECT_EQ(withoutDate(head.head), withoutDate(jpeg.head));
  EXPECT_TRUE(head.body.empty());

  const Reply pdf = get(port, "GET", "/screens.pdf");
  EXPECT_NE(pdf.head.find("Content-Type: application/pdf"), std::string::npos) << pdf.head;
  EXPECT_NE(pdf.head.find("Content-Length: " + std::to_string(pdf.body.size())), std::string::npos);
  EXPECT_NE(pdf.head.find("attachment; filename=\"Vantorel-"), std::string::npos) << pdf.head;
  // Three screens were listed in turn, but the replaced one has no page.
  EXPECT_EQ(pdfPages(pdf.body, home), "2");
  const Reply pdfHead = get(port, "HEAD", "/screens.pdf");
  EXPECT_EQ(withoutDate(pdfHead.head), withoutDate(pdf.head));
  EXPECT_TRUE(pdfHead.body.empty());
  app->terminate();
}

TEST_F(LookBackTest, TheScreensNeedTheAccessCodeAndAreGoneWhileLookBackIsOff) {
  start(R"({"port": 0, "hostname": "", "accessCode": "4321"})");
  for (const std::string path : {"/screens", "/screens/1.jpg", "/screens.pdf"}) {
    EXPECT_EQ(get(port, "GET", path).head.substr(0, 12), "HTTP/1.1 403") << path;
  }
  app->terminate();
  // The program and the client go before the X server they are connected to; start then builds a
  // new desk.
  app.reset();
  client.reset();
  xvfb.reset();

  start(R"({"port": 0, "hostname": ""})", R"({"lookBack": false})");
  std::this_thread::sleep_for(1500ms);  // past a settle: still nothing is kept
  for (const std::string path : {"/screens", "/screens/1.jpg", "/screens.pdf"}) {
    EXPECT_EQ(get(port, "GET", path).head.substr(0, 12), "HTTP/1.1 404") << path;
  }
  app->terminate();
}

}  // namespace
}  // namespace vantorel
