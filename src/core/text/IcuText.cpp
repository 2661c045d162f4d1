#include "core/text/IcuText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"

namespace quorvel {

std::string_view wellFormedUtf8(std::string_view text, std::string& converted) {
  if (isValidUtf8(text)) return text;
  // From UTF-8 to UTF-8 directly, in memory of the text's size and not of twice it in UTF-16 (a
  // large note's page): ICU's macro takes each maximal ill-formed part as one error, as its
  // converter does, so the text is the one the conversion through UTF-16 gives.
  converted.clear();
  converted.reserve(text.size() + text.size() / 2);
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t offset = 0;
  while (offset < length) {
    const std::int64_t start = offset;
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, length, c);
    if (c < 0) {
      converted += "\xEF\xBF\xBD";
    } else {
      converted.append(text.data() + start, static_cast<std::size_t>(offset - start));
    }
  }
  return converted;
}

std::string unicodeLowercased(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

bool canonicallyEquivalent(std::string_view lhs, std::string_view rhs) {
  if (lhs == rhs) return true;
  if (!isValidUtf8(lhs) || !isValidUtf8(rhs)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return false;
  const icu::UnicodeString left = nfc->normalize(toUnicode(lhs), status);
  const icu::UnicodeString right = nfc->normalize(toUnicode(rhs), status);
  return U_SUCCESS(status) && left == right;
}

std::unique_ptr<icu::Collator> makeCurrentLocaleCollator(bool numericOrdering) {
  icu::Locale locale = icu::Locale::createFromName(currentLocaleId().c_str());
  // A C or POSIX environment makes ICU's default "en_US_POSIX", whose collation orders by code
  // point with capitals as different letters: no strength makes it ignore case. Its language and
  // country collate as ordinary text.
  if (std::string_view(locale.getVariant()) == "POSIX")
    locale = icu::Locale(locale.getLanguage(), locale.getCountry());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
  }
  collator->setStrength(icu::Collator::SECONDARY);
  if (numericOrdering) {
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) return nullptr;
  }
  return collator;
}

}  // namespace quorvel
