/*
 * Lowercases UTF-8 text and compares texts by canonical equivalence, both through ICU's UTF-16
 * strings.
 */
#include "core/IcuText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include "core/TextUtils.h"

namespace quorvel {

std::string unicodeLowercased(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  // The root locale keeps the result independent of the user's language: "I" becomes "i", never
  // the Turkish dotless form.
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

bool canonicallyEquivalent(std::string_view lhs, std::string_view rhs) {
  // Identical bytes match even when they are not valid UTF-8.
  if (lhs == rhs) return true;
  if (!isValidUtf8(lhs) || !isValidUtf8(rhs)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return false;
  // "é" as U+00E9 and as "e" plus U+0301 both normalize to U+00E9 and compare equal.
  const icu::UnicodeString left = nfc->normalize(toUnicode(lhs), status);
  const icu::UnicodeString right = nfc->normalize(toUnicode(rhs), status);
  return U_SUCCESS(status) && left == right;
}

}  // namespace quorvel
