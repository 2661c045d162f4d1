// What stands between a model's digest and what is shown: the clean-up of the reply, the removal of
// markers that name no item, the coverage check that adds a deterministic section citing every
// item the text forgot, the notice of unprocessed items, and the links and reference list that
// turn "[#n]" markers into links selecting their items.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ai/Prompts.h"
#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/SummaryService.h"

namespace quorvel {

namespace {

// Match::groups starts at the first capture, so the number sits at groups[0], where
// groupNumber(match, 0) reads it. "[# 3]" counts as "[#3]"; "[3]" does not until linkifyWithLinks
// has rewritten it.
constexpr std::string_view kMarkerPattern = "\\[#\\s*(\\d+)\\]";
// This limit and the next one work together: up to 14 labels get a line each, and from 15 on 13
// get their own and the rest share one. The section therefore has at most 14 bullets, and the
// shared one stands for two labels or more.
constexpr std::size_t kMaxLabelLines = 13;
constexpr std::size_t kOverflowLabelCount = 15;
// Measured with characterCount, not in bytes. A longer label is cut to 72 and then gets an
// ellipsis.
constexpr std::int64_t kMaxLabelCharacters = 72;

// A pattern that does not compile leaves its step out.
std::optional<Regex> compiled(std::string_view pattern, std::uint32_t flags = Regex::none) {
  try {
    return Regex(pattern, flags);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Compiled on the first call and shared from then on. It may hold no expression, so each user
// tests it before reading through it.
const std::optional<Regex>& markerRegex() {
  static const std::optional<Regex> regex = compiled(kMarkerPattern);
  return regex;
}

// ASCII digits that fit a signed 64-bit integer; anything else reads as no number.
std::optional<std::int64_t> citationNumber(std::string_view digits) {
  // "007" reads as 7. "99999999999999999999" overflows and "12x" stops before the end, so both
  // give nullopt instead of a wrong or shortened number.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// A group that does not exist, one that took no part in the match and a number that does not fit
// all come back as nullopt, so callers need a single test.
std::optional<std::int64_t> groupNumber(const Regex::Match& match, std::size_t group) {
  if (match.groups.size() <= group || !match.groups[group]) return std::nullopt;
  return citationNumber(*match.groups[group]);
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Every line-break character separates, so a CR LF pair leaves an empty line between.
std::vector<std::string> splitAtLineBreaks(std::string_view text) {
  // "a\nb" gives two lines, "a\n" gives "a" and an empty line, and an empty text gives one empty
  // line, so the result has at least one entry. Offsets count bytes: before is where the break
  // starts and offset where it ends, so a three-byte break such as U+2028 is cut out whole.
  std::vector<std::string> lines;
  std::int32_t offset = 0;
  std::int32_t lineStart = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    const std::int32_t before = offset;
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, length, c);
    if (isLineBreak(c)) {
      lines.emplace_back(
          text.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(before - lineStart)));
      lineStart = offset;
    }
  }
  lines.emplace_back(text.substr(static_cast<std::size_t>(lineStart)));
  return lines;
}

// Returns a view into the line it was given, so that string must outlive the result.
std::string_view trimSpacesAndTabs(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The mask takes in decimal digits, letter numbers and other numbers, so a Roman numeral sign or a
// superscript two counts as well as "4".
bool isNumeric(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// "1) Intro", "12 ) x": a numeric first character and only numerals or white space before the
// first ")".
bool isParenthesisedNumberLine(std::string_view line) {
  // The byte offset of ")" becomes the end of the scan, so only what stands before it is looked
  // at. "(1) x" fails at "(" and "- 1) x" at "-", which keeps bullets that begin with a number. A
  // line starting with ")" has nothing before it and is no match.
  const std::size_t parenthesis = line.find(')');
  if (parenthesis == std::string_view::npos || parenthesis == 0) return false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(parenthesis);
  bool first = true;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(line.data(), offset, length, c);
    if (first && !isNumeric(c)) return false;
    first = false;
    if (!isNumeric(c) && !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Built anew in one pass: replacing in place moves the rest of the text at every occurrence,
// quadratic in a text of many of them.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
  // from must not be empty: find would return start again and again and the loop would not end.
  // Replaced text is not searched a second time, so replacing " ." with "." in "a  ." leaves "a
  // .".
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string_view::npos;
       start = found + from.size()) {
    result.append(text, start, found - start).append(to);
  }
  return result.append(text.substr(start));
}

// What "\s+$" removes in multiline mode, in one pass: the expression itself takes time quadratic
// in a run of white space that no line end follows (50,000 tabs took a second). White space is
// Unicode's, as the expression reads "\s"; a line ends before LF, VT, FF, CR (not between CR and
// LF), U+0085, U+2028 and U+2029, and at the text's end. A run at the end of the text goes; of any
// other, what stands before its last line end.
bool isPatternSpace(UChar32 c) { return u_isUWhiteSpace(c); }

bool isLineTerminator(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Other characters are copied as they come; a run of white space is first measured to its end and
// then copied from the kept position on. In "a \t\n  b" the run covers bytes 1 to 5 with its last
// line end at 3, so the result is "a\n  b". In "a \n\n b" the last line end is at 3, so the blank
// line goes too: "a\n b". A run without a line end, as in "a  b", stays whole.
std::string withoutSpaceBeforeLineEnds(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  UChar32 previous = -1;
  while (at < length) {
    std::int32_t next = at;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (!isPatternSpace(c)) {
      result.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(next - at)));
      previous = c;
      at = next;
      continue;
    }
    // The run from at; where its last line end inside it (past its first character) stands.
    const std::int32_t start = at;
    std::int32_t lastLineEnd = -1;
    while (at < length) {
      std::int32_t after = at;
      UChar32 d = 0;
      U8_NEXT(text.data(), after, length, d);
      if (!isPatternSpace(d)) break;
      // In "a \r\nb" the CR at byte 2 is recorded and the LF behind it is passed over, so the pair
      // stays together. Recording the LF as well would cut the CR off.
      if (at > start && isLineTerminator(d) && !(d == '\n' && previous == '\r')) lastLineEnd = at;
      previous = d;
      at = after;
    }
    // Every line end is white space: the run ends at one only at the end of the text.
    if (at == length) continue;
    const std::int32_t kept = lastLineEnd >= 0 ? lastLineEnd : start;
    result.append(text.substr(static_cast<std::size_t>(kept), static_cast<std::size_t>(at - kept)));
  }
  return result;
}

// Every run of spaces as one space.
std::string collapsingSpaces(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // Compares with the last character written, so a run of any length shrinks to its first space.
    // Going byte by byte is sound in UTF-8, where no multi-byte character contains the byte of a
    // space. Indentation shrinks as well: "    - sub" becomes " - sub".
    if (c != ' ' || result.empty() || result.back() != ' ') result.push_back(c);
  }
  return result;
}

// deterministicCoverageAddendum writes this line and appendCoverageAddendum searches for it. If
// the two used different texts, the section would be appended a second time instead of being
// merged.
std::string coverageHeading(AILanguage lang) { return "## " + Prompts::otherTopicsSectionTitle(lang); }

// Used both when titles are stored in byTitle and when they are looked up, so "[[ Budget Plan ]]"
// finds the citation titled "budget plan".
std::string titleKey(std::string_view title) { return unicodeLowercased(trimWhitespaceAndNewlines(title)); }

}  // namespace

// ---- Clean-up and markers -------------------------------------------------------------------------

std::string SummaryService::postProcessAggregateOutput(std::string_view raw) {
  // Works line by line and joins what is left with LF. Lines before the first heading or bullet
  // are dropped, so a reply with neither comes back as an empty string. After that point blank
  // lines are kept one for one, and the last trim removes those at the end.
  std::vector<std::string> output;
  std::set<std::string> seenBullets;
  bool started = false;
  for (const std::string& rawLine : splitAtLineBreaks(raw)) {
    const std::string_view line = trimSpacesAndTabs(rawLine);
    if (line.empty()) {
      if (started) output.emplace_back();
      continue;
    }
    if (!started) {
      // "## Title" and "### Title" open the digest, while "# Title" is still skipped. A line such
      // as "**Bold**" opens it too, because it begins with "*".
      if (!startsWith(line, "##") && !startsWith(line, "-") && !startsWith(line, "*")) continue;
      started = true;
    }
    if (startsWith(line, "Assistant:")) continue;
    if (isParenthesisedNumberLine(line)) continue;
    std::string kept;
    kept.reserve(line.size());
    // Quotation marks go before the bullet test and before the key is made, so a bullet in quotes
    // and the same bullet without them count as duplicates.
    for (const char c : line) {
      if (c != '"') kept.push_back(c);
    }
    // Duplicates are looked for across the whole reply, not per section, and the first one stays.
    // "- Budget" and "* budget" both have the key "budget". "- Budget [#1]" and "- Budget [#2]"
    // have different keys, so both citations survive. A line of dashes only has an empty key, so a
    // second one is dropped.
    if (startsWith(kept, "-") || startsWith(kept, "*")) {
      const std::size_t rest = kept.find_first_not_of("-* ");
      const std::string key = unicodeLowercased(
          rest == std::string::npos ? std::string_view() : std::string_view(kept).substr(rest));
      if (!seenBullets.insert(key).second) continue;
    }
    output.push_back(std::move(kept));
  }
  std::string joined;
  for (std::size_t index = 0; index < output.size(); ++index) {
    if (index > 0) joined += '\n';
    joined += output[index];
  }
  return trimWhitespaceAndNewlines(joined);
}

std::string SummaryService::sanitizeSummaryCitations(std::string_view text,
                                                     const std::set<std::int64_t>& validCitationIndices) {
  // Without valid indices the text comes back untouched, markers and spacing included, instead of
  // losing every marker.
  if (text.empty() || validCitationIndices.empty()) return std::string(text);
  std::string result(text);
  if (const std::optional<Regex>& markers = markerRegex()) {
    // Returning nullopt leaves a match as it stands, while an empty string removes it. With the
    // valid indices 1 and 2, "Plan [#2] agreed [#9]." becomes "Plan [#2] agreed ." here. A number
    // too large for 64 bits is left in place.
    result = markers->replaceMatches(result, [&](const Regex::Match& match) -> std::optional<std::string> {
      const std::optional<std::int64_t> number = groupNumber(match, 0);
      if (!number || validCitationIndices.contains(*number)) return std::nullopt;
      return std::string();
    });
  }
  // The spacing steps close the gaps that removed markers leave, and their order counts. Two
  // spaces become one first, so that the single pass per punctuation mark below is enough to turn
  // "agreed ." into "agreed.". They run over the whole text even when no marker was removed.
  result = collapsingSpaces(result);
  result = withoutSpaceBeforeLineEnds(result);
  for (const std::string_view punctuation : {".", ",", ";", ":"}) {
    result = replacingAll(result, " " + std::string(punctuation), punctuation);
  }
  return result;
}

// A marker that already carries a link counts too, since the pattern ends at "]". Forms such as
// "[3]" or "#3" do not count. Without a compiled pattern the set is empty, and each selected item
// is then taken as missing.
std::set<std::int64_t> SummaryService::citedCitationIndices(std::string_view text) {
  std::set<std::int64_t> cited;
  const std::optional<Regex>& markers = markerRegex();
  if (!markers) return cited;
  for (const Regex::Match& match : markers->allMatches(text)) {
    if (const std::optional<std::int64_t> number = groupNumber(match, 0)) cited.insert(*number);
  }
  return cited;
}

// ---- Coverage ---------------------------------------------------------------------------------------

SummaryService::MicroItems SummaryService::missingMicroItemsWithoutCitation(std::string_view text,
                                                                            const MicroItems& selectedMicro,
                                                                            const CitationMap& citationMap) {
  // Keeps the order of selectedMicro. An item without an entry in citationMap counts as missing
  // although the addendum has no index to cite it by, so a non-empty result can still lead to an
  // empty addendum.
  const std::set<std::int64_t> cited = citedCitationIndices(text);
  MicroItems missing;
  for (const MicroItem& item : selectedMicro) {
    const auto entry = citationMap.find(item.itemId);
    if (entry == citationMap.end() || !cited.contains(entry->second.index)) missing.push_back(item);
  }
  return missing;
}

bool SummaryService::looksLikeFilenameTitle(std::string_view title) {
  // Lowercasing first lets the words and the pattern be written in lower case only. The two words
  // match anywhere in the title, an extension only at its end: "Report.PDF" matches, "Report.pdf
  // draft" does not.
  const std::string lowered = unicodeLowercased(title);
  if (lowered.find("cleanshot") != std::string::npos || lowered.find("screenshot") != std::string::npos) {
    return true;
  }
  static const std::optional<Regex> extension =
      compiled("\\.(png|jpe?g|webp|heic|gif|pdf|txt|md|json|csv|zip)$");
  return extension && extension->containsMatch(lowered);
}

std::string SummaryService::additionalCoverageLabel(AILanguage lang) {
  return lang == AILanguage::de ? "Weitere kleinere Themen" : "Additional minor topics";
}

std::string SummaryService::mediaCoverageLabel(AILanguage lang) {
  return lang == AILanguage::de ? "Screenshots und Dateianh\u00e4nge" : "Screenshots and file attachments";
}

std::string SummaryService::normalizedCoverageLabel(std::string_view title, AILanguage lang) {
  // The file name test comes before the shortening, which could cut off the extension it looks
  // for. Underscores turn into spaces before runs of white space are joined, so "q3_ _plan"
  // becomes "q3 plan". A title like "___" is empty only after these steps, hence the second test
  // for an empty label.
  const std::string trimmed = trimWhitespaceAndNewlines(title);
  if (trimmed.empty()) return additionalCoverageLabel(lang);
  if (looksLikeFilenameTitle(trimmed)) return mediaCoverageLabel(lang);
  std::string label = trimmed;
  static const std::optional<Regex> underscores = compiled("_+");
  static const std::optional<Regex> spaces = compiled("\\s+");
  if (underscores)
    label = underscores->replaceMatches(label, [](const Regex::Match&) { return std::string(" "); });
  if (spaces) label = spaces->replaceMatches(label, [](const Regex::Match&) { return std::string(" "); });
  label = trimWhitespaceAndNewlines(label);
  if (label.empty()) return additionalCoverageLabel(lang);
  if (characterCount(label) <= kMaxLabelCharacters) return label;
  // Trimmed again because the cut can fall right behind a space, which would leave a gap before
  // the ellipsis.
  return trimWhitespaceAndNewlines(characterPrefix(label, kMaxLabelCharacters)) + "\u2026";
}

std::string SummaryService::citationMarkerList(const std::vector<std::int64_t>& indices) {
  // The set sorts the indices and drops duplicates: 7, 2, 7 gives "[#2] [#7]".
  const std::set<std::int64_t> distinct(indices.begin(), indices.end());
  std::string list;
  for (const std::int64_t index : distinct) {
    if (!list.empty()) list += ' ';
    list += "[#" + std::to_string(index) + "]";
  }
  return list;
}

std::string SummaryService::deterministicCoverageAddendum(const MicroItems& missingMicro,
                                                          const CitationMap& citationMap, AILanguage lang) {
  if (missingMicro.empty()) return {};
  // The pointers lead into citationMap, which the caller keeps alive and nothing here changes.
  // Items without an entry there are left out.
  std::vector<const CitationTarget*> targets;
  for (const MicroItem& item : missingMicro) {
    const auto entry = citationMap.find(item.itemId);
    if (entry != citationMap.end()) targets.push_back(&entry->second);
  }
  // Sorting by index first means that labels appear in the order of their lowest index, whatever
  // the order of missingMicro.
  std::stable_sort(targets.begin(), targets.end(), [](const CitationTarget* lhs, const CitationTarget* rhs) {
    return lhs->index < rhs->index;
  });
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> labels;
  for (const CitationTarget* target : targets) {
    std::string label = normalizedCoverageLabel(target->title, lang);
    // Labels are kept in a vector and searched one by one to preserve the order of first
    // appearance. Screenshots with the indices 2, 5 and 9 share a label and so end up in one
    // bullet with "[#2] [#5] [#9]".
    auto existing =
        std::find_if(labels.begin(), labels.end(), [&](const auto& entry) { return entry.first == label; });
    if (existing == labels.end()) {
      labels.emplace_back(std::move(label), std::vector<std::int64_t>{target->index});
    } else {
      existing->second.push_back(target->index);
    }
  }
  if (labels.empty()) return {};
  // With 14 labels this is 14 and no shared line follows. With 16 it is 13, and the indices of the
  // other three go into the shared line.
  const std::size_t lineCount = labels.size() >= kOverflowLabelCount ? kMaxLabelLines : labels.size();
  std::string addendum = coverageHeading(lang);
  for (std::size_t index = 0; index < lineCount; ++index) {
    addendum += "\n- " + labels[index].first + " " + citationMarkerList(labels[index].second);
  }
  if (lineCount < labels.size()) {
    std::vector<std::int64_t> overflow;
    for (std::size_t index = lineCount; index < labels.size(); ++index) {
      overflow.insert(overflow.end(), labels[index].second.begin(), labels[index].second.end());
    }
    addendum += "\n- " + additionalCoverageLabel(lang) + " " + citationMarkerList(overflow);
  }
  return addendum;
}

std::string SummaryService::appendCoverageAddendum(std::string_view base, std::string_view addendum,
                                                   AILanguage lang) {
  const std::string trimmedBase = trimWhitespaceAndNewlines(base);
  const std::string trimmedAddendum = trimWhitespaceAndNewlines(addendum);
  if (trimmedAddendum.empty()) return trimmedBase;
  if (trimmedBase.empty()) return trimmedAddendum;
  const std::string heading = coverageHeading(lang);
  std::vector<std::string> lines = splitAtLineBreaks(trimmedBase);
  const auto headingLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return trimWhitespaceAndNewlines(line) == heading;
  });
  if (headingLine == lines.end()) return trimmedBase + "\n\n" + trimmedAddendum;
  // The section reaches to the next "## " line or to the end of the text. A "### " line does not
  // end it.
  auto insertion = std::find_if(std::next(headingLine), lines.end(), [](const std::string& line) {
    return startsWith(trimWhitespaceAndNewlines(line), "## ");
  });
  std::vector<std::string> extra;
  for (std::string& line : splitAtLineBreaks(trimmedAddendum)) {
    // The addendum's own heading is left out, as the base already has one. An addendum of nothing
    // but that heading changes nothing.
    if (trimWhitespaceAndNewlines(line) != heading) extra.push_back(std::move(line));
  }
  if (extra.empty()) return trimmedBase;
  // The blank line goes into extra, not into lines, so that insertion stays valid for the one
  // insert below.
  if (insertion != lines.begin() && !isBlank(*std::prev(insertion)))
    extra.insert(extra.begin(), std::string());
  lines.insert(insertion, extra.begin(), extra.end());
  std::string joined;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) joined += '\n';
    joined += lines[index];
  }
  return trimWhitespaceAndNewlines(joined);
}

std::string SummaryService::appendMissingNotice(std::string_view text, std::int64_t missingCount) {
  // Zero and negative counts add nothing. The digest flow calls this before it stores a built
  // text, so the notice becomes part of the stored row.
  if (missingCount < 1) return std::string(text);
  const std::string notice =
      missingCount == 1
          ? std::string("1 item has not been processed yet and was not included in this summary.")
          : std::to_string(missingCount) +
                " items have not been processed yet and were not included in this summary.";
  if (text.empty()) return notice;
  if (text.back() == '\n') return std::string(text) + notice;
  return std::string(text) + "\n\n" + notice;
}

// ---- Links and references --------------------------------------------------------------------------

std::string SummaryService::itemLink(std::int64_t itemId) {
  // linkifyWithLinks compares addresses with this exact string. Another spelling here would make
  // it strip and rebuild the links in digests already stored.
  return std::string(kItemLinkPrefix) + std::to_string(itemId);
}

asio::awaitable<std::string> SummaryService::linkify(std::string text, std::vector<CitationEntry> citations) {
  // The citations move into the database step, and what comes back holds its own strings. An item
  // that is gone gets no entry, so its marker stays plain. When two citations share a title, the
  // later one wins in byTitle, while byIndex still tells them apart.
  auto reading = read([citations = std::move(citations)](SourcesDatabase& database) {
    CitationLinks links;
    for (const CitationEntry& citation : citations) {
      const std::optional<Item> item = database.items().getItemById(citation.itemId);
      if (!item || !item->id) continue;
      std::string link = itemLink(*item->id);
      const std::string key = titleKey(citation.title);
      if (!key.empty()) links.byTitle[key] = link;
      links.byIndex[citation.index] = std::move(link);
    }
    return links;
  });
  const CitationLinks links = co_await std::move(reading);
  co_return linkifyWithLinks(std::move(text), links);
}

// The steps depend on their order: other spellings become "[#n]", foreign addresses are stripped,
// bare markers get their link, titles are linked, and touching citations are spaced. "[3](x)" thus
// goes through "[#3](x)" and "[#3]" to a link to item 3's own address. A marker with its own link
// passes the stripping and is skipped by the linking, so a text that comes through again is not
// linked twice.
std::string SummaryService::linkifyWithLinks(std::string text, const CitationLinks& links) {
  const auto linkFor = [&](std::optional<std::int64_t> number) -> const std::string* {
    if (!number) return nullptr;
    const auto found = links.byIndex.find(*number);
    return found == links.byIndex.end() ? nullptr : &found->second;
  };

  // A '#' with digits that is no marker yet becomes one, unless it marks a heading: a '#' behind
  // another '#', or one that begins a line followed by a space or tab ("## 2024 Roadmap").
  if (const std::optional<Regex> bare = compiled("(^|[^\\[])#\\s*(\\d+)(\\b)")) {
    text = bare->replaceMatches(text, [](const Regex::Match& match) -> std::optional<std::string> {
      if (match.groups.size() < 2 || !match.groups[0] || !match.groups[1]) return std::nullopt;
      if (!citationNumber(*match.groups[1])) return std::nullopt;
      const std::string& before = *match.groups[0];
      if (before == "#") return std::nullopt;
      // A byte offset, so it also holds for a three-byte line separator in before. In "\n# 5
      // steps" it is 2, where a space stands, and the heading stays. "\n#5" has a digit there and
      // becomes "\n[#5]".
      const std::size_t afterHash = before.size() + 1;
      const bool beginsLine = before.empty() || before == "\n" || before == "\r" || before == "\u2028" ||
                              before == "\u2029" || before == "\u0085" || before == "\v" || before == "\f";
      if (beginsLine && afterHash < match.text.size() &&
          (match.text[afterHash] == ' ' || match.text[afterHash] == '\t')) {
        return std::nullopt;
      }
      // The character in front of "#" was consumed by the match and has to be written back.
      return before + "[#" + *match.groups[1] + "]";
    });
  }
  // "[n]", "[[n]]" and "[^n]".
  if (const std::optional<Regex> brackets = compiled("\\[\\[?\\^?(\\d+)\\]\\]?")) {
    // Must run before the address check, so that "[3](x)" is checked too, and before the title
    // step, which would look up "[[3]]" as a title. "[#3]" itself does not match, because "#" is
    // neither "^" nor a digit.
    text = brackets->replaceMatches(text, [](const Regex::Match& match) -> std::optional<std::string> {
      if (match.groups.empty() || !match.groups[0]) return std::nullopt;
      return "[#" + *match.groups[0] + "]";
    });
  }
  // A marker keeps a link target only when it is its own item's link: a model could otherwise
  // dress any address as a citation.
  // "\[#\s*(\d+)\]\(([^)]*)\)" and "\[\[([^\]]+)\]\]" are read in one pass (markerLinkMatches,
  // wikiLinkMatches): the expressions take time quadratic in a run of openings without a close.
  text = Regex::replaceFoundMatches(text, markerLinkMatches(text),
                                    [&](const Regex::Match& match) -> std::optional<std::string> {
                                      if (match.groups.size() < 2 || !match.groups[1]) return std::nullopt;
                                      const std::string* link = linkFor(groupNumber(match, 0));
                                      if (link != nullptr && *match.groups[1] == *link) return std::nullopt;
                                      // Keeps the match up to its first "]", so the next step can
                                      // give the marker its own link. A number without a known
                                      // item ends as a plain marker.
                                      return match.text.substr(0, match.text.find(']') + 1);
                                    });
  // The lookahead passes over markers whose own link was kept above. Those that do get a link are
  // written anew, so "[# 3]" loses its space.
  if (const std::optional<Regex> markers = compiled("\\[#\\s*(\\d+)\\](?!\\()")) {
    text = markers->replaceMatches(text, [&](const Regex::Match& match) -> std::optional<std::string> {
      const std::optional<std::int64_t> number = groupNumber(match, 0);
      const std::string* link = linkFor(number);
      if (link == nullptr) return std::nullopt;
      return "[#" + std::to_string(*number) + "](" + *link + ")";
    });
  }
  text = Regex::replaceFoundMatches(
      text, wikiLinkMatches(text), [&](const Regex::Match& match) -> std::optional<std::string> {
        if (match.groups.empty() || !match.groups[0]) return std::nullopt;
        // Only the lookup ignores case; the link shows the title as the text spelled it. An
        // unknown title keeps its double brackets.
        const auto found = links.byTitle.find(titleKey(*match.groups[0]));
        if (found == links.byTitle.end()) return std::nullopt;
        return "[" + trimWhitespaceAndNewlines(*match.groups[0]) + "](" + found->second + ")";
      });
  // Comes last because the ")" directly before a marker can be the work of the steps above, as
  // when "[#1][#2]" has become two links.
  if (const std::optional<Regex> adjacent = compiled("\\)\\[\\#(\\d+)\\]")) {
    text = adjacent->replaceMatches(text, [](const Regex::Match& match) -> std::optional<std::string> {
      if (match.groups.empty() || !match.groups[0]) return std::nullopt;
      return ") [#" + *match.groups[0] + "]";
    });
  }
  return text;
}

asio::awaitable<std::string> SummaryService::appendReferencesIfMissing(std::string text,
                                                                       std::vector<CitationEntry> citations,
                                                                       std::size_t maxCount) {
  // A single marker anywhere is enough to hold the list back, linked or not.
  if (text.find("[#") != std::string::npos || citations.empty()) co_return text;
  // The minimum makes sure that resize only shortens; a larger count would fill the list with
  // blank citations.
  citations.resize(std::min(citations.size(), maxCount));
  // citations can be captured by reference because it lives in this coroutine's frame and the read
  // is awaited before the function goes on.
  auto reading = read([&citations](SourcesDatabase& database) {
    std::vector<std::optional<std::string>> links;
    for (const CitationEntry& citation : citations) {
      const std::optional<Item> item = database.items().getItemById(citation.itemId);
      // A missing item still takes its place as nullopt, so links[index] belongs to
      // citations[index]. Its reference is then listed without a link.
      links.push_back(item && item->id ? std::optional<std::string>(itemLink(*item->id)) : std::nullopt);
    }
    return links;
  });
  const std::vector<std::optional<std::string>> links = co_await std::move(reading);
  text += "\n\nReferences:\n";
  for (std::size_t index = 0; index < citations.size(); ++index) {
    if (index > 0) text += '\n';
    const std::string marker = "[#" + std::to_string(citations[index].index) + "]";
    text += links[index] ? "- " + marker + "(" + *links[index] + ") " + citations[index].title
                         : "- " + marker + " " + citations[index].title;
  }
  co_return text;
}

}  // namespace quorvel
