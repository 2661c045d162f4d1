#include "core/text/MarkupScan.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

UChar32 codePointAt(std::string_view text, std::size_t& at) {
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(offset);
  return c;
}

bool isWhiteSpaceByte(unsigned char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

}  // namespace

std::string_view scannableText(std::string_view text, std::string& converted) {
  if (isValidUtf8(text)) return text;
  converted = toUtf8(toUnicode(text));
  return converted;
}

std::optional<std::size_t> foldedLiteralEnd(std::string_view text, std::size_t at, std::string_view literal) {
  std::size_t position = at;
  std::size_t matched = 0;
  while (matched < literal.size()) {
    if (position >= text.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x80) {
      const auto lowered = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      if (lowered != literal[matched]) return std::nullopt;
      ++position;
      ++matched;
      continue;
    }
    const UChar32 c = codePointAt(text, position);
    if (c < 0) return std::nullopt;
    UChar units[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(units, length, c);
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t foldedLength = u_strFoldCase(folded, 8, units, length, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || static_cast<std::size_t>(foldedLength) > literal.size() - matched)
      return std::nullopt;
    for (std::int32_t k = 0; k < foldedLength; ++k) {
      if (folded[k] != static_cast<unsigned char>(literal[matched])) return std::nullopt;
      ++matched;
    }
  }
  return position;
}

std::size_t whiteSpaceRunEnd(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (!isWhiteSpaceByte(byte)) break;
      ++at;
      continue;
    }
    std::size_t next = at;
    const UChar32 c = codePointAt(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    at = next;
  }
  return at;
}

std::size_t whiteSpaceRunStart(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin) {
    auto offset = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(text.data(), static_cast<std::int32_t>(begin), offset, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(offset);
  }
  return end;
}

std::string replaceAngleTags(std::string_view original, std::string_view replacement) {
  std::string converted;
  const std::string_view text = scannableText(original, converted);
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t open = text.find('<'); open != kNone;) {
    const std::size_t close = text.find('>', open + 1);
    // No ">" after this "<" is none after any later one either.
    if (close == kNone) break;
    if (close == open + 1) {
      open = text.find('<', close);
      continue;
    }
    out.append(text, copied, open - copied);
    out.append(replacement);
    copied = close + 1;
    changed = true;
    open = text.find('<', copied);
  }
  if (!changed) return std::string(original);
  out.append(text.substr(copied));
  return out;
}

std::string replaceBracketLinks(
    std::string_view original, const BracketLinkShape& shape,
    const std::function<std::string(std::string_view label, std::string_view target)>& replacement) {
  std::string converted;
  const std::string_view text = scannableText(original, converted);
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  std::size_t search = 0;
  while (true) {
    const std::size_t start = text.find(shape.opening, search);
    if (start == kNone) break;
    const std::size_t labelStart = start + shape.opening.size();
    const std::size_t labelEnd = text.find(']', labelStart);
    if (labelEnd == kNone) break;
    // Every opening before this "]" ends its label here too, so what follows decides for all of
    // them, and the search goes on after it.
    search = labelEnd + 1;
    if (shape.labelRequired && labelEnd == labelStart) continue;
    const std::string_view rest = text.substr(labelEnd + 1);
    if (!rest.starts_with('(') || !rest.substr(1).starts_with(shape.targetPrefix)) continue;
    const std::size_t targetStart = labelEnd + 2 + shape.targetPrefix.size();
    const std::size_t targetEnd = text.find(')', targetStart);
    // Later openings' targets begin later still, so none of them is closed either.
    if (targetEnd == kNone) break;
    if (shape.targetRequired && targetEnd == targetStart) continue;
    out.append(text, copied, start - copied);
    out += replacement(text.substr(labelStart, labelEnd - labelStart),
                       text.substr(targetStart, targetEnd - targetStart));
    copied = search = targetEnd + 1;
    changed = true;
  }
  if (!changed) return std::string(original);
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> fencedBlockBodies(std::string_view original) {
  std::string converted;
  const std::string_view text = scannableText(original, converted);
  std::vector<std::string> bodies;
  std::size_t cursor = 0;
  while (true) {
    const std::size_t open = text.find("```", cursor);
    if (open == kNone) break;
    std::size_t bodyStart = open + 3;
    if (const std::optional<std::size_t> language = foldedLiteralEnd(text, bodyStart, "json"))
      bodyStart = *language;
    bodyStart = whiteSpaceRunEnd(text, bodyStart);
    // An opening without a close after its white space has none after any later opening either:
    // the only later openings before that point are within its own run of backticks.
    const std::size_t close = text.find("```", bodyStart);
    if (close == kNone) break;
    const std::size_t bodyEnd = whiteSpaceRunStart(text, bodyStart, close);
    bodies.emplace_back(text.substr(bodyStart, bodyEnd - bodyStart));
    cursor = close + 3;
  }
  return bodies;
}

}  // namespace quorvel
