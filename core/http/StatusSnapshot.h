// The document served at "/status": whether the screen is shared, the viewer count, the shared
// source's title, the frame rate and the application's version.
//
// A plain value. The coordinator's status supplier fills it; the connection puts the
// broadcaster's current viewer count into `viewers` before encoding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

struct StatusSnapshot {
  bool sharing = false;
  std::int64_t viewers = 0;
  std::optional<std::string> source;  // the shared source's title, when one is shared
  std::int64_t fps = 0;
  std::string version;
  std::string build;

  bool operator==(const StatusSnapshot&) const = default;

  // The compact JSON object with the members "sharing", "viewers", "source", "fps", "version",
  // "build" in that order; "source" is left out when it has no value. When a string cannot be
  // written (not valid UTF-8) the document is "{}".
  // Example: {"sharing":true,"viewers":3,"source":"Display
  // 1","fps":20,"version":"1.4","build":"57"}
  [[nodiscard]] std::string toJSON() const;

  // Reads a document written by toJSON. Every member but "source" is required, with its type
  // (a boolean, integers within 64 bits, strings); "source" may be absent or null. Other members
  // are ignored. Gives nothing for anything else, malformed JSON included.
  [[nodiscard]] static std::optional<StatusSnapshot> fromJSON(std::string_view json);
};

}  // namespace vantorel
