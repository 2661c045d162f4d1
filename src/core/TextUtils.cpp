/*
 * Trims by Unicode white space, changes ASCII letter case and checks UTF-8. Trimming finds the
 * first byte to keep, then scans back from the end no further than that byte; the string and blank
 * tests are built on the same view.
 */
#include "core/TextUtils.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
    // ICU gives a negative code point for malformed bytes, which ends the scan, so they count as
    // text and are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    offset = next;
  }
  return static_cast<std::size_t>(offset);
}

// The floor is where the leading scan stopped. For " a " it is 1, the scan back stops at 2, and
// the view is one byte long. For blank text the floor equals the length, so the result is empty
// and the subtraction in trimmedView() cannot go below zero.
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

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trimmedView(std::string_view text) {
  const std::size_t begin = leadingWhitespace(text);
  const std::size_t end = trailingWhitespaceStart(text, begin);
  return text.substr(begin, end - begin);
}

std::string trimWhitespaceAndNewlines(std::string_view text) { return std::string(trimmedView(text)); }

bool isBlank(std::string_view text) { return trimmedView(text).empty(); }

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // Bytes of multi-byte characters lie outside this range, so non-ASCII letters pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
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
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      // The second byte carries the remaining limits: after 0xE0 it starts at 0xA0 to bar overlong
      // forms, and after 0xED it ends at 0x9F to bar surrogates.
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;
      // 0xF4 0x8F is the last pair within U+10FFFF; 0xF4 0x90 would pass it.
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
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
