// Framing of JPEG frames into the multipart/x-mixed-replace stream, in one of two layouts.
//
// Browsers paint a part only once the next part's boundary and whole header block are in; they
// do not end a part at its Content-Length. So for them each frame is followed at once by the next
// part's header block (`Layout::boundaryAhead`):
//
//   HTTPResponse::mjpegHead()   the response head
//   leadIn                      "--vantorelframe\r\nContent-Type: image/jpeg\r\n\r\n"
//   frame 1, trailer            JPEG bytes, "\r\n--vantorelframe\r\nContent-Type:
//   image/jpeg\r\n\r\n" frame 2, trailer            ...
//
// Those parts cannot carry a Content-Length, since the header block goes out before its frame
// exists. Media players and other HTTP clients (ffmpeg, mpv, GStreamer, VLC) do the opposite:
// without a Content-Length they wait for bytes after the next boundary, which on a still screen
// never come, so the settled frame is never shown. They get `Layout::selfDelimited`: each frame is
// one whole part, "--vantorelframe\r\nContent-Type: image/jpeg\r\nContent-Length: <n>\r\n\r\n",
// the n bytes, "\r\n". Both layouts are the same multipart body, only sent in different pieces.
//
// A stream that ends because the program ends closes with the closing delimiter
// "--vantorelframe--" (`closing`), so readers see the end of the stream, not a broken read.
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/support/Bytes.h"

namespace vantorel::MJPEGFramer {

namespace detail {
// Joins string constants at compile time into one static, NUL-free buffer.
template <const std::string_view&... pieces>
struct Joined {
  static constexpr std::size_t size = (pieces.size() + ...);
  static constexpr std::array<char, size> storage = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    ((pieces.copy(out.data() + at, pieces.size()), at += pieces.size()), ...);
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};
inline constexpr std::string_view kDashes = "--";
inline constexpr std::string_view kCRLF = "\r\n";
inline constexpr std::string_view kPartHeaders = "\r\nContent-Type: image/jpeg\r\n\r\n";
}  // namespace detail

// The multipart boundary (13 characters).
inline constexpr std::string_view boundary = "vantorelframe";

// Sent once, right after the stream head: the first part's boundary line and header block.
inline constexpr std::string_view leadIn =
    detail::Joined<detail::kDashes, boundary, detail::kPartHeaders>::value;

// Sent right after every frame's JPEG bytes: the end of that part and the next part's boundary
// line and header block. Points at static storage that lives as long as the program.
inline constexpr std::string_view trailer =
    detail::Joined<detail::kCRLF, detail::kDashes, boundary, detail::kPartHeaders>::value;

// The lead-in and the trailer as bytes over their static storage, for gather writes (the trailer
// next to the shared frame buffer).
[[nodiscard]] inline std::span<const std::uint8_t> leadInBytes() {
  return {reinterpret_cast<const std::uint8_t*>(leadIn.data()), leadIn.size()};
}
[[nodiscard]] inline std::span<const std::uint8_t> trailerBytes() {
  return {reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size()};
}

// How one connection's frames are laid out (see above).
enum class Layout {
  boundaryAhead,  // browsers: each frame followed by the next part's header block
  selfDelimited,  // everyone else: each frame one whole part with its Content-Length
};

// The layout for a client by its User-Agent: every browser's begins with "Mozilla/"; anything
// else (a media player, curl, no User-Agent at all) reads parts by their Content-Length.
[[nodiscard]] Layout layoutFor(std::string_view userAgent);

// What follows the stream head before the first frame: `leadIn`, or nothing.
[[nodiscard]] std::string_view opening(Layout layout);

// What ends the stream after the last frame: the closing delimiter, preceded by the end of the
// open part's (empty) body in the browsers' layout.
[[nodiscard]] std::string_view closing(Layout layout);

// The header block of a whole part for a JPEG of `jpegSize` bytes: "--vantorelframe\r\n"
// "Content-Type: image/jpeg\r\nContent-Length: <n>\r\n\r\n".
[[nodiscard]] std::string partHead(std::size_t jpegSize);

// One self-contained part for a JPEG of n bytes: "--vantorelframe\r\nContent-Type: image/jpeg\r\n"
// "Content-Length: <n>\r\n\r\n", the n bytes, "\r\n". An empty image gives a part with
// Content-Length 0. This is a frame in the self-delimited layout.
[[nodiscard]] Bytes part(std::span<const std::uint8_t> jpeg);

}  // namespace vantorel::MJPEGFramer
