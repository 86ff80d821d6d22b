/*
 * Builds a PDF from small screens of known colours and lets the Poppler command-line tools judge
 * it. jpegOf() draws the screens, ScreensPDF builds and flattens the document, and run() calls
 * pdfinfo for the page facts and pdftoppm for rendered pages whose pixels are compared. The tools
 * must be installed and on the path. A last test checks that the document's pieces refer to the
 * caller's JPEGs instead of copying them.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/lookback/ScreensPDF.h"
#include "tests/support/TempDir.h"

namespace vantorel {
namespace {

using Colour = std::array<int, 3>;

// A JPEG of width x height in `background`, with a `block` square of 40 pixels at (20, 20).
Frame jpegOf(int width, int height, Colour background, Colour block) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inBlock = x >= 20 && x < 60 && y >= 20 && y < 60;
      const Colour& c = inBlock ? block : background;
      for (int k = 0; k < 3; ++k) rgb[(static_cast<std::size_t>(y) * width + x) * 3 + k] = c[k];
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 95, 0);
  auto jpeg = std::make_shared<const Bytes>(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// Returns what the command writes to standard output, or an empty string if no pipe could be
// opened. Error output is included only when the command redirects it.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// The colour at (x, y) of a binary PPM (P6, maxval 255) as pdftoppm writes it.
Colour ppmPixel(const std::string& ppm, int x, int y) {
  int width = 0, height = 0, maxval = 0, consumed = 0;
  // %n stores the number of characters read so far and is not counted in the result, so 3 means
  // that all three header numbers were found.
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &consumed) != 3) {
    return {-1, -1, -1};
  }
  // One whitespace character separates the header from the pixels. For a 14-character header and a
  // width of 320, pixel (40, 40) starts at 15 + (40 * 320 + 40) * 3 = 38535.
  const std::size_t at =
      static_cast<std::size_t>(consumed + 1) + (static_cast<std::size_t>(y) * width + x) * 3;
  if (x >= width || y >= height || at + 2 >= ppm.size()) return {-1, -1, -1};
  return {static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
          static_cast<unsigned char>(ppm[at + 2])};
}

// The value of one "Name: value" line of pdfinfo's output.
std::string field(const std::string& info, const std::string& name) {
  // The colon belongs to the search, so "Pages" cannot match the "Page size" line. A missing name
  // gives an empty string.
  const auto at = info.find(name + ":");
  if (at == std::string::npos) return {};
  const auto start = info.find_first_not_of(' ', at + name.size() + 1);
  return info.substr(start, info.find('\n', start) - start);
}

// Allows a difference of 24 in each channel, because JPEG compression and rendering both shift
// colours slightly.
bool near(Colour a, Colour b) {
  for (int k = 0; k < 3; ++k) {
    if (std::abs(a[k] - b[k]) > 24) return false;
  }
  return true;
}

TEST(ScreensPDFTest, APDFReaderSeesOnePageAScreenWithTheScreensOwnPixels) {
  const Colour red{220, 30, 30}, blue{20, 40, 200}, white{250, 250, 250}, black{0, 0, 0};
  std::vector<ScreenHistory::Screen> screens = {
      {"1", {}, 320, 200, jpegOf(320, 200, white, red)},
      {"2", {}, 320, 200, jpegOf(320, 200, black, blue)},
      {"3", {}, 160, 90, jpegOf(160, 90, blue, white)},
  };
  const ScreensPDF::Document document = ScreensPDF::build(screens);
  const std::string pdf = ScreensPDF::flatten(document);
  // The size announced by the document must equal the number of bytes actually produced.
  EXPECT_EQ(static_cast<std::int64_t>(pdf.size()), document.size);

  testing::TempDir folder;
  const auto path = folder.path() / "screens.pdf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tools open it.
  std::ofstream(path, std::ios::binary) << pdf;

  const std::string info = run("pdfinfo '" + path.string() + "' 2>&1");
  EXPECT_EQ(field(info, "Pages"), "3") << info;
  // 320 x 200 pixels at 96 dpi are 320 * 72 / 96 = 240 by 200 * 72 / 96 = 150 points.
  EXPECT_EQ(field(info, "Page size"), "240 x 150 pts") << info;
  EXPECT_EQ(info.find("Error"), std::string::npos) << info;  // the cross-reference table holds

  // At 96 dpi a page has its screen's pixel size.
  const std::string first = run("pdftoppm -r 96 -f 1 -l 1 '" + path.string() + "'");
  // The block covers 20 to 59 in both directions, so (40, 40) lies inside it and (200, 150) in the
  // background.
  EXPECT_TRUE(near(ppmPixel(first, 40, 40), red));
  EXPECT_TRUE(near(ppmPixel(first, 200, 150), white));
  // The bottom right pixel of a 320 x 200 page: ppmPixel() answers -1 for it if the page came out
  // smaller.
  EXPECT_FALSE(near(ppmPixel(first, 319, 199), {-1, -1, -1}));
  const std::string third = run("pdftoppm -r 96 -f 3 -l 3 '" + path.string() + "'");
  EXPECT_TRUE(near(ppmPixel(third, 40, 40), white));
  EXPECT_TRUE(near(ppmPixel(third, 100, 70), blue));
}

TEST(ScreensPDFTest, TheJPEGBytesAreSharedNotCopied) {
  const Frame jpeg = jpegOf(64, 64, {0, 0, 0}, {255, 255, 255});
  const auto document = ScreensPDF::build({{"1", {}, 64, 64, jpeg}, {"2", {}, 64, 64, jpeg}});
  int shared = 0;
  // Compares pointers, so only pieces that hold this very JPEG count.
  for (const auto& piece : document.pieces) shared += piece.jpeg == jpeg ? 1 : 0;
  EXPECT_EQ(shared, 2);
  // The temporary screens are gone once build() has returned, which leaves the local pointer and
  // one reference from each of the two pieces.
  EXPECT_EQ(jpeg.use_count(), 3);
}

}  // namespace
}  // namespace vantorel
