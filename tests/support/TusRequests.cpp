/*
 * Builds upload requests as plain strings and takes raw answers apart by position. creation() and
 * patchHead() yield only the head that ends with the blank line, so a PATCH body, for instance
 * from photo(), has to be sent after it.
 */
#include "tests/support/TusRequests.h"

#include <cctype>

namespace vantorel::testing {

Response parse(const std::string& raw) {
  Response response;
  // Twelve characters are the nine of "HTTP/1.1 " plus a three-digit code. For "HTTP/1.1 201
  // Created" the line ends at 20, so the status is the 11 characters from 9.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return response;
  const auto headEnd = raw.find("\r\n\r\n");
  response.status = raw.substr(9, raw.find("\r\n") - 9);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    const auto lineEnd = raw.find("\r\n", at);
    const std::string line = raw.substr(at, lineEnd - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the one space expected after it. A repeated header keeps its last value.
    response.headers[name] = line.substr(colon + 2);
    at = lineEnd + 2;
  }
  if (headEnd != std::string::npos) response.body = raw.substr(headEnd + 4);
  return response;
}

std::string base64(const std::string& text) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const auto byte = [&](std::size_t j) {
      return j < text.size() ? static_cast<unsigned char>(text[j]) : 0u;
    };
    // Missing bytes count as zero and their digits become '='. "M" is 77, so the group is
    // 0x4D0000, whose first two digits are 19 and 16: "TQ==".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kTable[group >> 18 & 63];
    out += kTable[group >> 12 & 63];
    out += i + 1 < text.size() ? kTable[group >> 6 & 63] : '=';
    out += i + 2 < text.size() ? kTable[group & 63] : '=';
  }
  return out;
}

// Metadata pairs are separated by commas and keys from values by a space, so both values are
// encoded and may contain either.
std::string creation(const std::string& participant, const std::string& file, std::int64_t length) {
  return "POST /upload/files HTTP/1.1\r\nHost: t\r\n" + kResumable +
         "Upload-Length: " + std::to_string(length) + "\r\nUpload-Metadata: participant " +
         base64(participant) + ",filename " + base64(file) + "\r\n\r\n";
}

std::string patchHead(const std::string& location, std::int64_t offset, std::size_t length,
                      const std::string& type) {
  return "PATCH " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable +
         "Upload-Offset: " + std::to_string(offset) + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string photo(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // Neighbouring bytes differ, and the pattern repeats after 251 positions because 7 and 251 share
  // no factor. Position 36 gives 252 % 251, which is `seed` + 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

}  // namespace vantorel::testing
