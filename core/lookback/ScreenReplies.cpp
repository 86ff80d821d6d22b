/*
 * Builds the text of the look-back replies from kept screens: the JSON listing, entity tags and
 * download names. It also parses a screen's path back into the id that ScreenHistory::find()
 * takes. Listing times are in UTC, while the day in a file name is the machine's local one.
 */
#include "core/lookback/ScreenReplies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vantorel::ScreenReplies {

namespace {

std::string utcTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string localDay(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

bool unsafeInFileName(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
  // characters; the cast keeps them in names.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == '"';
}

}  // namespace

std::string listingJSON(const std::vector<ScreenHistory::Screen>& screens) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& screen : screens) {
    list.push_back({{"id", screen.id},
                    {"time", utcTime(screen.time)},
                    {"width", screen.width},
                    {"height", screen.height},
                    {"bytes", screen.jpeg->size()}});
  }
  return nlohmann::json{{"screens", list}}.dump();
}

std::optional<std::string> screenId(std::string_view path) {
  constexpr std::string_view prefix = "/screens/", suffix = ".jpg";
  // The prefix ends in '/' and the suffix starts with '.', so they cannot overlap and the length
  // below cannot wrap. "/screens/.jpg" gives an empty id, refused next.
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  const std::string_view id =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Twenty digits are enough for the largest 64-bit id.
  if (id.empty() || id.size() > 20 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(id);
}

// Ids are not reused within a launch, so the id alone tells screens apart without hashing the
// JPEG.
std::string etag(const ScreenHistory::Screen& screen) { return "\"screen-" + screen.id + "\""; }

std::string pdfFileName(const std::optional<std::string>& brandName,
                        std::chrono::system_clock::time_point date) {
  std::string name = brandName && !brandName->empty() ? *brandName : "Vantorel";
  std::replace_if(name.begin(), name.end(), unsafeInFileName, '-');
  return name + "-" + localDay(date) + ".pdf";
}

std::string attachmentHeader(std::string_view fileName) {
  std::string ascii, encoded;
  for (const char c : fileName) {
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte: "é" (C3 A9) becomes "__" in the plain name and "%C3%A9" in the encoded
    // one.
    ascii += byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\' ? '_' : c;
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      // Room for '%', two hex digits and the terminating NUL.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return "Content-Disposition: attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace vantorel::ScreenReplies
