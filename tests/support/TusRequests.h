// Exact resumable-upload (tus 1.0) requests and a parsed view of the answers, for tests that
// speak the protocol over raw sockets. Plain functions of their arguments: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vantorel::testing {

// One answer: its status line's code and text, its headers by lower-case name, its body.
struct Response {
  std::string status;                                  // "201 Created"
  mutable std::map<std::string, std::string> headers;  // lower-case names; [] on a const one
  std::string body;
};

// Parses a raw HTTP/1.1 answer; an empty Response when it is none.
Response parse(const std::string& raw);

// Standard base64 with padding, as Upload-Metadata carries its values.
std::string base64(const std::string& text);

inline const std::string kResumable = "Tus-Resumable: 1.0.0\r\n";

// "POST /upload/files" creating an upload of `length` bytes for `participant`'s `file`.
std::string creation(const std::string& participant, const std::string& file, std::int64_t length);

// The head of a PATCH to `location` at `offset` with a body of `length` bytes.
std::string patchHead(const std::string& location, std::int64_t offset, std::size_t length,
                      const std::string& type = "application/offset+octet-stream");

// `size` bytes that differ from one position (and one `seed`) to the next.
std::string photo(std::size_t size, char seed);

}  // namespace vantorel::testing
