// Framing of JPEG frames into the multipart/x-mixed-replace stream that browsers show as a moving
// image.
//
// The stream is laid out so that a browser paints each frame the moment its bytes have arrived:
// a browser displays a part only once the next part's boundary and header block are in, so each
// frame is followed at once by the next part's header block rather than by its own "\r\n" alone:
//
//   HTTPResponse::mjpegHead()   the response head
//   leadIn                      "--vantorelframe\r\nContent-Type: image/jpeg\r\n\r\n"
//   frame 1, trailer            JPEG bytes, "\r\n--vantorelframe\r\nContent-Type:
//   image/jpeg\r\n\r\n" frame 2, trailer            ...
//
// A connection sends each frame as one gather write of the shared frame buffer and `trailer`
// (static storage, never copied). Parts in this layout carry no Content-Length, since the header
// block goes out before its frame exists; readers find the end of a part by its boundary. No
// closing boundary is sent; the stream ends when the connection closes.
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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

// One self-contained part for a JPEG of n bytes: "--vantorelframe\r\nContent-Type: image/jpeg\r\n"
// "Content-Length: <n>\r\n\r\n", the n bytes, "\r\n". An empty image gives a part with
// Content-Length 0. The stream itself uses `leadIn` and `trailer` instead (see above).
[[nodiscard]] Bytes part(std::span<const std::uint8_t> jpeg);

}  // namespace vantorel::MJPEGFramer
