/*
 * Finds runs of capitalised words in UTF-8 text with ICU's root-locale word boundaries. nameTokens
 * converts the text to UTF-16, walks the pieces between boundaries and gathers a run until
 * punctuation or a word without a leading capital closes it; nounTokens answers an empty list. The
 * shared instance holds no state, so calls do not affect one another.
 */
#include "platform/KeyTopicTagger.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorvel::platform {
namespace {

bool keyTopicIsWhitespace(const icu::UnicodeString& piece) {
  for (int32_t index = 0; index < piece.length();) {
    const UChar32 point = piece.char32At(index);
    if (!u_isUWhiteSpace(point)) return false;
    index += U16_LENGTH(point);
  }
  return true;
}

std::string keyTopicUtf8(const icu::UnicodeString& piece) {
  std::string text;
  piece.toUTF8String(text);
  return text;
}

}  // namespace

const BuiltInKeyTopicTagger& BuiltInKeyTopicTagger::shared() {
  static const BuiltInKeyTopicTagger tagger;
  return tagger;
}

std::vector<std::string> BuiltInKeyTopicTagger::nameTokens(std::string_view text) const {
  std::vector<std::string> names;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  // When ICU cannot make the iterator, the answer is an empty list, not an error.
  if (U_FAILURE(status) || !words) return names;
  words->setText(unicode);

  std::vector<std::string> run;
  const auto endRun = [&] {
    if (run.empty()) return;
    std::string joined;
    for (const std::string& word : run) joined += (joined.empty() ? "" : " ") + word;
    names.push_back(std::move(joined));
    run.clear();
  };
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    const icu::UnicodeString piece(unicode, start, end - start);
    // Spaces and punctuation carry UBRK_WORD_NONE. "New York, Rome" gives "New York" and "Rome":
    // the space leaves the run open, the comma ends it.
    const bool isWord = words->getRuleStatus() != UBRK_WORD_NONE;
    if (isWord && u_isupper(piece.char32At(0))) {
      run.push_back(keyTopicUtf8(piece));
    } else if (isWord || !keyTopicIsWhitespace(piece)) {
      endRun();
    }
  }
  // A run that reaches the end of the text has no later piece to close it.
  endRun();
  return names;
}

std::vector<std::string> BuiltInKeyTopicTagger::nounTokens(std::string_view) const { return {}; }

}  // namespace quorvel::platform
