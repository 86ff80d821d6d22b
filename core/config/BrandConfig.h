// The brand block of the configuration and the brand files it names.
//
// BrandConfig is a plain value record: six optional strings under the JSON keys of the same names.
// Absent and JSON null both mean "not set". `image` and `font` are file paths; `color` is a colour
// of the form "#rrggbb". What each field means to the pages: name (page titles, idle-screen text),
// waiting (idle-screen line), disconnected (reconnecting line), image (logo served at
// "/brand/image"), font (web font served at "/brand/font" as family "Brand"), color (colour of the
// brand name on the idle screen).
//
// BrandConfig::Assets holds the logo and font files read from disk, with their content types; the
// stream server loads them once per start and serves them itself.
//
// Thread-safety: plain values; copies are independent. Assets::load reads files and blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/Bytes.h"

namespace vantorel {

struct BrandConfig {
  std::optional<std::string> name;
  std::optional<std::string> waiting;
  std::optional<std::string> disconnected;
  std::optional<std::string> image;
  std::optional<std::string> font;
  std::optional<std::string> color;

  // Compares all six fields.
  bool operator==(const BrandConfig&) const = default;

  // True when `color` is exactly 7 bytes: "#" and six hexadecimal digits (either case).
  [[nodiscard]] static bool isValidColor(std::string_view color);

  // A copy with a leading "~" expanded to the user's home folder in `image` and `font` ("~" alone
  // or "~/..."; "~user" and paths without a leading "~" are unchanged). Other fields are copied.
  [[nodiscard]] BrandConfig expandingPaths() const;

  // The brand files, read once. Plain value; equal when both members are equal.
  struct Assets {
    // One file's whole contents and the content type its extension gives.
    struct File {
      Bytes bytes;
      std::string contentType;
      bool operator==(const File&) const = default;
    };

    std::optional<File> image;
    std::optional<File> font;

    bool operator==(const Assets&) const = default;

    // A file larger than this many bytes (10 MiB) is not used; one of exactly this size is.
    static constexpr std::int64_t maxBytes = 10485760;

    // Both members absent.
    [[nodiscard]] static Assets none() { return Assets{}; }

    // Reads the file named by `brand->image` into `image` and the one named by `brand->font` into
    // `font`, each with read(). No brand block: none(). Blocks on the file system.
    [[nodiscard]] static Assets load(const std::optional<BrandConfig>& brand);

    // One brand file: absent when there is no path, its extension is not in the content-type table
    // (compared in lower case; no extension counts as unknown), it cannot be examined or read, or
    // it is larger than maxBytes (checked before and after reading). A leading "~" is expanded; a
    // relative path is relative to the working folder. Failures are not logged.
    [[nodiscard]] static std::optional<File> read(const std::optional<std::string>& path);
  };
};

}  // namespace vantorel
