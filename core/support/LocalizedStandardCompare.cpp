#include "core/support/LocalizedStandardCompare.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <memory>

namespace vantorel {

namespace {

// One collator per thread: ICU collators are cheap to use but not to create, and keeping one per
// thread avoids any question of sharing one between threads.
icu::Collator* threadCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // With LANG=C or POSIX, ICU's default locale is en_US_POSIX, whose collation orders ASCII by
    // code point (so case would matter); such a process gets the root collation instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    made->setStrength(icu::Collator::SECONDARY);  // ignore case, keep accents
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    return made;
  }();
  return collator.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  constexpr std::size_t kMaxLength = 0x7fffffff;  // ICU lengths are 32-bit
  icu::Collator* collator = threadCollator();
  if (collator && a.size() <= kMaxLength && b.size() <= kMaxLength) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                              icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_SUCCESS(status)) return static_cast<int>(result);
  }
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace vantorel
