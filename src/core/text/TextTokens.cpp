#include "core/text/TextTokens.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "core/text/CharacterIterator.h"
#include "core/text/IcuText.h"

namespace quorvel {

namespace {

constexpr std::int32_t kMinimumTokenCharacters = 2;

// Lower case, then the marks a canonical decomposition splits off a letter removed, recomposed.
icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString lowered = toUnicode(text);
  lowered.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return lowered;
  const icu::UnicodeString decomposed = nfd->normalize(lowered, status);
  if (U_FAILURE(status)) return lowered;
  icu::UnicodeString stripped;
  for (std::int32_t index = 0; index < decomposed.length();) {
    const UChar32 c = decomposed.char32At(index);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    index += U16_LENGTH(c);
  }
  icu::UnicodeString recomposed = nfc->normalize(stripped, status);
  return U_FAILURE(status) ? stripped : recomposed;
}

bool isWordCharacter(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

}  // namespace

std::string foldedCaseAndDiacritics(std::string_view text) { return toUtf8(folded(text)); }

std::vector<std::string> foldedWordTokens(std::string_view text) {
  std::vector<std::string> tokens;
  icu::BreakIterator* iterator = threadCharacterIterator();
  if (iterator == nullptr) return tokens;
  const icu::UnicodeString folding = folded(text);
  icu::UnicodeString token;
  std::int32_t characters = 0;
  const auto flush = [&] {
    if (characters >= kMinimumTokenCharacters) tokens.push_back(toUtf8(token));
    token.remove();
    characters = 0;
  };
  iterator->setText(folding);
  // A character (a grapheme cluster) belongs to a word when its first code point is a letter or a
  // number; the marks that follow it within the cluster come along.
  for (std::int32_t start = iterator->first(), end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    if (isWordCharacter(folding.char32At(start))) {
      token.append(folding, start, end - start);
      ++characters;
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

}  // namespace quorvel
