#include "search/SearchParser.h"

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

#include <unicode/brkiter.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kUnterminatedQuote = "Unterminated quote";
constexpr std::string_view kEmptyParentheses = "Empty parentheses";
constexpr std::string_view kNotWithoutOperand = "NOT without operand";
constexpr std::string_view kExpectedValueAfterIs = "Expected value after is:";
constexpr std::string_view kExpectedStageAfterFailed = "Expected stage after failed:";
constexpr std::string_view kExpectedDayLiteral = "Expected day literal";
constexpr std::string_view kExpectedValueAfter = "Expected value after ";
constexpr std::string_view kExpectedColonAfterFieldName = "Expected ':' after field name";

constexpr std::string_view kDatePattern = "yyyy-MM-dd";

struct ComparatorText {
  std::string_view text;
  DateComparisonOperator op;
};

// Two-character operators first, so that ">=" is not read as ">" followed by "=2024...".
constexpr std::array<ComparatorText, 5> kComparators = {{
    {"==", DateComparisonOperator::equal},
    {">=", DateComparisonOperator::greaterOrEqual},
    {"<=", DateComparisonOperator::lessOrEqual},
    {">", DateComparisonOperator::greater},
    {"<", DateComparisonOperator::less},
}};

// Case changes without the rules of any one language (no Turkish dotless i), so a query reads the
// same on every machine: lower case is core's unicodeLowercased.
std::string uppercased(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return toUtf8(unicode);
}

// Byte offsets at which the user-perceived characters (extended grapheme clusters) of the text
// begin, followed by the text's length. A UTF-8 UText reports byte offsets, so the pieces between
// two boundaries are the characters exactly as typed.
std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty()) return boundaries;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> iterator;
  if (U_SUCCESS(status)) {
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator) iterator->setText(utext, status);
  }
  if (U_SUCCESS(status) && iterator) {
    for (std::int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE;
         boundary = iterator->next()) {
      if (static_cast<std::size_t>(boundary) > boundaries.back()) {
        boundaries.push_back(static_cast<std::size_t>(boundary));
      }
    }
  } else {
    // Without ICU's character data, code points stand in for characters.
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
      UChar32 c = 0;
      U8_NEXT(text.data(), offset, length, c);
      boundaries.push_back(static_cast<std::size_t>(offset));
    }
  }
  // The iterator refers to the UText, so it goes first.
  iterator.reset();
  utext_close(utext);
  if (boundaries.back() != text.size()) boundaries.push_back(text.size());
  return boundaries;
}

// A character is white space when its first code point is (a space with a combining mark on it is
// one character, and it is skipped whole).
bool isWhiteSpaceCharacter(std::string_view character) {
  UChar32 c = 0;
  std::int32_t offset = 0;
  U8_NEXT(character.data(), offset, static_cast<std::int32_t>(character.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool endsWord(std::string_view character) {
  return character == "(" || character == ")" || character == ":" || character == "\"" ||
         isWhiteSpaceCharacter(character);
}

// Whether the text begins with the ASCII prefix as whole characters: "date" followed by a combining
// accent does not begin with "date".
bool beginsWithCharacters(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  if (text.size() == prefix.size()) return true;
  return characterPrefix(text, static_cast<std::int64_t>(prefix.size())).size() == prefix.size();
}

// Splits at every comma character; pieces are trimmed of white space and line breaks and empty ones
// are dropped.
std::vector<std::string> splitValueList(std::string_view text) {
  std::vector<std::string> pieces;
  const std::vector<std::size_t> boundaries = characterBoundaries(text);
  std::size_t pieceStart = 0;
  auto addPiece = [&](std::size_t end) {
    std::string piece = trimWhitespaceAndNewlines(text.substr(pieceStart, end - pieceStart));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::string_view character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    if (character != ",") continue;
    addPiece(boundaries[i]);
    pieceStart = boundaries[i + 1];
  }
  addPiece(text.size());
  return pieces;
}

// A whole day in yyyy-MM-dd on the Gregorian calendar at UTC, read strictly (no 30 February) and
// only when the date is all of the text; the start of that day. A formatter per call keeps the
// parser free of shared state: ICU formatters may not be used from two threads at once.
std::optional<std::chrono::sys_seconds> parseDate(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(icu::Locale::getDefault());
  // The process's locale decides which digits are read; the keyword keeps the calendar Gregorian
  // whatever the locale's own calendar is.
  locale.setKeywordValue("calendar", "gregorian", status);
  status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(toUnicode(kDatePattern), locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  auto calendar = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  format.adoptCalendar(calendar.release());
  format.setLenient(false);
  const icu::UnicodeString unicode = toUnicode(trimmed);
  icu::ParsePosition position(0);
  const UDate milliseconds = format.parse(unicode, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) return std::nullopt;
  return std::chrono::sys_seconds(
      std::chrono::seconds(static_cast<std::int64_t>(std::floor(milliseconds / 1000))));
}

struct Token {
  enum class Kind { word, quoted, lParen, rParen, colon, and_, or_, not_ };
  Kind kind;
  // The word as typed, or the phrase without its quotes; empty for the other kinds.
  std::string text;
};

// The state of one parse: recursive descent over the token list with NOT binding tightest, then
// AND (written or implied), then OR.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  SearchParser::Result run() {
    tokenize();
    std::optional<SearchExpression> expression = parseExpression();
    // A parse stopped by the depth bound has said why; what follows was never examined.
    if (!stopped_ && peek() != nullptr) {
      errors_.push_back(SearchParserError::unexpectedToken(describeCurrentToken()));
    }
    return {std::move(expression), std::move(errors_)};
  }

 private:
  // Counts one nesting level for as long as it lives.
  class Level {
   public:
    explicit Level(int& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& depth_;
  };

  void tokenize() {
    const std::vector<std::size_t> boundaries = characterBoundaries(text_);
    const std::size_t count = boundaries.size() - 1;
    auto character = [&](std::size_t i) {
      return text_.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    };
    auto between = [&](std::size_t first, std::size_t end) {
      return std::string(text_.substr(boundaries[first], boundaries[end] - boundaries[first]));
    };
    std::size_t i = 0;
    while (i < count) {
      const std::string_view c = character(i);
      if (isWhiteSpaceCharacter(c)) {
        ++i;
      } else if (c == "(") {
        tokens_.push_back({Token::Kind::lParen, {}});
        ++i;
      } else if (c == ")") {
        tokens_.push_back({Token::Kind::rParen, {}});
        ++i;
      } else if (c == ":") {
        tokens_.push_back({Token::Kind::colon, {}});
        ++i;
      } else if (c == "\"") {
        std::size_t end = i + 1;
        while (end < count && character(end) != "\"") ++end;
        tokens_.push_back({Token::Kind::quoted, between(i + 1, end)});
        if (end == count) {
          errors_.push_back(SearchParserError::unexpectedToken(std::string(kUnterminatedQuote)));
          i = count;
        } else {
          i = end + 1;
        }
      } else {
        std::size_t end = i + 1;
        while (end < count && !endsWord(character(end))) ++end;
        tokens_.push_back(wordToken(between(i, end)));
        i = end;
      }
    }
  }

  static Token wordToken(std::string word) {
    const std::string upper = uppercased(word);
    if (upper == "AND") return {Token::Kind::and_, {}};
    if (upper == "OR") return {Token::Kind::or_, {}};
    if (upper == "NOT") return {Token::Kind::not_, {}};
    return {Token::Kind::word, std::move(word)};
  }

  const Token* peek() const { return index_ < tokens_.size() ? &tokens_[index_] : nullptr; }

  void advance() {
    if (index_ < tokens_.size()) ++index_;
  }

  bool check(Token::Kind kind) const {
    const Token* token = peek();
    return token != nullptr && token->kind == kind;
  }

  bool match(Token::Kind kind) {
    if (!check(kind)) return false;
    advance();
    return true;
  }

  static bool startsPrimary(const Token& token) {
    switch (token.kind) {
      case Token::Kind::word:
      case Token::Kind::quoted:
      case Token::Kind::lParen:
      case Token::Kind::not_:
        return true;
      case Token::Kind::rParen:
      case Token::Kind::colon:
      case Token::Kind::and_:
      case Token::Kind::or_:
        return false;
    }
    return false;
  }

  std::string describeCurrentToken() const {
    const Token* token = peek();
    if (token == nullptr) return "<end>";
    switch (token->kind) {
      case Token::Kind::word:
        return token->text;
      case Token::Kind::quoted:
        return "\"" + token->text + "\"";
      case Token::Kind::lParen:
        return "(";
      case Token::Kind::rParen:
        return ")";
      case Token::Kind::colon:
        return ":";
      case Token::Kind::and_:
        return "AND";
      case Token::Kind::or_:
        return "OR";
      case Token::Kind::not_:
        return "NOT";
    }
    return "<end>";
  }

  [[gnu::noinline]] void recordUnexpected(std::string_view message) {
    errors_.push_back(SearchParserError::unexpectedToken(std::string(message)));
  }

  // False, with the error recorded and the parse stopped, when one more level would pass the bound.
  bool mayNest() {
    if (depth_ < SearchParser::kMaxNestingDepth) return true;
    recordUnexpected(SearchParser::kNestingTooDeep);
    stopped_ = true;
    return false;
  }

  std::optional<SearchExpression> parseExpression() {
    if (tokens_.empty()) return std::nullopt;
    return parseOr();
  }

  std::optional<SearchExpression> parseOr() {
    std::vector<SearchExpression> operands;
    while (true) {
      std::optional<SearchExpression> operand = parseAnd();
      if (!operand) break;
      operands.push_back(std::move(*operand));
      if (stopped_ || !match(Token::Kind::or_)) break;
    }
    return combined<SearchOr>(std::move(operands));
  }

  std::optional<SearchExpression> parseAnd() {
    std::vector<SearchExpression> operands;
    while (true) {
      std::optional<SearchExpression> operand = parseNot();
      if (!operand) break;
      operands.push_back(std::move(*operand));
      if (stopped_) break;
      if (match(Token::Kind::and_)) continue;
      const Token* next = peek();
      if (next == nullptr || !startsPrimary(*next)) break;
    }
    return combined<SearchAnd>(std::move(operands));
  }

  // The operands as parsed, without the normalising of all() and any(): a nested group stays one
  // member.
  template <class Combination>
  static std::optional<SearchExpression> combined(std::vector<SearchExpression> operands) {
    if (operands.empty()) return std::nullopt;
    if (operands.size() == 1) return std::move(operands.front());
    return SearchExpression(Combination{std::move(operands)});
  }

  std::optional<SearchExpression> parseNot() {
    if (!check(Token::Kind::not_)) return parsePrimary();
    if (!mayNest()) return std::nullopt;
    const Level level(depth_);
    advance();
    std::optional<SearchExpression> operand = parseNot();
    if (operand) return SearchExpression::not_(std::move(*operand));
    if (!stopped_) recordUnexpected(kNotWithoutOperand);
    return std::nullopt;
  }

  std::optional<SearchExpression> parsePrimary() {
    const Token* token = peek();
    if (token == nullptr) return std::nullopt;
    switch (token->kind) {
      case Token::Kind::quoted:
        return parsePhraseToken();
      case Token::Kind::lParen:
        return parseGroup();
      case Token::Kind::word:
        return parseWordToken();
      case Token::Kind::rParen:
      case Token::Kind::colon:
      case Token::Kind::and_:
      case Token::Kind::or_:
      case Token::Kind::not_:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<SearchExpression> parseGroup() {
    if (!mayNest()) return std::nullopt;
    const Level level(depth_);
    advance();
    std::optional<SearchExpression> inner = parseOr();
    if (stopped_) return inner;
    if (!inner) {
      // The closing parenthesis stays, to be reported as the token left over.
      recordUnexpected(kEmptyParentheses);
      return std::nullopt;
    }
    if (!match(Token::Kind::rParen)) errors_.push_back(SearchParserError::unmatchedParenthesis());
    return inner;
  }

  // The leaves stay out of line: inlined into parsePrimary, their locals would enlarge the frame of
  // every nesting level of the recursion.
  [[gnu::noinline]] std::optional<SearchExpression> parsePhraseToken() {
    std::string phrase = peek()->text;
    advance();
    return SearchExpression::term(SearchField::any, std::move(phrase));
  }

  [[gnu::noinline]] std::optional<SearchExpression> parseWordToken() {
    const std::string word = peek()->text;
    advance();
    return parseWord(word);
  }

  std::optional<SearchExpression> parseWord(const std::string& word) {
    if (std::optional<DateComparison> comparison = parseDateComparator(word)) {
      return SearchExpression::date(*comparison);
    }
    const std::string keyword = unicodeLowercased(word);
    if (keyword == "is" && match(Token::Kind::colon)) return parseIsFilter();
    if (keyword == "failed" && match(Token::Kind::colon)) return parseFailedFilter();
    if (keyword == "day" && match(Token::Kind::colon)) return parseDayFilter();
    if (keyword == "title" || keyword == "tag") {
      if (!match(Token::Kind::colon)) {
        recordUnexpected(kExpectedColonAfterFieldName);
        return std::nullopt;
      }
      const SearchField field = keyword == "title" ? SearchField::title : SearchField::tag;
      // An empty pair of quotes is a value of its own: the search editor's title and tag buttons
      // insert the prefix with it for the user to fill in, and rendered queries write it back so.
      if (const Token* next = peek();
          next != nullptr && next->kind == Token::Kind::quoted && next->text.empty()) {
        advance();
        return SearchExpression::term(field, std::string());
      }
      std::optional<std::vector<std::string>> values = consumeListOrLiteral();
      if (!values) {
        recordUnexpected(std::string(kExpectedValueAfter) + word + ":");
        return std::nullopt;
      }
      std::vector<SearchExpression> terms;
      terms.reserve(values->size());
      for (std::string& value : *values) terms.push_back(SearchExpression::term(field, std::move(value)));
      // Any one title may match; every tag must.
      return field == SearchField::title ? SearchExpression::any(std::move(terms))
                                         : SearchExpression::all(std::move(terms));
    }
    return SearchExpression::term(SearchField::any, word);
  }

  std::optional<SearchExpression> parseIsFilter() {
    const std::optional<std::string> literal = consumeLiteral();
    if (!literal) {
      recordUnexpected(kExpectedValueAfterIs);
      return std::nullopt;
    }
    const std::string value = unicodeLowercased(*literal);
    if (value == "starred") return SearchExpression::flag(SearchFlag::starred);
    if (value == "youtube") return SearchExpression::flag(SearchFlag::youtube);
    errors_.push_back(SearchParserError::unknownField("is:" + *literal));
    return std::nullopt;
  }

  std::optional<SearchExpression> parseFailedFilter() {
    const std::optional<std::string> literal = consumeLiteral();
    if (!literal) {
      recordUnexpected(kExpectedStageAfterFailed);
      return std::nullopt;
    }
    if (const auto stage = searchFailureStageFromRawValue(unicodeLowercased(*literal))) {
      return SearchExpression::failure(*stage);
    }
    errors_.push_back(SearchParserError::unknownField("failed:" + *literal));
    return std::nullopt;
  }

  std::optional<SearchExpression> parseDayFilter() {
    const std::optional<std::string> literal = consumeLiteral();
    if (!literal) {
      recordUnexpected(kExpectedDayLiteral);
      return std::nullopt;
    }
    if (const auto shortcut = dayShortcutFromRawValue(unicodeLowercased(*literal))) {
      return SearchExpression::day(*shortcut);
    }
    recordUnexpected(*literal);
    return std::nullopt;
  }

  std::optional<std::string> consumeLiteral() {
    const Token* token = peek();
    if (token == nullptr || (token->kind != Token::Kind::word && token->kind != Token::Kind::quoted)) {
      return std::nullopt;
    }
    std::string literal = token->text;
    advance();
    return literal;
  }

  // A literal split into its comma-separated values; nothing when no value is left.
  std::optional<std::vector<std::string>> consumeListOrLiteral() {
    const std::optional<std::string> literal = consumeLiteral();
    if (!literal) return std::nullopt;
    std::vector<std::string> values = splitValueList(*literal);
    if (values.empty()) return std::nullopt;
    return values;
  }

  // A word such as "date>=2024-03-01" or "modified<2024-01-31". A word that only begins with a
  // keyword is no comparison; one whose date cannot be read records the error and is no comparison
  // either, so it ends as a plain term.
  std::optional<DateComparison> parseDateComparator(const std::string& word) {
    const std::string folded = unicodeLowercased(word);
    std::int64_t keywordLength = 0;
    if (beginsWithCharacters(folded, "date")) {
      keywordLength = 4;
    } else if (beginsWithCharacters(folded, "modified")) {
      keywordLength = 8;
    } else {
      return std::nullopt;
    }
    const std::string_view rest = std::string_view(word).substr(characterPrefix(word, keywordLength).size());
    const std::optional<std::pair<DateComparisonOperator, std::string_view>> split = splitComparator(rest);
    if (!split) return std::nullopt;
    const std::optional<std::chrono::sys_seconds> date = parseDate(split->second);
    if (!date) {
      errors_.push_back(SearchParserError::invalidDate(std::string(split->second)));
      return std::nullopt;
    }
    return DateComparison{DateComparison::Field::modified, split->first, *date};
  }

  static std::optional<std::pair<DateComparisonOperator, std::string_view>> splitComparator(
      std::string_view rest) {
    for (const ComparatorText& comparator : kComparators) {
      if (beginsWithCharacters(rest, comparator.text)) {
        return std::make_pair(comparator.op, rest.substr(comparator.text.size()));
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::vector<SearchParserError> errors_;
  int depth_ = 0;
  // Set when the depth bound ended the parse: every level then returns what it already has.
  bool stopped_ = false;
};

}  // namespace

SearchParser::Result SearchParser::parse(std::string_view text) { return Parser(text).run(); }

}  // namespace quorvel
