// The update feed: a small JSON document naming the newest release.
//
//   {"version": "0.2.0", "build": "2", "url": "https://…", "notes": "…"}
//
// "version" and "url" are required; "build" and "notes" are optional; other keys are ignored.
// Pure: parse() touches no file or socket. A plain value, safe to copy and share.
#pragma once

#include <string>
#include <string_view>

#include "core/support/Result.h"
#include "core/updates/UpdateCheckError.h"
#include "core/updates/VersionNumber.h"

namespace vantorel {

struct UpdateFeed {
  std::string version;  // a VersionNumber in text form
  std::string build;    // empty when the feed has none
  std::string url;      // the download page, http:// or https://
  std::string notes;    // empty when the feed has none

  // Reads a feed document. Fails with notJSON when `body` is not JSON, and with invalidFeed when
  // it is not an object, "version" is not a version number, "url" is not an http(s) address, or
  // a present "build" or "notes" is not a string.
  [[nodiscard]] static Result<UpdateFeed, UpdateCheckError> parse(std::string_view body);

  // True when this feed's version is greater than `currentVersion` (numerically, part by part).
  // A current version that is not a version number counts as 0.
  [[nodiscard]] bool isNewer(std::string_view currentVersion) const;

  bool operator==(const UpdateFeed&) const = default;
};

}  // namespace vantorel
