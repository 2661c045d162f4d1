#include "core/text/MarkupScan.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

#include "core/text/IcuText.h"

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
  const std::string_view text = wellFormedUtf8(original, converted);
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
  const std::string_view text = wellFormedUtf8(original, converted);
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
  const std::string_view text = wellFormedUtf8(original, converted);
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

namespace {

// The text as code points, with the UTF-16 offset of each and of its end, which matches report.
struct CodePoints {
  std::u32string points;
  std::vector<std::int32_t> utf16Offsets;

  explicit CodePoints(const icu::UnicodeString& text) {
    for (std::int32_t offset = 0; offset < text.length(); offset = text.moveIndex32(offset, 1)) {
      points.push_back(static_cast<char32_t>(text.char32At(offset)));
      utf16Offsets.push_back(offset);
    }
    utf16Offsets.push_back(text.length());
  }
  std::string utf8(std::size_t from, std::size_t to) const {
    return toUtf8(icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(points.data() + from),
                                                static_cast<std::int32_t>(to - from)));
  }
};

// For each position, the first position at or after it holding `c` (the size when none does).
std::vector<std::size_t> nextPositionsOf(const std::u32string& points, char32_t c) {
  std::vector<std::size_t> next(points.size() + 1, points.size());
  for (std::size_t i = points.size(); i-- > 0;) next[i] = points[i] == c ? i : next[i + 1];
  return next;
}

}  // namespace

std::vector<Regex::Match> markdownLinkMatches(std::string_view text) {
  const icu::UnicodeString unicode = toUnicode(text);
  const CodePoints text32(unicode);
  const std::u32string& t = text32.points;
  const std::size_t n = t.size();
  std::vector<std::size_t> whiteSpaceEnd(n + 1, n);
  for (std::size_t i = n; i-- > 0;)
    whiteSpaceEnd[i] = u_isUWhiteSpace(static_cast<UChar32>(t[i])) ? whiteSpaceEnd[i + 1] : i;
  const std::vector<std::size_t> nextClose = nextPositionsOf(t, U']');
  const std::vector<std::size_t> nextParenthesis = nextPositionsOf(t, U')');
  const std::vector<std::size_t> nextAngle = nextPositionsOf(t, U'>');

  // What follows a label ending at the "]" at q, as the expression tries it: the white space after
  // "(" taken whole, then a target in angle brackets, then a bare one, then a bare one made of the
  // last of that white space.
  struct Target {
    std::size_t from;
    std::size_t to;
    bool angled;
    std::size_t close;
  };
  const auto targetAfter = [&](std::size_t q) -> std::optional<Target> {
    if (q + 1 >= n || t[q + 1] != U'(') return std::nullopt;
    const std::size_t open = q + 2;
    const std::size_t w = whiteSpaceEnd[open];
    if (w < n && t[w] == U'<' && w + 1 < n) {
      const std::size_t angle = nextAngle[w + 1];
      if (angle < n && angle >= w + 2) {
        const std::size_t close = whiteSpaceEnd[angle + 1];
        if (close < n && t[close] == U')') return Target{w + 1, angle, true, close};
      }
    }
    if (w < n && t[w] != U')' && nextParenthesis[w] < n)
      return Target{w, nextParenthesis[w], false, nextParenthesis[w]};
    if (w > open && w < n && t[w] == U')') return Target{w - 1, w, false, w};
    return std::nullopt;
  };

  // The "]" each label that reaches the "]" at q ends at, in the order the expression tries its
  // readings: a "]" with no backslash before it ends every label that reaches it; an odd run of
  // backslashes before it first reads as escaping it (the label goes on to the next "]"), an even
  // run first ends the label there. So the choice at each "]" depends only on what follows it.
  std::vector<std::optional<std::size_t>> labelEnd(n + 1);
  std::size_t following = n;
  for (std::size_t q = n; q-- > 0;) {
    if (t[q] != U']') continue;
    std::size_t backslashes = 0;
    while (backslashes < q && t[q - 1 - backslashes] == U'\\') ++backslashes;
    const std::optional<std::size_t> here = targetAfter(q) ? std::optional(q) : std::nullopt;
    const std::optional<std::size_t> beyond = following < n ? labelEnd[following] : std::nullopt;
    if (backslashes == 0) {
      labelEnd[q] = here;
    } else if (backslashes % 2 == 1) {
      labelEnd[q] = beyond ? beyond : here;
    } else {
      labelEnd[q] = here ? here : beyond;
    }
    following = q;
  }

  std::vector<Regex::Match> matches;
  std::size_t cursor = 0;
  for (std::size_t b = 0; b < n; ++b) {
    if (t[b] != U'[' || b + 1 >= n || t[b + 1] == U']') continue;
    const std::optional<std::size_t> end = labelEnd[nextClose[b + 1]];
    if (!end) continue;
    const Target target = *targetAfter(*end);
    std::size_t start = b;
    while (start > cursor && u_isUWhiteSpace(static_cast<UChar32>(t[start - 1]))) --start;
    Regex::Match match;
    match.utf16Start = text32.utf16Offsets[start];
    match.utf16Length = text32.utf16Offsets[target.close + 1] - match.utf16Start;
    match.text = text32.utf8(start, target.close + 1);
    match.groups = {text32.utf8(b + 1, *end), std::nullopt, std::nullopt};
    match.groups[target.angled ? 1 : 2] = text32.utf8(target.from, target.to);
    matches.push_back(std::move(match));
    cursor = target.close + 1;
    b = target.close;
  }
  return matches;
}

}  // namespace quorvel
