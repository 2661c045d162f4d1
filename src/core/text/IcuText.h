// UTF-8 text to ICU strings and back, the one conversion every ICU user in the program makes.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace quorvel {

// Ill-formed bytes become U+FFFD.
inline icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The text itself when it is well-formed UTF-8, else its UTF-8 with ill-formed bytes as U+FFFD,
// written into `converted`: only text that needs the conversion pays for it.
std::string_view wellFormedUtf8(std::string_view text, std::string& converted);

// The bytes as the ICU converter of that name reads them, as UTF-8; nothing when ICU knows no such
// converter or the bytes are not valid in it (no byte is replaced).
std::optional<std::string> decodedStrictly(std::string_view bytes, const char* converterName);

// Unicode lower case without the rules of any one language, so that the same input reads the same
// on every machine.
std::string unicodeLowercased(std::string_view text);

// Canonically equivalent texts (a precomposed letter and its decomposed spelling) are equal: the
// string equality users expect of names. Text that is not UTF-8 compares by its bytes, since
// converting it would turn different bytes into the same replacement characters.
bool canonicallyEquivalent(std::string_view lhs, std::string_view rhs);

// A collator of the process's current locale at secondary strength (accents count, letter case does
// not), with runs of digits compared by their numeric value when asked; the root collation when
// the locale has none; nothing when ICU cannot build one at all.
std::unique_ptr<icu::Collator> makeCurrentLocaleCollator(bool numericOrdering = false);

}  // namespace quorvel
