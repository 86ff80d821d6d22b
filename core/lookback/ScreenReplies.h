// What the server answers about the kept screens: the listing document, the validator and caching
// of one screen's JPEG, and the file name of the PDF of them all.
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lookback/ScreenHistory.h"

namespace vantorel::ScreenReplies {

// {"screens":[{"id":"3","time":"2026-12-18T10:04:05Z","width":1920,"height":1080,"bytes":1234},
// …]}, oldest first; times in UTC to the second.
[[nodiscard]] std::string listingJSON(const std::vector<ScreenHistory::Screen>& screens);

// The id in "/screens/<id>.jpg" (digits only), or nothing for any other path.
[[nodiscard]] std::optional<std::string> screenId(std::string_view path);

// The strong validator of a screen: its id never names other bytes within a launch.
[[nodiscard]] std::string etag(const ScreenHistory::Screen& screen);

// The head lines a screen's JPEG reply adds to the common ones: its ETag and
// "Cache-Control: private, max-age=86400, immutable" (a screen never changes).
inline constexpr std::string_view kScreenCacheControl = "private, max-age=86400, immutable";

// "<brand>-<yyyy-MM-dd>.pdf" on `date`'s local day; "Vantorel" without a brand name. Characters
// that a file name or a quoted header value cannot hold ("/", "\", '"', control characters) are
// replaced by "-".
[[nodiscard]] std::string pdfFileName(const std::optional<std::string>& brandName,
                                      std::chrono::system_clock::time_point date);

// "Content-Disposition: attachment; …" naming `fileName`: an ASCII fallback (other bytes as
// "_") and the exact UTF-8 name in RFC 8187 form.
[[nodiscard]] std::string attachmentHeader(std::string_view fileName);

}  // namespace vantorel::ScreenReplies
