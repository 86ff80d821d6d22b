/*
 * Turns a feed's JSON text into a checked value and compares its version with a running one.
 * Parsing stops at the first fault, in the order version, url, build, notes. The caller gets
 * either a whole feed or the one reason why there is none.
 */
#include "core/updates/UpdateFeed.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantorel {

namespace {

UpdateCheckError invalid(std::string reason) {
  return {UpdateCheckError::Code::invalidFeed, std::move(reason)};
}

// An http or https address with a host and nothing a browser would have to guess at: no
// control characters, no spaces.
bool isWebAddress(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends any user name and password, so "user@:80" leaves ":80" and then an empty
  // host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 host holds colons itself, so its port is sought after ']': "[::1]:8080" gives
  // "[::1]". With no ']', npos + 1 wraps to 0 and the host comes out empty, which is refused.
  const std::size_t colon =
      authority.starts_with('[') ? authority.find(']') + 1 : authority.rfind(':');
  const std::string_view host =
      colon == std::string_view::npos ? authority : authority.substr(0, colon);
  return !host.empty() && host != "[]";
}

}  // namespace

Result<UpdateFeed, UpdateCheckError> UpdateFeed::parse(std::string_view body) {
  // The final false turns exceptions off: bad input gives a discarded value instead of a throw.
  const nlohmann::json document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded()) {
    return failure(UpdateCheckError{UpdateCheckError::Code::notJSON, "not a JSON document"});
  }
  if (!document.is_object()) return failure(invalid("not a JSON object"));

  UpdateFeed feed;
  // An absent key succeeds and leaves `out` empty; for a required field the check that follows it
  // then fails.
  const auto text = [&](const char* key, std::string& out) {
    const auto found = document.find(key);
    if (found == document.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (!text("version", feed.version) || !VersionNumber::parse(feed.version)) {
    return failure(invalid("\"version\" must be a version number such as \"0.2.0\""));
  }
  if (!text("url", feed.url) || !isWebAddress(feed.url)) {
    return failure(invalid("\"url\" must be an http or https address with a host"));
  }
  if (!text("build", feed.build)) return failure(invalid("\"build\" must be a string"));
  if (!text("notes", feed.notes)) return failure(invalid("\"notes\" must be a string"));
  return feed;
}

bool UpdateFeed::isNewer(std::string_view currentVersion) const {
  const std::optional<VersionNumber> mine = VersionNumber::parse(version);
  const VersionNumber current =
      VersionNumber::parse(currentVersion).value_or(*VersionNumber::parse("0"));
  return mine && *mine > current;
}

}  // namespace vantorel
