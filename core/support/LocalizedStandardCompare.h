// The comparison a file browser uses to order names: locale-aware (the process's current locale),
// case-insensitive, and with runs of digits compared by their numeric value, so "Item 9" comes
// before "Item 10". Thread-safe: each thread uses its own collator.
#pragma once

#include <string_view>

namespace vantorel {

// Negative when `a` sorts before `b`, zero when they compare equal, positive otherwise. Texts are
// UTF-8; invalid sequences compare as replacement characters. If no collator can be made for the
// locale, falls back to comparing the bytes.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace vantorel
