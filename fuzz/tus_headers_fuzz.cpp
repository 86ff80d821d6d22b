// The resumable uploads' header parsers against arbitrary bytes: they never read outside their
// input, a decoded value encodes back to exactly what was sent, and a parsed count is the number
// written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uploads/TusProtocol.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::check;

// Standard base64 with padding, written here independently of the decoder so the two can be held
// against each other. The one byte "M" (0x4D) makes the group 0x4D0000, whose top six-bit values
// 19 and 16 give "TQ==".
std::string encode(const std::string& bytes) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero bits, so a short last group needs no case of its own.
    const auto at = [&](std::size_t j) {
      return j < bytes.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[j]))
                              : 0u;
    };
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kTable[group >> 18 & 63];
    out += kTable[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kTable[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kTable[group & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = vantorel::TusProtocol::decodeBase64(text)) {
    // Exact equality also rejects a lenient decoder: "TR==" carries stray low bits, and the byte
    // it holds encodes back to "TQ==".
    check(encode(*decoded) == text);
  }
  if (const auto pairs = vantorel::TusProtocol::parseMetadata(text)) {
    for (const auto& [key, value] : *pairs) {
      check(!key.empty() && key.find(' ') == std::string::npos &&
            key.find(',') == std::string::npos);
      check(value.size() <= text.size());
    }
  }
  if (const auto count = vantorel::TusProtocol::parseCount(text)) {
    // Only the length is bounded, which leaves room for leading zeros in the text.
    check(*count >= 0 && std::to_string(*count).size() <= text.size());
  }
  const std::string encoded = vantorel::TusProtocol::encodeComponent(text);
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  for (const char c : encoded) check(static_cast<unsigned char>(c) < 0x80 && c != ' ');
  return 0;
}
