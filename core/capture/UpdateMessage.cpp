/*
 * Lays out update messages as bytes. Both factories write rectangle headers into a body and let
 * one helper fill in the common fields; they differ in whether the images are copied into the body
 * or held beside it. The message header is built separately for each call, because the sequence
 * number is not part of the shared message.
 */
#include "core/capture/UpdateMessage.h"

#include <algorithm>

namespace vantorel {

namespace {

// Clamps instead of wrapping: -5 becomes 0 and 70000 becomes 65535, where a bare cast would give
// 4464.
std::uint16_t u16(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 0xffff)); }

// Shifting puts the high byte first whatever the machine's own byte order: 1920 is 0x0780 and is
// written as 07 80.
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The 16-byte header of a rectangle whose image is `length` bytes.
void putRectHeader(std::uint8_t* at, const PixelRect& rect, RegionEncoder::Codec codec,
                   std::size_t length) {
  put16(at, u16(rect.x));
  put16(at + 2, u16(rect.y));
  put16(at + 4, u16(rect.width));
  put16(at + 6, u16(rect.height));
  at[8] = static_cast<std::uint8_t>(codec);
  at[9] = 0;
  put16(at + 10, 0);
  put32(at + 12, static_cast<std::uint32_t>(length));
}

std::shared_ptr<UpdateMessage> messageOf(UpdateMessage::Kind kind, int screenWidth,
                                         int screenHeight, std::size_t rectCount, Bytes body,
                                         bool forAll) {
  auto message = std::make_shared<UpdateMessage>();
  message->kind = kind;
  message->forAll = forAll;
  message->screenWidth = u16(screenWidth);
  message->screenHeight = u16(screenHeight);
  message->rectCount = static_cast<std::uint16_t>(std::min<std::size_t>(rectCount, 0xffff));
  // Allocated even when there are no rectangles, so `body` is never null and size() can read it
  // unchecked.
  message->body = std::make_shared<const Bytes>(std::move(body));
  return message;
}

}  // namespace

std::shared_ptr<const UpdateMessage> UpdateMessage::make(
    Kind kind, int screenWidth, int screenHeight,
    const std::vector<RegionEncoder::EncodedRect>& rects, bool forAll) {
  std::size_t size = 0;
  // This sum must match what the loop below writes, since that loop advances a raw pointer through
  // the body without a bounds check. Two images of 100 and 50 bytes need 116 + 66 = 182 bytes.
  for (const auto& rect : rects) size += kRectHeaderBytes + rect.bytes.size();
  Bytes body(size);
  std::uint8_t* at = body.data();
  for (const auto& rect : rects) {
    putRectHeader(at, rect.rect, rect.codec, rect.bytes.size());
    std::copy(rect.bytes.begin(), rect.bytes.end(), at + kRectHeaderBytes);
    at += kRectHeaderBytes + rect.bytes.size();
  }
  return messageOf(kind, screenWidth, screenHeight, rects.size(), std::move(body), forAll);
}

std::shared_ptr<const UpdateMessage> UpdateMessage::motion(int screenWidth, int screenHeight,
                                                           Frame jpeg) {
  Bytes body(kRectHeaderBytes);
  // The length counts image bytes that are not in this body but follow it from `image`. It is read
  // here, before `jpeg` is moved into the message.
  putRectHeader(body.data(), PixelRect{0, 0, screenWidth, screenHeight}, RegionEncoder::Codec::jpeg,
                jpeg->size());
  auto message = messageOf(Kind::motion, screenWidth, screenHeight, 1, std::move(body), false);
  message->image = std::move(jpeg);
  return message;
}

std::array<std::uint8_t, UpdateMessage::kHeaderBytes> UpdateMessage::header(
    std::uint32_t sequence) const {
  // Bytes 0 to 11 are all assigned below: two single bytes, the count at 2, the sequence at 4 and
  // the screen size at 8 and 10.
  std::array<std::uint8_t, kHeaderBytes> out{};
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(kind);
  put16(&out[2], rectCount);
  put32(&out[4], sequence);
  put16(&out[8], screenWidth);
  put16(&out[10], screenHeight);
  return out;
}

}  // namespace vantorel
