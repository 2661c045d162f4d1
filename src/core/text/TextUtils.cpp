#include "core/text/TextUtils.h"

#include "core/text/CharacterIterator.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

namespace quorvel {

namespace {

// Length in bytes of the white space at the start of the text.
std::size_t leadingWhitespace(std::string_view text) {
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    std::int32_t next = offset;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    offset = next;
  }
  return static_cast<std::size_t>(offset);
}

std::size_t trailingWhitespaceStart(std::string_view text, std::size_t floor) {
  auto end = static_cast<std::int32_t>(text.size());
  const auto start = static_cast<std::int32_t>(floor);
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(text.data(), start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return static_cast<std::size_t>(end);
}

// Walks the grapheme-cluster boundaries of UTF-8 text. A UTF-8 UText reports native indices, which
// are byte offsets into the text, so boundaries cut the text without any conversion. The iterator
// is the thread's own: making one per text cost more than walking most texts. No two walks overlap
// on one thread (nothing runs between construction and the last next()).
class CharacterBoundaries {
 public:
  explicit CharacterBoundaries(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    iterator_ = threadCharacterIterator();
    if (iterator_ == nullptr) return;
    iterator_->setText(utext_, status);
    if (U_FAILURE(status)) iterator_ = nullptr;
  }
  ~CharacterBoundaries() {
    // The iterator keeps a shallow clone of the UText; whoever walks next sets a text of their own.
    utext_close(utext_);
  }
  CharacterBoundaries(const CharacterBoundaries&) = delete;
  CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

  bool ok() const { return iterator_ != nullptr; }
  // The byte offset of the next boundary, nothing at the end of the text.
  std::optional<std::size_t> next() {
    const std::int32_t boundary = iterator_->next();
    if (boundary == icu::BreakIterator::DONE) return std::nullopt;
    return static_cast<std::size_t>(boundary);
  }

 private:
  UText* utext_ = nullptr;
  icu::BreakIterator* iterator_ = nullptr;
};

// When ICU cannot give boundaries, code points stand in for characters.
std::int64_t codePointCount(std::string_view text) {
  std::int64_t count = 0;
  for (char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::int64_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  // ASCII text, most of what is counted, needs no break iterator: every byte is a character of its
  // own, except that a carriage return before a line feed is one character with it.
  if (std::all_of(text.begin(), text.end(),
                  [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
    auto count = static_cast<std::int64_t>(text.size());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  CharacterBoundaries boundaries(text);
  if (!boundaries.ok()) return codePointCount(text);
  std::int64_t count = 0;
  while (boundaries.next()) ++count;
  return count;
}

std::string_view characterPrefix(std::string_view text, std::int64_t count) {
  if (count <= 0) return text.substr(0, 0);
  // Every character takes at least one byte.
  if (static_cast<std::int64_t>(text.size()) <= count) return text;
  CharacterBoundaries boundaries(text);
  if (!boundaries.ok()) return text;
  std::size_t end = 0;
  for (std::int64_t seen = 0; seen < count; ++seen) {
    const std::optional<std::size_t> boundary = boundaries.next();
    if (!boundary) return text;
    end = *boundary;
  }
  return text.substr(0, end);
}

std::string_view characterPrefixWithinBytes(std::string_view text, std::int64_t maxBytes) {
  if (maxBytes < 1) return text.substr(0, 0);
  if (static_cast<std::int64_t>(text.size()) <= maxBytes) return text;
  CharacterBoundaries boundaries(text);
  std::size_t end = 0;
  if (!boundaries.ok()) {
    // Code points stand in for characters, as elsewhere when ICU gives no boundaries.
    while (end < text.size() && static_cast<std::int64_t>(end) < maxBytes) {
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      if (static_cast<std::int64_t>(next) > maxBytes) break;
      end = next;
    }
    return text.substr(0, end);
  }
  while (const std::optional<std::size_t> boundary = boundaries.next()) {
    if (static_cast<std::int64_t>(*boundary) > maxBytes) break;
    end = *boundary;
  }
  return text.substr(0, end);
}

std::optional<std::int64_t> signedDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+"; parsing with the minus sign keeps INT64_MIN in range.
  const std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::string_view trimmedView(std::string_view text) {
  const std::size_t begin = leadingWhitespace(text);
  const std::size_t end = trailingWhitespaceStart(text, begin);
  return text.substr(begin, end - begin);
}

std::string trimWhitespaceAndNewlines(std::string_view text) { return std::string(trimmedView(text)); }

std::string_view asciiTrimmedView(std::string_view text) {
  constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kAsciiWhitespace);
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(kAsciiWhitespace) - begin + 1);
}

bool isBlank(std::string_view text) { return trimmedView(text).empty(); }

std::int64_t wordCount(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, length, c);
    const bool separator = c >= 0 && u_isUWhiteSpace(c);
    if (!separator && !inWord) ++words;
    inWord = !separator;
  }
  return words;
}

std::int64_t spaceTabLineFeedWordCount(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  // Whole characters: a space followed by a combining mark is one character and no separator.
  const auto take = [&](std::string_view character) {
    const bool separator = character == " " || character == "\n" || character == "\t";
    if (!separator && !inWord) ++words;
    inWord = !separator;
  };
  CharacterBoundaries boundaries(text);
  if (!boundaries.ok()) {
    // Bytes stand in for characters; the three separators are one byte each.
    for (std::size_t i = 0; i < text.size(); ++i) take(text.substr(i, 1));
    return words;
  }
  std::size_t start = 0;
  while (const std::optional<std::size_t> end = boundaries.next()) {
    take(text.substr(start, *end - start));
    start = *end;
  }
  return words;
}

std::vector<std::string> splitOmittingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

namespace {

// Plain ASCII needs no character boundaries: every byte is a character of its own (a CR LF pair is
// one, but both are white space), and its white space is tab through carriage return and the space.
bool isAsciiOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiSingleLineNormalized(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  bool breakPending = false;
  for (const char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      breakPending = true;
      continue;
    }
    if (breakPending && !result.empty()) result.push_back(' ');
    breakPending = false;
    result.push_back(c);
  }
  return result;
}

}  // namespace

std::string quorvelSingleLineNormalized(std::string_view text) {
  // Titles are mostly ASCII; walking them by grapheme clusters costs more than the rest of a build.
  if (isAsciiOnly(text)) return asciiSingleLineNormalized(text);
  std::string result;
  result.reserve(text.size());
  bool breakPending = false;
  // One character at a time: [start, end) in bytes, judged by its first code point.
  const auto take = [&](std::size_t start, std::size_t end) {
    std::int32_t offset = static_cast<std::int32_t>(start);
    UChar32 first = 0;
    U8_NEXT(text.data(), offset, static_cast<std::int32_t>(end), first);
    if (first >= 0 && u_isUWhiteSpace(first)) {
      breakPending = true;
      return;
    }
    if (breakPending && !result.empty()) result.push_back(' ');
    breakPending = false;
    result.append(text.substr(start, end - start));
  };
  CharacterBoundaries boundaries(text);
  if (boundaries.ok()) {
    std::size_t start = 0;
    while (const std::optional<std::size_t> end = boundaries.next()) {
      take(start, *end);
      start = *end;
    }
  } else {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
      const std::int32_t start = offset;
      U8_FWD_1(text.data(), offset, length);
      take(static_cast<std::size_t>(start), static_cast<std::size_t>(offset));
    }
  }
  return result;
}

std::string fixedDecimalText(double value, int decimals) {
  // Room for the largest double written out in full with its decimals.
  std::array<char, 400> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, decimals < 0 ? 0 : decimals);
  if (error != std::errc{}) return "0";
  return std::string(buffer.data(), end);
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quorvel
