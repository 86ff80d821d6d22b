// Cleaning of the two names a participant's browser sends with an upload.
//
// The participant's name becomes a label usable as a folder name or a file-name prefix; the file's
// name becomes a safe name with an accepted photo extension. Both come from an untrusted browser
// as arbitrary bytes (invalid UTF-8 is read as U+FFFD and dropped). Nothing here touches the file
// system. Stateless and pure: safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::UploadNaming {

// The 22 accepted extensions, lower case, in order of definition (camera raw formats first).
inline constexpr std::array<std::string_view, 22> allowedExtensions = {
    "nef", "nrw", "cr2", "cr3", "arw", "raf",  "dng",  "3fr",  "fff", "orf",  "rw2",
    "pef", "iiq", "srw", "x3f", "jpg", "jpeg", "heic", "heif", "tif", "tiff", "png"};

// Most user-perceived characters (extended grapheme clusters) of a label and of a file name.
inline constexpr std::int64_t kMaxLabelLength = 40;
inline constexpr std::int64_t kMaxFileNameLength = 120;

// Byte budgets that keep every name the store forms (label-file-100 with ".…partial" around it)
// under the file system's 255-byte name limit, whatever script the names are written in. Names in
// Latin script never reach them before the character limits above.
inline constexpr std::size_t kMaxLabelBytes = 80;
inline constexpr std::size_t kMaxFileNameBytes = 160;

// The accepted extensions sorted in ascending code-point order and joined with ", ", as shown to
// participants: "3fr, arw, cr2, …, x3f".
std::string allowedExtensionList();

// `sanitize(raw, keepDot: false, maxLength: 40)`, then cut to kMaxLabelBytes at a character
// boundary. None when nothing usable remains ("!!!", "").
std::optional<std::string> participantLabel(std::string_view raw);

// The last "/"- or "\"-separated piece of `raw`, sanitized with dots kept, when its extension is
// accepted (the extension keeps its case). None for names without an extension ("photo",
// "photo.", ".jpg") or with one that is not accepted. A name over kMaxFileNameLength characters
// or kMaxFileNameBytes bytes is shortened before its extension, which is kept.
std::optional<std::string> fileName(std::string_view raw);

// Whether the lower-cased `extension` (without the dot) is accepted: "JPG" yes, ".jpg" no.
bool isAllowedExtension(std::string_view extension);

// The text after the last "." of the last "/"-separated piece of `name`; empty when there is no
// dot, when the dot is the piece's first character (".jpg") or its last ("photo.").
std::string pathExtension(std::string_view name);

// Attempt 1 (or less) is `name` itself; attempt n ≥ 2 inserts "-n" before the extension
// ("IMG_1.jpg", 2 → "IMG_1-2.jpg"; "README", 3 → "README-3").
std::string collisionName(std::string_view name, std::int64_t attempt);

// The attempt n ≥ 2 whose collisionName(name, n) is `candidate`, written without leading zeros
// and in at most 18 digits; none for any other name ("IMG_1-7.jpg" of "IMG_1.jpg" → 7).
std::optional<std::int64_t> collisionAttempt(std::string_view name, std::string_view candidate);

// NFC, keep letters, marks, numbers, "-", "_" (and "." with `keepDot`), turn white space and line
// breaks into single spaces, drop everything else, trim, drop leading dots (with `keepDot`), keep
// the first `maxLength` characters. None when the result is empty.
std::optional<std::string> sanitize(std::string_view text, bool keepDot, std::int64_t maxLength);

}  // namespace vantorel::UploadNaming
