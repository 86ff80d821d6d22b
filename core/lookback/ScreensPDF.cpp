/*
 * Writes the PDF front to back through a Writer, which keeps a running byte count and notes where
 * each object starts. build emits the catalogue and page tree first, then three objects a screen,
 * and finish turns the noted offsets into the cross-reference table. Since object numbers follow
 * from a screen's index, the page tree can name pages not yet written.
 */
#include "core/lookback/ScreensPDF.h"

#include <cstdio>
#include <utility>

#include "core/lookback/JPEGHeader.h"

namespace vantorel::ScreensPDF {

namespace {

// The objects of screen i are numbered from 3: its image, its page's contents, its page.
int imageObject(std::size_t i) { return static_cast<int>(3 + 3 * i); }
// With i = 1 the image is object 6, the contents 7 and the page 8; n screens use numbers 3 to 3n +
// 2.
int contentsObject(std::size_t i) { return imageObject(i) + 1; }
int pageObject(std::size_t i) { return imageObject(i) + 2; }

// Points at 96 pixels an inch, with at most two decimals ("1440", "600.75").
std::string points(int pixels) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", pixels * 0.75);
  std::string value(text);
  // 1920 pixels give "1440.00". Trimming zeros stops at the point, so the zero of 1440 survives,
  // and the bare point goes next.
  value.erase(value.find_last_not_of('0') + 1);
  if (value.back() == '.') value.pop_back();
  return value;
}

const char* colourSpace(const Bytes& jpeg) {
  // A header that can't be read falls through to RGB, as does any colour other than gray or CMYK.
  const auto header = JPEGHeader::read(jpeg);
  if (header && header->colour == JPEGHeader::Colour::gray) return "/DeviceGray";
  if (header && header->colour == JPEGHeader::Colour::cmyk) return "/DeviceCMYK";
  return "/DeviceRGB";
}

class Writer {
 public:
  // Starts object `number`; its byte offset goes into the cross-reference table.
  void open(int number) {
    // The table is cut or grown to end at this number, so objects must be opened in ascending
    // order; opening a lower one would drop later offsets.
    offsets_.resize(static_cast<std::size_t>(number) + 1, 0);
    offsets_[static_cast<std::size_t>(number)] = document_.size;
    text(std::to_string(number) + " 0 obj\n");
  }
  void text(std::string value) {
    document_.size += static_cast<std::int64_t>(value.size());
    // Adjacent texts merge into one piece, so n screens make 2n + 1 pieces: text, JPEG, text and
    // so on, ending in text.
    if (!document_.pieces.empty() && !document_.pieces.back().jpeg) {
      document_.pieces.back().text += value;
    } else {
      document_.pieces.push_back({std::move(value), nullptr});
    }
  }
  void jpeg(const Frame& bytes) {
    document_.size += static_cast<std::int64_t>(bytes->size());
    document_.pieces.push_back({{}, bytes});
  }
  Document finish() {
    // Taken before the table is appended, because startxref must give the offset of the table
    // itself.
    const std::int64_t xref = document_.size;
    std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
      char entry[32];
      // A cross-reference entry is exactly 20 bytes, which is why a space stands before the
      // newline.
      std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(offsets_[i]));
      table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(offsets_.size()) +
             " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    text(std::move(table));
    return std::move(document_);
  }

 private:
  Document document_;
  std::vector<std::int64_t> offsets_;
};

void writeScreen(Writer& out, const ScreenHistory::Screen& screen, std::size_t i) {
  const std::string width = points(screen.width), height = points(screen.height);
  out.open(imageObject(i));
  out.text("<< /Type /XObject /Subtype /Image /Width " + std::to_string(screen.width) +
           " /Height " + std::to_string(screen.height) + " /ColorSpace " +
           colourSpace(*screen.jpeg) + " /BitsPerComponent 8 /Filter /DCTDecode /Length " +
           std::to_string(screen.jpeg->size()) + " >>\nstream\n");
  out.jpeg(screen.jpeg);
  out.text("\nendstream\nendobj\n");

  // A PDF image fills a 1 by 1 unit square; the matrix stretches it to the whole page.
  const std::string draw = "q " + width + " 0 0 " + height + " 0 0 cm /Screen Do Q";
  out.open(contentsObject(i));
  // The length counts the drawing text alone, not the newline before endstream.
  out.text("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
           "\nendstream\nendobj\n");

  out.open(pageObject(i));
  out.text("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
           "] /Resources << /XObject << /Screen " + std::to_string(imageObject(i)) +
           " 0 R >> >> /Contents " + std::to_string(contentsObject(i)) + " 0 R >>\nendobj\n");
}

}  // namespace

Document build(const std::vector<ScreenHistory::Screen>& screens) {
  Writer out;
  // A binary comment line, so transfer tools treat the file as binary.
  out.text("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  out.open(1);
  out.text("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  std::string kids;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    kids += (i ? " " : "") + std::to_string(pageObject(i)) + " 0 R";
  }
  out.open(2);
  out.text("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(screens.size()) +
           " >>\nendobj\n");
  for (std::size_t i = 0; i < screens.size(); ++i) writeScreen(out, screens[i], i);
  return out.finish();
}

std::string flatten(const Document& document) {
  std::string whole;
  whole.reserve(static_cast<std::size_t>(document.size));
  for (const Piece& piece : document.pieces) {
    if (piece.jpeg) {
      whole.append(piece.jpeg->begin(), piece.jpeg->end());
    } else {
      whole += piece.text;
    }
  }
  return whole;
}

}  // namespace vantorel::ScreensPDF
