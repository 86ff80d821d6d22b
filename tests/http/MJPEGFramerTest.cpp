#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/http/HTTPResponse.h"
#include "core/http/MJPEGFramer.h"

namespace vantorel {
namespace {

TEST(MJPEGFramerTest, FixedTexts) {
  EXPECT_EQ(MJPEGFramer::boundary, "vantorelframe");
  EXPECT_EQ(MJPEGFramer::leadIn, "--vantorelframe\r\nContent-Type: image/jpeg\r\n\r\n");
  EXPECT_EQ(MJPEGFramer::trailer, "\r\n--vantorelframe\r\nContent-Type: image/jpeg\r\n\r\n");
  // Both are static buffers, handed out without a copy.
  const auto trailer = MJPEGFramer::trailerBytes();
  EXPECT_EQ(static_cast<const void*>(trailer.data()),
            static_cast<const void*>(MJPEGFramer::trailer.data()));
  EXPECT_EQ(trailer.size(), MJPEGFramer::trailer.size());
  const auto leadIn = MJPEGFramer::leadInBytes();
  EXPECT_EQ(static_cast<const void*>(leadIn.data()),
            static_cast<const void*>(MJPEGFramer::leadIn.data()));
  EXPECT_EQ(leadIn.size(), MJPEGFramer::leadIn.size());
}

TEST(MJPEGFramerTest, BrowsersGetTheBoundaryAheadAndEveryOtherClientWholeParts) {
  using MJPEGFramer::Layout;
  const std::pair<std::string_view, Layout> cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0", Layout::boundaryAhead},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
       Layout::boundaryAhead},
      {"Lavf/59.27.100", Layout::selfDelimited},
      {"libmpv", Layout::selfDelimited},
      {"VLC/3.0.18 LibVLC/3.0.18", Layout::selfDelimited},
      {"GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", Layout::selfDelimited},
      {"curl/7.88.1", Layout::selfDelimited},
      {"", Layout::selfDelimited},
  };
  for (const auto& [agent, layout] : cases) {
    EXPECT_EQ(MJPEGFramer::layoutFor(agent), layout) << agent;
  }
  EXPECT_EQ(MJPEGFramer::opening(Layout::boundaryAhead), MJPEGFramer::leadIn);
  EXPECT_EQ(MJPEGFramer::opening(Layout::selfDelimited), "");
  // The open part (its header block already sent) ends empty before the closing delimiter.
  EXPECT_EQ(MJPEGFramer::closing(Layout::boundaryAhead), "\r\n--vantorelframe--\r\n");
  EXPECT_EQ(MJPEGFramer::closing(Layout::selfDelimited), "--vantorelframe--\r\n");
}

TEST(MJPEGFramerTest, SelfContainedPart) {
  EXPECT_EQ(toString(MJPEGFramer::part({})),
            "--vantorelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n\r\n");
  const Bytes jpeg{0xFF, 0xD8, 0x00, '\r', '\n', 0xFF, 0xD9};
  EXPECT_EQ(toString(MJPEGFramer::part(jpeg)),
            "--vantorelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 7\r\n\r\n" +
                toString(jpeg) + "\r\n");
}

// What a viewer receives: the head, the lead-in, then each frame and its trailer. Every frame is
// followed at once by a complete part header block (which is what makes a browser paint it), and
// a reader that splits at the boundary gets back exactly the frames sent.
TEST(MJPEGFramerTest, StreamCarriesEveryFrameFollowedByTheNextPartHeaders) {
  const std::vector<std::string> frames = {"\xFF\xD8one\xFF\xD9", "\xFF\xD8two\r\n\xFF\xD9",
                                           "\xFF\xD8three\xFF\xD9"};
  std::string stream = toString(HTTPResponse::mjpegHead());
  const std::size_t bodyStart = stream.size();
  stream += MJPEGFramer::leadIn;
  for (const std::string& frame : frames) stream += frame + std::string(MJPEGFramer::trailer);

  const std::string delimiter = "--" + std::string(MJPEGFramer::boundary);
  const std::string partHeaders = "Content-Type: image/jpeg\r\n\r\n";
  std::vector<std::string> received;
  std::size_t at = bodyStart;
  ASSERT_EQ(stream.compare(at, delimiter.size(), delimiter), 0);
  while (true) {
    at += delimiter.size() + 2;  // the boundary and its CRLF
    ASSERT_EQ(stream.compare(at, partHeaders.size(), partHeaders), 0);
    at += partHeaders.size();
    if (at == stream.size()) break;  // the header block of the part still to come
    const std::size_t end = stream.find("\r\n" + delimiter, at);
    ASSERT_NE(end, std::string::npos);
    received.push_back(stream.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(received, frames);
}

}  // namespace
}  // namespace vantorel
