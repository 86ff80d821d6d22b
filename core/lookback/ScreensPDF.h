// The kept screens as one PDF document, one screen a page, each JPEG embedded as it is (a
// DCTDecode image: no decoding, no re-encoding).
//
// The document is laid out as a list of pieces: small texts made here and the screens' own
// shared JPEG buffers, so sending a document of 300 screens holds their bytes once (in the
// history) and copies none of them. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/lookback/ScreenHistory.h"
#include "core/support/Bytes.h"

namespace vantorel::ScreensPDF {

// One stretch of the document: `text` when `jpeg` is null, else the JPEG's bytes.
struct Piece {
  std::string text;
  Frame jpeg;
};

struct Document {
  std::vector<Piece> pieces;  // in order
  std::int64_t size = 0;      // all pieces together, for Content-Length
};

// Pages are the screens' pixel size at 96 dpi (a 1920x1080 screen is 1440 x 810 points), so a
// reader at 100% shows each screen at its own size. Readers refuse a document of no pages, so
// callers offer none while the list is empty.
[[nodiscard]] Document build(const std::vector<ScreenHistory::Screen>& screens);

// The whole document in one buffer (tests and small documents).
[[nodiscard]] std::string flatten(const Document& document);

}  // namespace vantorel::ScreensPDF
