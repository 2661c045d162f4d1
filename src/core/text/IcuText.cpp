#include "core/text/IcuText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf8.h>

#include <vector>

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

namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

std::optional<std::string> decodedStrictly(std::string_view bytes, const char* converterName) {
  // ICU opens its default converter for an empty name.
  if (converterName == nullptr || *converterName == '\0') return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converterName, &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // No converter yields more than two UTF-16 units per byte; one that would fails as too long.
  std::vector<UChar> buffer(bytes.size() * 2 + 16);
  UChar* target = buffer.data();
  const char* source = bytes.data();
  ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source,
                 bytes.data() + bytes.size(), nullptr, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return toUtf8(icu::UnicodeString(buffer.data(), static_cast<std::int32_t>(target - buffer.data())));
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
