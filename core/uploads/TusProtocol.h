// The wire vocabulary of resumable uploads (tus 1.0: core, creation, termination, expiration):
// the fixed header values, and pure parsers and formatters of the headers the upload handler
// reads and writes. Stateless; safe from any thread; needs no library (the fuzz build).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::TusProtocol {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions = "creation,termination,expiration";
inline constexpr std::string_view kPatchContentType = "application/offset+octet-stream";
// Where the uploads live: POST here creates one at kCollection + "/" + id.
inline constexpr std::string_view kCollection = "/upload/files";

// "Upload-Metadata": comma-separated "key base64value" pairs (a key alone has an empty value).
// Nothing when a pair is malformed: an empty key, a key twice, more than one space, a value
// that is not padded standard base64.
[[nodiscard]] std::optional<std::map<std::string, std::string>> parseMetadata(
    std::string_view header);

// Standard base64 with padding, in its one canonical spelling (the unused bits before the padding
// zero, as every encoder writes them); nothing on any other character or a wrong length.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// A non-negative decimal header value (Upload-Length, Upload-Offset) that fits 64 bits; nothing
// for an empty value, a sign or any other character.
[[nodiscard]] std::optional<std::int64_t> parseCount(std::string_view value);

// An HTTP date (RFC 9110 IMF-fixdate) of wall-clock seconds since the epoch:
// "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string httpDate(double secondsSinceEpoch);

// `text` percent-encoded as JavaScript's encodeURIComponent does (every byte but letters, digits
// and "-_.!~*'()"), for a file name in a header, which must stay ASCII.
[[nodiscard]] std::string encodeComponent(std::string_view text);

// Whether `id` has the form of an upload id: 32 lower-case hex digits (anything else names no
// upload).
[[nodiscard]] bool isUploadID(std::string_view id);

}  // namespace vantorel::TusProtocol
