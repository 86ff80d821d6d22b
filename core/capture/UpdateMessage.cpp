#include "core/capture/UpdateMessage.h"

#include <algorithm>

namespace vantorel {

namespace {

std::uint16_t u16(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 0xffff)); }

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

}  // namespace

std::shared_ptr<const UpdateMessage> UpdateMessage::make(
    Kind kind, int screenWidth, int screenHeight,
    const std::vector<RegionEncoder::EncodedRect>& rects, bool forAll) {
  std::size_t size = 0;
  for (const auto& rect : rects) size += kRectHeaderBytes + rect.bytes.size();
  Bytes body(size);
  std::uint8_t* at = body.data();
  for (const auto& rect : rects) {
    put16(at, u16(rect.rect.x));
    put16(at + 2, u16(rect.rect.y));
    put16(at + 4, u16(rect.rect.width));
    put16(at + 6, u16(rect.rect.height));
    at[8] = static_cast<std::uint8_t>(rect.codec);
    at[9] = 0;
    put16(at + 10, 0);
    put32(at + 12, static_cast<std::uint32_t>(rect.bytes.size()));
    std::copy(rect.bytes.begin(), rect.bytes.end(), at + kRectHeaderBytes);
    at += kRectHeaderBytes + rect.bytes.size();
  }
  auto message = std::make_shared<UpdateMessage>();
  message->kind = kind;
  message->forAll = forAll;
  message->screenWidth = u16(screenWidth);
  message->screenHeight = u16(screenHeight);
  message->rectCount = static_cast<std::uint16_t>(std::min<std::size_t>(rects.size(), 0xffff));
  message->body = std::make_shared<const Bytes>(std::move(body));
  return message;
}

std::array<std::uint8_t, UpdateMessage::kHeaderBytes> UpdateMessage::header(
    std::uint32_t sequence) const {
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
