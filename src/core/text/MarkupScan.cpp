#include "core/text/MarkupScan.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// A text read as code points with what the readings below look up at every position: where the
// run of white space, of decimal digits ("\d", any script's) and of other characters starting
// there ends, and where the next ")" and "]" stand. Each lookup is then one step, so trying every
// opening costs the text once.
class ScanText {
 public:
  explicit ScanText(std::string_view text)
      : unicode_(toUnicode(text)),
        points_(unicode_),
        t(points_.points),
        n(t.size()),
        whiteSpaceEnd_(runEnds([](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; })),
        digitsEnd_(runEnds([](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; })),
        nextParenthesis_(nextPositionsOf(t, U')')),
        nextBracket_(nextPositionsOf(t, U']')) {}

  bool at(std::size_t i, char32_t c) const { return i < n && t[i] == c; }
  bool literalAt(std::size_t i, std::string_view literal) const {
    if (i > n || n - i < literal.size()) return false;
    for (std::size_t k = 0; k < literal.size(); ++k) {
      if (t[i + k] != static_cast<unsigned char>(literal[k])) return false;
    }
    return true;
  }
  std::size_t whiteSpaceEnd(std::size_t i) const { return i >= n ? n : whiteSpaceEnd_[i]; }
  std::size_t digitsEnd(std::size_t i) const { return i >= n ? n : digitsEnd_[i]; }
  std::size_t nextParenthesis(std::size_t i) const { return i >= n ? n : nextParenthesis_[i]; }
  std::size_t nextBracket(std::size_t i) const { return i >= n ? n : nextBracket_[i]; }

  // The end of a time "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?" at i, read as the expression reads it
  // first: where a time is followed by anything but ":", that first reading is the only one that
  // can go on.
  std::optional<std::size_t> timeEnd(std::size_t i) const {
    const auto digit = [&](std::size_t k) { return k < n && t[k] >= U'0' && t[k] <= U'9'; };
    if (!digit(i)) return std::nullopt;
    std::size_t j = i + 1;
    if (digit(j)) ++j;
    if (!at(j, U':') || !digit(j + 1) || !digit(j + 2)) return std::nullopt;
    j += 3;
    if (at(j, U':') && digit(j + 1) && digit(j + 2)) j += 3;
    return j;
  }

  // Where "<opening>[^)]+&t=\d+s\)" ends, for an opening ending at `from`: the next ")" closes it,
  // and the target before it must end with "&t=", digits and "s" after at least one character.
  std::optional<std::size_t> secondTargetClose(std::size_t from) {
    const std::size_t close = nextParenthesis(from);
    if (close >= n) return std::nullopt;
    if (secondsStart_.empty()) secondsStart_.assign(n, kUnread);
    if (secondsStart_[close] == kUnread) secondsStart_[close] = secondsSuffixStart(close);
    const std::size_t start = secondsStart_[close];
    if (start == kNone || start < from + 1) return std::nullopt;
    return close;
  }

  Regex::Match match(std::size_t start, std::size_t end,
                     std::initializer_list<std::pair<std::size_t, std::size_t>> groups) const {
    Regex::Match found;
    found.utf16Start = points_.utf16Offsets[start];
    found.utf16Length = points_.utf16Offsets[end] - found.utf16Start;
    found.text = points_.utf8(start, end);
    for (const auto& [from, to] : groups) found.groups.emplace_back(points_.utf8(from, to));
    return found;
  }

 private:
  static constexpr std::size_t kUnread = kNone - 1;

  template <class Member>
  std::vector<std::size_t> runEnds(Member member) const {
    std::vector<std::size_t> ends(n + 1, n);
    for (std::size_t i = n; i-- > 0;) ends[i] = member(t[i]) ? ends[i + 1] : i;
    return ends;
  }

  // Where "&t=\d+s" ends right before the ")" at close, or kNone.
  std::size_t secondsSuffixStart(std::size_t close) const {
    if (close < 1 || t[close - 1] != U's') return kNone;
    std::size_t digits = close - 1;
    while (digits > 0 && u_isdigit(static_cast<UChar32>(t[digits - 1])) != 0) --digits;
    if (digits == close - 1 || digits < 3 || t[digits - 3] != U'&' || t[digits - 2] != U't' ||
        t[digits - 1] != U'=')
      return kNone;
    return digits - 3;
  }

  icu::UnicodeString unicode_;
  CodePoints points_;

 public:
  const std::u32string& t;
  const std::size_t n;

 private:
  std::vector<std::size_t> whiteSpaceEnd_;
  std::vector<std::size_t> digitsEnd_;
  std::vector<std::size_t> nextParenthesis_;
  std::vector<std::size_t> nextBracket_;
  std::vector<std::size_t> secondsStart_;
};

// The end of "\(\s*<?https?://<host>/watch\?" at i (the "(" included), or nothing.
std::optional<std::size_t> watchAddressEnd(const ScanText& s, std::size_t i, std::string_view host) {
  if (!s.at(i, U'(')) return std::nullopt;
  std::size_t j = s.whiteSpaceEnd(i + 1);
  if (s.at(j, U'<')) ++j;
  if (!s.literalAt(j, "http")) return std::nullopt;
  j += 4;
  if (s.at(j, U's')) ++j;
  if (!s.literalAt(j, "://")) return std::nullopt;
  j += 3;
  if (!s.literalAt(j, host)) return std::nullopt;
  j += host.size();
  if (!s.literalAt(j, "/watch?")) return std::nullopt;
  return j + 7;
}

// The end of a whole watch link "(<address> … )" at i: one past the first ")" after its address.
std::optional<std::size_t> watchLinkEnd(const ScanText& s, std::size_t i, std::string_view host) {
  const std::optional<std::size_t> address = watchAddressEnd(s, i, host);
  if (!address) return std::nullopt;
  const std::size_t close = s.nextParenthesis(*address);
  if (close >= s.n) return std::nullopt;
  return close + 1;
}

// The matches of an expression read by `at` from each position in turn, as a search does: a match
// found, the search goes on after it; none, it goes on from the next position.
template <class At>
std::vector<Regex::Match> matchesFromEachPosition(const ScanText& s, At at) {
  std::vector<Regex::Match> matches;
  for (std::size_t b = 0; b < s.n; ++b) {
    std::optional<std::pair<Regex::Match, std::size_t>> found = at(b);
    if (!found) continue;
    matches.push_back(std::move(found->first));
    b = found->second - 1;
  }
  return matches;
}

using FoundMatch = std::optional<std::pair<Regex::Match, std::size_t>>;

}  // namespace

std::vector<Regex::Match> linkTargetMatches(std::string_view text) {
  const ScanText s(text);
  const auto inTarget = [&](std::size_t k) {
    return k < s.n && s.t[k] != U')' && s.t[k] != U'>' && s.whiteSpaceEnd(k) == k;
  };
  // The end of the run of target characters starting at each position.
  std::vector<std::size_t> targetEnd(s.n + 1, s.n);
  for (std::size_t i = s.n; i-- > 0;) targetEnd[i] = inTarget(i) ? targetEnd[i + 1] : i;
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U']') || !s.at(b + 1, U'(')) return std::nullopt;
    const std::size_t w = s.whiteSpaceEnd(b + 2);
    // With "<" taken the target starts after it; when nothing can follow, "<" itself is the
    // target. Either way the run ends at the same place, so the first reading decides.
    std::size_t from = w;
    if (s.at(w, U'<') && inTarget(w + 1)) {
      from = w + 1;
    } else if (!inTarget(w)) {
      return std::nullopt;
    }
    const std::size_t to = s.at(w, U'<') && from == w ? w + 1 : targetEnd[from];
    std::size_t close = to;
    if (s.at(close, U'>')) ++close;
    close = s.whiteSpaceEnd(close);
    if (!s.at(close, U')')) return std::nullopt;
    return std::pair{s.match(b, close + 1, {{from, to}}), close + 1};
  });
}

std::vector<Regex::Match> markerLinkMatches(std::string_view text) {
  const ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[') || !s.at(b + 1, U'#')) return std::nullopt;
    const std::size_t digits = s.whiteSpaceEnd(b + 2);
    const std::size_t digitsEnd = s.digitsEnd(digits);
    if (digitsEnd == digits || !s.at(digitsEnd, U']') || !s.at(digitsEnd + 1, U'(')) return std::nullopt;
    const std::size_t close = s.nextParenthesis(digitsEnd + 2);
    if (close >= s.n) return std::nullopt;
    return std::pair{s.match(b, close + 1, {{digits, digitsEnd}, {digitsEnd + 2, close}}), close + 1};
  });
}

std::vector<Regex::Match> wikiLinkMatches(std::string_view text) {
  const ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[') || !s.at(b + 1, U'[')) return std::nullopt;
    const std::size_t close = s.nextBracket(b + 2);
    if (close == b + 2 || !s.at(close + 1, U']')) return std::nullopt;
    return std::pair{s.match(b, close + 2, {{b + 2, close}}), close + 2};
  });
}

std::vector<Regex::Match> linkedTimeRangeMatches(std::string_view text, std::string_view prefix) {
  ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[')) return std::nullopt;
    const std::optional<std::size_t> startEnd = s.timeEnd(b + 1);
    if (!startEnd) return std::nullopt;
    const std::size_t dash = s.whiteSpaceEnd(*startEnd);
    if (!s.at(dash, U'-')) return std::nullopt;
    const std::optional<std::size_t> endEnd = s.timeEnd(s.whiteSpaceEnd(dash + 1));
    if (!endEnd || !s.at(*endEnd, U']') || !s.at(*endEnd + 1, U'(') || !s.literalAt(*endEnd + 2, prefix))
      return std::nullopt;
    const std::size_t target = *endEnd + 2;
    const std::optional<std::size_t> close = s.secondTargetClose(target + prefix.size());
    if (!close) return std::nullopt;
    return std::pair{s.match(b, *close + 1, {{b + 1, *startEnd}, {target, *close}}), *close + 1};
  });
}

std::vector<Regex::Match> adjacentTimeLinkMatches(std::string_view text, std::string_view prefix) {
  ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'(') || !s.literalAt(b + 1, prefix)) return std::nullopt;
    const std::optional<std::size_t> close = s.secondTargetClose(b + 1 + prefix.size());
    if (!close) return std::nullopt;
    const std::size_t next = s.whiteSpaceEnd(*close + 1);
    // The link that must follow: "[T]" or "[T-T]", then "(" and the prefix.
    if (!s.at(next, U'[')) return std::nullopt;
    std::optional<std::size_t> labelEnd = s.timeEnd(next + 1);
    if (labelEnd && s.at(*labelEnd, U'-')) labelEnd = s.timeEnd(*labelEnd + 1);
    if (!labelEnd || !s.at(*labelEnd, U']') || !s.at(*labelEnd + 1, U'(') ||
        !s.literalAt(*labelEnd + 2, prefix))
      return std::nullopt;
    return std::pair{s.match(b, next, {{b, *close + 1}}), next};
  });
}

std::vector<Regex::Match> citationLinkMatches(std::string_view text, std::string_view prefix) {
  const ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[')) return std::nullopt;
    std::size_t j = b + 1;
    if (s.at(j, U'\\')) ++j;
    if (!s.at(j, U'[') || !s.at(j + 1, U'#')) return std::nullopt;
    const std::size_t number = s.whiteSpaceEnd(j + 2);
    const std::size_t numberEnd = s.digitsEnd(number);
    if (numberEnd == number) return std::nullopt;
    j = numberEnd;
    if (s.at(j, U'\\')) ++j;
    if (!s.at(j, U']') || !s.at(j + 1, U']') || !s.at(j + 2, U'(')) return std::nullopt;
    j = s.whiteSpaceEnd(j + 3);
    if (s.at(j, U'<')) ++j;
    if (!s.literalAt(j, prefix)) return std::nullopt;
    const std::size_t item = j + prefix.size();
    const std::size_t itemEnd = s.digitsEnd(item);
    if (itemEnd == item) return std::nullopt;
    const std::size_t close = s.nextParenthesis(itemEnd);
    if (close >= s.n) return std::nullopt;
    return std::pair{s.match(b, close + 1, {{number, numberEnd}, {item, itemEnd}}), close + 1};
  });
}

std::vector<Regex::Match> timedMarkerWatchLinkMatches(std::string_view text, std::string_view host) {
  const ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[') || !s.at(b + 1, U'#')) return std::nullopt;
    const std::size_t number = s.whiteSpaceEnd(b + 2);
    const std::size_t numberEnd = s.digitsEnd(number);
    if (numberEnd == number) return std::nullopt;
    const std::size_t at = s.whiteSpaceEnd(numberEnd);
    if (!s.at(at, U'@')) return std::nullopt;
    const std::size_t time = s.whiteSpaceEnd(at + 1);
    const std::optional<std::size_t> timeEnd = s.timeEnd(time);
    if (!timeEnd || !s.at(*timeEnd, U']')) return std::nullopt;
    const std::optional<std::size_t> end = watchLinkEnd(s, *timeEnd + 1, host);
    if (!end) return std::nullopt;
    return std::pair{s.match(b, *end, {{number, numberEnd}, {time, *timeEnd}}), *end};
  });
}

std::vector<Regex::Match> timeMarkerWatchLinkMatches(std::string_view text, std::string_view host) {
  const ScanText s(text);
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (!s.at(b, U'[')) return std::nullopt;
    const std::size_t hash = s.whiteSpaceEnd(b + 1);
    if (!s.at(hash, U'#')) return std::nullopt;
    const std::size_t time = s.whiteSpaceEnd(hash + 1);
    const std::optional<std::size_t> timeEnd = s.timeEnd(time);
    if (!timeEnd) return std::nullopt;
    const std::size_t bracket = s.whiteSpaceEnd(*timeEnd);
    if (!s.at(bracket, U']')) return std::nullopt;
    const std::optional<std::size_t> end = watchLinkEnd(s, bracket + 1, host);
    if (!end) return std::nullopt;
    return std::pair{s.match(b, *end, {{time, *timeEnd}}), *end};
  });
}

std::vector<Regex::Match> timedMarkerMatches(std::string_view text) {
  const ScanText s(text);
  // ICU's "\w": letters, marks, decimal digits, connectors and the two joiners.
  const auto isWord = [](char32_t c) {
    const auto point = static_cast<UChar32>(c);
    const std::int32_t type = u_charType(point);
    return u_hasBinaryProperty(point, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(point) & U_GC_M_MASK) != 0 ||
           type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION || c == 0x200C || c == 0x200D;
  };
  return matchesFromEachPosition(s, [&](std::size_t b) -> FoundMatch {
    if (b > 0 && isWord(s.t[b - 1])) return std::nullopt;
    // However the white space splits around "#", the number starts at the same place.
    std::size_t j = b;
    if (s.at(j, U'[')) ++j;
    j = s.whiteSpaceEnd(j);
    if (s.at(j, U'#')) j = s.whiteSpaceEnd(j + 1);
    const std::size_t number = j;
    const std::size_t numberEnd = s.digitsEnd(number);
    if (numberEnd == number) return std::nullopt;
    const std::size_t at = s.whiteSpaceEnd(numberEnd);
    if (!s.at(at, U'@')) return std::nullopt;
    const std::size_t time = s.whiteSpaceEnd(at + 1);
    const std::optional<std::size_t> timeEnd = s.timeEnd(time);
    if (!timeEnd) return std::nullopt;
    std::size_t end = s.whiteSpaceEnd(*timeEnd);
    if (s.at(end, U']')) ++end;
    return std::pair{s.match(b, end, {{number, numberEnd}, {time, *timeEnd}}), end};
  });
}

}  // namespace quorvel
