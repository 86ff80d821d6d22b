#include "core/http/HTTPRequest.h"

#include <algorithm>
#include <limits>

#include "core/http/Utf8.h"

namespace vantorel {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first two space-separated pieces of the request line; runs of spaces count as one.
bool methodAndTarget(std::string_view line, std::string_view& method, std::string_view& target) {
  std::string_view* slots[] = {&method, &target};
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 2) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return false;
    const std::size_t end = std::min(line.find(' ', i), line.size());
    *slots[found++] = line.substr(i, end - i);
    i = end;
  }
  return true;
}

}  // namespace

std::optional<HTTPRequest> HTTPRequest::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<HTTPRequest> HTTPRequest::parse(std::string_view bytes) {
  const std::size_t headEnd = bytes.find(kHeadEnd);
  if (headEnd == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, headEnd);
  if (!Utf8::isValid(head)) return std::nullopt;

  std::size_t lineEnd = std::min(head.find(kLineEnd), head.size());
  std::string_view method;
  std::string_view target;
  if (!methodAndTarget(head.substr(0, lineEnd), method, target)) return std::nullopt;
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  target = target.substr(0, question);
  if (target.empty() || target.front() != '/') return std::nullopt;

  HTTPRequest request;
  request.query = std::string(query);
  request.method = asciiUpper(method);
  request.path = std::string(target);
  while (lineEnd < head.size()) {
    const std::size_t start = lineEnd + kLineEnd.size();
    lineEnd = std::min(head.find(kLineEnd, start), head.size());
    const std::string_view line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = asciiLower(Utf8::trimWhitespace(line.substr(0, colon)));
    std::string value(Utf8::trimWhitespace(line.substr(colon + 1)));
    request.headers.insert_or_assign(std::move(name), std::move(value));
  }
  request.headLength = static_cast<std::int64_t>(headEnd + kHeadEnd.size());
  return request;
}

std::optional<std::int64_t> HTTPRequest::contentLength() const {
  const auto found = headers.find(std::string_view("content-length"));
  if (found == headers.end()) return std::nullopt;
  const std::string_view digits = Utf8::trimWhitespace(found->second);
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vantorel
