// Upload naming against arbitrary bytes: whatever a browser sends, the label and the file name
// are usable inside the upload folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/uploads/UploadNaming.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::check;

// Steps from lead byte to lead byte. In C3 A9, 0xC3 >> 5 is 6, so the length is 2, and 0xA9 has
// the top bits 10 that a continuation byte needs.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    // A length of 0 (a stray continuation byte, for one) must end the walk here, or i would never
    // advance. The bound keeps a cut-off last sequence from being read past the end.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Nothing that could name another folder, a hidden file or a control sequence.
void checkSafe(const std::string& name, std::size_t maxBytes) {
  check(!name.empty() && name.size() <= maxBytes);
  check(isValidUTF8(name));
  check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  check(name.front() != '.');
  // Unsigned on purpose: as signed char, the bytes of non-ASCII letters would be negative and fail
  // the check against 0x20.
  for (unsigned char c : name) check(c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first newline divides the input into participant and file name; without one, both parsers
  // get the whole input.
  const auto split = input.find('\n');
  const std::string_view participant = input.substr(0, split);
  const std::string_view file = split == std::string_view::npos ? input : input.substr(split + 1);

  if (const auto label = vantorel::UploadNaming::participantLabel(participant)) {
    checkSafe(*label, vantorel::UploadNaming::kMaxLabelBytes);
    check(label->find('.') == std::string::npos);
  }
  if (const auto name = vantorel::UploadNaming::fileName(file)) {
    checkSafe(*name, vantorel::UploadNaming::kMaxFileNameBytes);
    // The extension is read from the name that came out, not from the raw input, so it is the one
    // the stored file would carry.
    const std::string extension = vantorel::UploadNaming::pathExtension(*name);
    check(vantorel::UploadNaming::isAllowedExtension(extension));
    const std::string alternative = vantorel::UploadNaming::collisionName(*name, 100);
    // The number 100 must lengthen the name by exactly four bytes, one more than its digits, so a
    // name of 10 bytes becomes one of 14.
    check(alternative.size() == name->size() + 4 && alternative.ends_with("." + extension));
  }
  return 0;
}
