#include "core/http/HTTPRequest.h"

#include <algorithm>
#include <limits>

#include "core/http/Utf8.h"

namespace vantorel {

namespace {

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

// The space-separated pieces of the request line (runs of spaces count as one): the method and
// the target, which must be there, and the version, which may be missing (empty).
bool requestLinePieces(std::string_view line, std::string_view& method, std::string_view& target,
                       std::string_view& version) {
  std::string_view* slots[] = {&method, &target, &version};
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 3) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return found >= 2;
    const std::size_t end = std::min(line.find(' ', i), line.size());
    *slots[found++] = line.substr(i, end - i);
    i = end;
  }
  return true;
}

// A Content-Length value: trimmed, a non-empty run of ASCII digits that fits a signed 64-bit
// integer.
std::optional<std::int64_t> lengthValue(std::string_view text) {
  const std::string_view digits = Utf8::trimWhitespace(text);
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

// The length of the head, blank line included: the offset just past the line feed of the first
// empty line ("\r\n", or a bare "\n", which the line check refuses later). Only the first
// `limit` bytes are searched; nothing when they hold no empty line.
std::optional<std::size_t> headEnd(std::string_view bytes, std::size_t limit) {
  const std::string_view searched = bytes.substr(0, limit);
  std::size_t lineStart = 0;
  for (std::size_t lf = searched.find('\n'); lf != std::string_view::npos;
       lf = searched.find('\n', lineStart)) {
    const std::size_t lineLength = lf - lineStart;
    if (lineLength == 0 || (lineLength == 1 && searched[lineStart] == '\r')) return lf + 1;
    lineStart = lf + 1;
  }
  return std::nullopt;
}

HTTPRequest::Reading refused(HTTPRequest::Outcome outcome) { return {outcome, std::nullopt}; }

}  // namespace

HTTPRequest::Reading HTTPRequest::read(std::span<const std::uint8_t> bytes) {
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

HTTPRequest::Reading HTTPRequest::read(std::string_view bytes) {
  // One byte past the cap is enough to tell a head that is too long.
  const std::optional<std::size_t> length = headEnd(bytes, kMaxHeadBytes + 1);
  if (!length || *length > kMaxHeadBytes) {
    if (bytes.size() > kMaxHeadBytes) return refused(Outcome::tooLarge);
    return {};
  }
  const std::string_view head = bytes.substr(0, *length);
  if (!Utf8::isValid(head)) return refused(Outcome::malformed);

  HTTPRequest request;
  std::optional<std::int64_t> declared;
  bool hasTransferEncoding = false;
  bool isRequestLine = true;
  bool isHTTP11 = false;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t lf = head.find('\n', start);
    // Every line ends in "\r\n"; a carriage return anywhere else is refused too.
    if (lf == start || head[lf - 1] != '\r') return refused(Outcome::malformed);
    const std::string_view line = head.substr(start, lf - 1 - start);
    start = lf + 1;
    if (line.find('\r') != std::string_view::npos) return refused(Outcome::malformed);
    if (start == head.size()) break;  // the blank line

    if (isRequestLine) {
      isRequestLine = false;
      std::string_view method;
      std::string_view target;
      std::string_view version;
      if (!requestLinePieces(line, method, target, version)) return refused(Outcome::malformed);
      isHTTP11 = version == "HTTP/1.1";
      const std::size_t question = target.find('?');
      if (question != std::string_view::npos) request.query = target.substr(question + 1);
      target = target.substr(0, question);
      if (target.empty() || target.front() != '/') return refused(Outcome::malformed);
      request.method = asciiUpper(method);
      request.path = std::string(target);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view rawName = line.substr(0, colon);
    const std::string_view trimmedName = Utf8::trimWhitespace(rawName);
    // White space between the name and its colon.
    if (!rawName.empty() && (trimmedName.empty() || trimmedName.data() + trimmedName.size() !=
                                                        rawName.data() + rawName.size())) {
      return refused(Outcome::malformed);
    }
    std::string name = asciiLower(trimmedName);
    std::string value(Utf8::trimWhitespace(line.substr(colon + 1)));
    if (name == "content-length") {
      const auto lengthHere = lengthValue(value);
      if (!lengthHere || (declared && *declared != *lengthHere)) {
        return refused(Outcome::malformed);
      }
      declared = lengthHere;
    }
    hasTransferEncoding |= name == "transfer-encoding";
    if (name == "cookie") {
      request.cookies.push_back(std::move(value));
      continue;
    }
    request.headers.insert_or_assign(std::move(name), std::move(value));
  }
  if (isRequestLine) return refused(Outcome::malformed);  // the head is only the blank line
  // HTTP/1.1 requires Host of every request (RFC 9112, 3.2).
  if (isHTTP11 && !request.headers.contains(std::string_view("host"))) {
    return refused(Outcome::malformed);
  }
  // A body in chunk framing would be taken for the body itself; only GET and HEAD carry none.
  // A chunked PUT without a length is refused by the upload itself (411: it takes only a
  // declared length), so the participant gets the upload's own JSON answer.
  const bool chunkedUpload = request.method == "PUT" && !declared;
  if (hasTransferEncoding && request.method != "GET" && request.method != "HEAD" &&
      !chunkedUpload) {
    return refused(Outcome::malformed);
  }
  request.headLength = static_cast<std::int64_t>(*length);
  return {Outcome::parsed, std::move(request)};
}

std::optional<HTTPRequest> HTTPRequest::parse(std::span<const std::uint8_t> bytes) {
  return read(bytes).request;
}

std::optional<HTTPRequest> HTTPRequest::parse(std::string_view bytes) {
  return read(bytes).request;
}

std::optional<std::int64_t> HTTPRequest::contentLength() const {
  const auto found = headers.find(std::string_view("content-length"));
  if (found == headers.end()) return std::nullopt;
  return lengthValue(found->second);
}

}  // namespace vantorel
