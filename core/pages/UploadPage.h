// The upload page, served at "/upload" and "/upload/" while the server has an upload controller.
//
// Participants type their name once (the browser keeps it in local storage under
// "vantorel.name"), then drop or pick files. The page's script uploads them two at a time, each as
// one PUT of the raw file to "/upload/" + name + "/" + file name (both percent-encoded), shows
// per-file progress and outcome, retries a file refused with 503 up to five times five seconds
// apart, and polls "/upload/status" at once and then every five seconds to show whether uploads are
// open and how many files have arrived. Self-contained: inline styles and script under a
// Content-Security-Policy that allows nothing but its own origin.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"

namespace vantorel::UploadPage {

// The file extensions offered by the file picker, in order. Only the picker's filter: the server
// checks file types itself, and a dropped file is sent whatever its extension.
inline constexpr std::array<std::string_view, 22> allowedExtensions = {
    "nef", "nrw", "cr2", "cr3", "arw", "raf",  "dng",  "3fr",  "fff", "orf",  "rw2",
    "pef", "iiq", "srw", "x3f", "jpg", "jpeg", "heic", "heif", "tif", "tiff", "png"};

// The complete document for the optional brand block: the brand's name (escaped) as the title,
// else "Vantorel"; at the top the logo ("/brand/image") when `image` is set, else the name as text
// when `name` is set (no colour here), else nothing; the "Brand" font face exactly as on the viewer
// page. The picker accepts ".nef,.nrw,...,.png" (each allowed extension with a dot, joined by ",").
[[nodiscard]] std::string html(const std::optional<BrandConfig>& brand);

}  // namespace vantorel::UploadPage
