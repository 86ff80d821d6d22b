/*
 * Encodes the text with libqrencode, then walks the module matrix row by row and turns it into the
 * subpaths of one SVG path.
 */
#include "core/pages/QRCode.h"

#include <qrencode.h>

#include <memory>
#include <vector>

namespace vantorel::QRCode {

std::optional<std::string> svg(std::string_view text) {
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  // Version 0 lets the library choose the smallest symbol that fits; the deleter frees it on both
  // return paths.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), bytes.data(), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;

  const int width = code->width;
  // The border counts on both sides: 21 modules give 21 + 8 = 29 units.
  const int side = width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < width; ++y) {
    int x = 0;
    while (x < width) {
      // Bit 0 of each module is its colour; draw each horizontal run of dark modules as one box.
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (code->data[y * width + x] & 1) != 0) ++x;
      // Three dark modules from column 0 of row 0 give "M4 4h3v1h-3z", a closed box one unit high.
      path += "M" + std::to_string(start + kQuietZone) + " " + std::to_string(y + kQuietZone) +
              "h" + std::to_string(x - start) + "v1h-" + std::to_string(x - start) + "z";
    }
  }
  const std::string size = std::to_string(side);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
         "<rect width=\"" +
         size + "\" height=\"" + size +
         "\" fill=\"#fff\"/>"
         "<path fill=\"#000\" d=\"" +
         path + "\"/></svg>";
}

}  // namespace vantorel::QRCode
