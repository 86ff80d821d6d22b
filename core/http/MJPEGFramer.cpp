/*
 * Supplies the bytes that go around each JPEG, according to the Layout that layoutFor picks from
 * the User-Agent. One connection must pass the same Layout to opening and closing, since closing
 * completes what opening began.
 */
#include "core/http/MJPEGFramer.h"

#include <string>

namespace vantorel::MJPEGFramer {

namespace {
// The leading CRLF ends the part whose header block leadIn or trailer has already sent.
inline constexpr std::string_view kBrowserClosing =
    detail::Joined<detail::kCRLF, detail::kDashes, boundary, detail::kDashes, detail::kCRLF>::value;
inline constexpr std::string_view kClosing =
    detail::Joined<detail::kDashes, boundary, detail::kDashes, detail::kCRLF>::value;
}  // namespace

Layout layoutFor(std::string_view userAgent) {
  return userAgent.starts_with("Mozilla/") ? Layout::boundaryAhead : Layout::selfDelimited;
}

std::string_view opening(Layout layout) {
  return layout == Layout::boundaryAhead ? leadIn : std::string_view();
}

std::string_view closing(Layout layout) {
  return layout == Layout::boundaryAhead ? kBrowserClosing : kClosing;
}

std::string partHead(std::size_t jpegSize) {
  std::string head;
  // The fixed text takes 63 bytes, so 80 leaves room for a 17-digit length.
  head.reserve(80);
  head.append("--").append(boundary).append("\r\nContent-Type: image/jpeg\r\nContent-Length: ");
  head.append(std::to_string(jpegSize)).append("\r\n\r\n");
  return head;
}

Bytes part(std::span<const std::uint8_t> jpeg) {
  const std::string head = partHead(jpeg.size());

  Bytes bytes;
  // The extra 2 is the final CRLF, which Content-Length does not count.
  bytes.reserve(head.size() + jpeg.size() + 2);
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  bytes.push_back('\r');
  bytes.push_back('\n');
  return bytes;
}

}  // namespace vantorel::MJPEGFramer
