/*
 * Finds citation markers with patterns or one-pass scanners, reads their numbers through
 * markerNumber, and then maps, collects or rewrites them. The two rewrites and
 * citedCitationIndices first drop matches that touch MarkerFreeRegions, which holds code and
 * heading stretches in the same UTF-16 offsets as the matches. The timed rewrite has to run before
 * the simple one, and each once per text, because their output is itself in marker form. Legacy
 * links become plain markers or citations, and reconstruction keeps an item-to-number map in step
 * with a set of used numbers. A pattern that does not compile finds nothing.
 */
#include "knowledge/chat/ChatCitationMarkers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/net/CanonicalURL.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"

namespace quorvel {

namespace {

// Three alternatives, "[#n]", "#n" and "[n]", each wrapped in an outer group (1, 3, 5) with its
// digits in the next one (2, 4, 6). The lookbehind keeps "#n" from matching inside "[#n](", which
// the first alternative has just refused as a link.
constexpr std::string_view kSimpleMarkerPattern =
    R"re((\[\s*#\s*(\d+)\s*\](?!\s*:|\())|((?<!\[)#\s*(\d+))|(\[\s*(\d+)\s*\](?!\s*:|\()))re";
// Group 1 is the number and group 2 the time; brackets and "#" are optional. The lookbehind keeps
// the match from starting in the middle of a word or number.
constexpr std::string_view kCitedTimestampedPattern =
    R"re((?<!\w)\[?#?(\d+)\s*@\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\]?)re";
// Digits land in group 1, 2 or 3 according to the form. Blanks inside the marker are not accepted
// here, so "[# 3]" is rewritten by the simple rewrite but not counted as cited.
constexpr std::string_view kCitedSimplePattern =
    R"re(\[#(\d+)\](?!\s*:|\()|(?<!\[)#(\d+)|\[(\d+)\](?!\s*:|\())re";
// Group 1 is the number shown, group 2 the item in the target. The optional backslashes also let
// the escaped form "[\[#3\]](" match.
constexpr std::string_view kLegacyCitationLinkPattern =
    R"re(\[\\?\[#\s*(\d+)\\?\]\]\(\s*<?quorvel-chat-citation://citation/(\d+)[^)]*\))re";
// Ends at the item's number, so a link is read without looking for its closing parenthesis.
constexpr std::string_view kReconstructionLinkPattern =
    R"re(\[\\?\[#\s*(\d+)\\?\]\]\(\s*<?quorvel-chat-citation://citation/(\d+))re";
// This adds a capturing group to the patterns it is joined into: the time is group 2 after a
// citation number, and group 1 where it stands alone.
constexpr std::string_view kTimestampGroup = R"re(([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?))re";
// The literal start of a chat citation link's target, before the item's number.
constexpr std::string_view kCitationLinkPrefix = "quorvel-chat-citation://citation/";

// The host of the one watch-page address the program writes.
std::string_view watchHost() {
  // Cuts what lies between "://" and the next "/". The prefix has to contain "://", since the
  // position found is used unchecked.
  std::string_view host = CanonicalURL::kYouTubeWatchPrefix;
  host.remove_prefix(host.find("://") + 3);
  return host.substr(0, host.find('/'));
}

// A compiled pattern, or nothing when it does not compile.
std::unique_ptr<Regex> compiledMarkerPattern(std::string_view pattern) {
  // A failed compile becomes a null pointer, which callers check: rewrites then return the text as
  // it was and searches find nothing.
  try {
    return std::make_unique<Regex>(pattern);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ASCII digits with an optional sign, in the 64-bit range; nothing for anything else (a digit of
// another script that the pattern's \d accepted, a number too long).
std::optional<std::int64_t> markerNumber(const std::optional<std::string>& group) {
  if (!group) return std::nullopt;
  std::string_view text = *group;
  // from_chars does not take a leading "+", so it is removed first. "+7" gives 7, while "+-7" is
  // refused here because the rest would otherwise parse as -7.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot read, so the end is compared too: "12x"
  // gives nothing rather than 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Groups are numbered from 1 as in the patterns, while the vector starts at 0. A number out of
// range gives a static empty value, so the returned reference stays valid.
const std::optional<std::string>& markerGroup(const Regex::Match& match, std::size_t number) {
  static const std::optional<std::string> none;
  return number >= 1 && number <= match.groups.size() ? match.groups[number - 1] : none;
}

// Stretches of an answer, in UTF-16 offsets, where "#", "[" and digits are code or heading syntax
// rather than citation markers: fenced code blocks (their fence lines included), inline code spans
// and the "#" run that opens an ATX heading.
class MarkerFreeRegions {
 public:
  // One entry more than the text has bytes, so that a region ending at the end of the text can be
  // converted too.
  explicit MarkerFreeRegions(std::string_view text) : utf16At_(text.size() + 1, 0) {
    std::int32_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      utf16At_[i] = units;
      const auto byte = static_cast<unsigned char>(text[i]);
      // Continuation bytes add nothing, and a four-byte character counts 2 as it becomes a
      // surrogate pair. For "é#" the three bytes get offsets 0, 1, 1 and the end gets 2.
      if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    utf16At_[text.size()] = units;
    scan(text);
  }

  // Whether the match touches any of the regions: of those starting before the match ends, the
  // one reaching furthest is found by one search, not a walk over every region for every match.
  bool overlaps(const Regex::Match& match) const {
    const std::int32_t start = match.utf16Start;
    const std::int32_t end = match.utf16Start + match.utf16Length;
    // Spans are half-open, so a region starting exactly where the match ends does not touch it.
    // For a match over 5 to 9 and regions starting at 2 and 9, the search stops at the second, and
    // the end recorded for the first is compared with 5.
    const auto before = std::lower_bound(starts_.begin(), starts_.end(), end);
    if (before == starts_.begin()) return false;
    return furthestEnds_[static_cast<std::size_t>(before - starts_.begin()) - 1] > start;
  }

 private:
  // What an opening fence line fixes for its closing line: the same character, in a run at least
  // this long.
  struct Fence {
    char marker = '`';
    std::size_t length = 0;
  };

  // Takes byte offsets and stores UTF-16 ones, so callers can work on bytes throughout. Empty
  // spans are dropped.
  void add(std::size_t byteStart, std::size_t byteEnd) {
    if (byteEnd > byteStart) regions_.emplace_back(utf16At_[byteStart], utf16At_[byteEnd]);
  }

  // Up to three spaces of indentation, as block syntax allows.
  static std::size_t indentation(std::string_view line) {
    // Counting goes on to a fourth space, so callers can tell by "> 3" that the line is indented
    // too far for a fence or heading.
    std::size_t spaces = 0;
    while (spaces < line.size() && spaces < 4 && line[spaces] == ' ') ++spaces;
    return spaces;
  }

  static std::size_t runLength(std::string_view text, std::size_t from, char marker) {
    std::size_t end = from;
    while (end < text.size() && text[end] == marker) ++end;
    return end - from;
  }

  // The carriage return counts as blank because lines are cut at "\n" and keep the "\r" of a CRLF
  // ending.
  static bool onlyBlanks(std::string_view rest) {
    return rest.find_first_not_of(" \t\r") == std::string_view::npos;
  }

  // Needs a run of at least three backticks or tildes; whatever follows it on the line is info
  // text.
  static std::optional<Fence> openingFence(std::string_view line) {
    const std::size_t indent = indentation(line);
    if (indent > 3 || indent >= line.size()) return std::nullopt;
    const char marker = line[indent];
    if (marker != '`' && marker != '~') return std::nullopt;
    const std::size_t length = runLength(line, indent, marker);
    if (length < 3) return std::nullopt;
    // A backtick fence's info text holds no backtick; otherwise the line is inline code.
    if (marker == '`' && line.find('`', indent + length) != std::string_view::npos) return std::nullopt;
    return Fence{marker, length};
  }

  static bool closesFence(std::string_view line, const Fence& fence) {
    const std::size_t indent = indentation(line);
    if (indent > 3 || indent >= line.size() || line[indent] != fence.marker) return false;
    const std::size_t length = runLength(line, indent, fence.marker);
    // A longer run closes as well, but text after it does not allow closing. Inside a fence opened
    // with four backticks, a line of three is content.
    return length >= fence.length && onlyBlanks(line.substr(indent + length));
  }

  // The byte span of the "#" run opening an ATX heading line, relative to the line.
  static std::optional<std::pair<std::size_t, std::size_t>> headingRun(std::string_view line) {
    const std::size_t indent = indentation(line);
    if (indent > 3 || indent >= line.size() || line[indent] != '#') return std::nullopt;
    const std::size_t length = runLength(line, indent, '#');
    // Seven or more "#" make no heading, so such a line stays open to marker matching.
    if (length > 6) return std::nullopt;
    const std::size_t after = indent + length;
    // A blank or the line's end has to follow the run. "## 1" is a heading, while "#5" at the
    // start of a line stays a marker.
    if (after < line.size() && line[after] != ' ' && line[after] != '\t' && line[after] != '\r') {
      return std::nullopt;
    }
    return std::make_pair(indent, after);
  }

  // Code spans: a backtick run up to the next run of the same length; an unmatched run is literal.
  // The runs of each length are listed once, so an unmatched run does not search the rest again.
  void scanInline(std::string_view text, std::size_t from, std::size_t to) {
    // Cut at the end but not at the start: a span cannot run past the stretch, and the offsets
    // found still count from the start of the whole text.
    const std::string_view prose = text.substr(0, to);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t open = prose.find('`', from); open != std::string_view::npos;) {
      const std::size_t length = runLength(prose, open, '`');
      runs.emplace_back(open, length);
      open = prose.find('`', open + length);
    }
    // For each length, the runs of that length in order and how many of them lie behind.
    std::unordered_map<std::size_t, std::pair<std::vector<std::size_t>, std::size_t>> byLength;
    for (std::size_t i = 0; i < runs.size(); ++i) byLength[runs[i].second].first.push_back(i);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Bound by reference, so the count of runs passed is kept from one run to the next and each
      // list is walked once in total.
      auto& [sameLength, passed] = byLength[runs[i].second];
      while (passed < sameLength.size() && sameLength[passed] <= i) ++passed;
      // No later run of this length is left, so these backticks are literal and the next run may
      // open a span.
      if (passed == sameLength.size()) continue;
      const std::size_t close = sameLength[passed];
      // Both backtick runs belong to the span. With runs of lengths 1, 2 and 1, the first pairs
      // with the third, and the run of two between them is content.
      add(runs[i].first, runs[close].first + runs[close].second);
      // The loop's increment then moves past the closing run, so that run cannot open another
      // span.
      i = close;
    }
  }

  // Goes line by line, marking fences and headings at once. Inline spans are looked up in whole
  // stretches of prose between fences, because a span may cross line ends but not a fence.
  void scan(std::string_view text) {
    std::optional<Fence> fence;
    std::size_t fenceStart = 0;
    std::size_t proseStart = 0;
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
      std::size_t lineEnd = text.find('\n', lineStart);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
      if (fence) {
        if (closesFence(line, *fence)) {
          // The region runs from the start of the opening line to the end of the closing one,
          // without its newline.
          add(fenceStart, lineEnd);
          fence.reset();
          proseStart = lineEnd;
        }
      } else if (const std::optional<Fence> opened = openingFence(line)) {
        // The prose before the fence is scanned now, as its end is known only when the fence
        // opens.
        scanInline(text, proseStart, lineStart);
        fence = opened;
        fenceStart = lineStart;
      } else if (const auto run = headingRun(line)) {
        // Just the "#" run is marked, so a marker later in the heading, as in "## Result [#2]", is
        // still read.
        add(lineStart + run->first, lineStart + run->second);
      }
      if (lineEnd == text.size()) break;
      lineStart = lineEnd + 1;
    }
    // An unclosed fence runs to the end of the text.
    if (fence) {
      add(fenceStart, text.size());
    } else {
      scanInline(text, proseStart, text.size());
    }
    // Headings are added before the inline spans of the same stretch, so the regions are out of
    // order until here; the search in overlaps needs sorted starts.
    std::sort(regions_.begin(), regions_.end());
    for (const auto& [regionStart, regionEnd] : regions_) {
      starts_.push_back(regionStart);
      // Regions can lie inside one another. For 0 to 10 and 2 to 4 the ends kept are 10 and 10, so
      // a match at 6 is still found inside the first.
      furthestEnds_.push_back(furthestEnds_.empty() ? regionEnd : std::max(furthestEnds_.back(), regionEnd));
    }
  }

  // UTF-16 offset for each byte position of the text, and for its end.
  std::vector<std::int32_t> utf16At_;
  // Half-open start and end pairs, sorted at the end of scan.
  std::vector<std::pair<std::int32_t, std::int32_t>> regions_;
  // The regions' starts in order, and the furthest end of the regions up to each.
  std::vector<std::int32_t> starts_;
  std::vector<std::int32_t> furthestEnds_;
};

std::string rewriteMarkers(
    std::string_view text, const std::vector<Regex::Match>& matches,
    const std::function<std::optional<std::string>(const Regex::Match&)>& replacement) {
  // The matches have to come from this same text, since their offsets are compared with regions
  // computed from it.
  const MarkerFreeRegions regions(text);
  // All matches are found in the original text before any is replaced, which is the same as
  // replacing from the last match to the first.
  return Regex::replaceFoundMatches(text, matches,
                                    [&](const Regex::Match& match) -> std::optional<std::string> {
                                      if (regions.overlaps(match)) return std::nullopt;
                                      return replacement(match);
                                    });
}

std::string rewriteMarkers(
    std::string_view text, std::string_view pattern,
    const std::function<std::optional<std::string>(const Regex::Match&)>& replacement) {
  const std::unique_ptr<Regex> regex = compiledMarkerPattern(pattern);
  if (!regex) return std::string(text);
  return rewriteMarkers(text, regex->allMatches(text), replacement);
}

// One citation numbering rule for reconstruction: the first number of an item and the first item of
// a number win.
void reconstructOne(std::int64_t number, std::int64_t itemId, std::map<std::int64_t, std::int64_t>& numbers,
                    std::set<std::int64_t>& used, LogManager& logger) {
  // Numbers and item ids count from 1; anything lower is passed over without a warning.
  if (number < 1 || itemId < 1) return;
  // Given number and item pairs (1, 40), (2, 40) and (1, 50), item 40 keeps 1, the second is
  // logged as a conflict and the third as a duplicate. A repeat of (1, 40) is silent.
  const auto existing = numbers.find(itemId);
  if (existing != numbers.end()) {
    if (existing->second != number) {
      logger.warning("Conflicting reconstructed citation numbers for itemId=" + std::to_string(itemId) +
                         ": " + std::to_string(existing->second) + " vs " + std::to_string(number) +
                         "; keeping first",
                     LogCategory::chat);
    }
    return;
  }
  if (used.count(number) != 0) {
    logger.warning("Duplicate reconstructed citation number " + std::to_string(number) +
                       "; skipping itemId=" + std::to_string(itemId),
                   LogCategory::chat);
    return;
  }
  // The map and the set are changed together; the set answers whether a number is taken without
  // searching the map's values.
  numbers[itemId] = number;
  used.insert(number);
}

void warnDuplicateCitationIndex(const ChatCitation& first, const ChatCitation& later, LogManager& logger) {
  logger.warning("Duplicate citation index " + std::to_string(later.index) +
                     " maps to itemId=" + std::to_string(first.itemId) +
                     " and itemId=" + std::to_string(later.itemId) + "; using first",
                 LogCategory::chat);
}

// First citation of every index, sorted by index; later ones naming another item are logged.
std::vector<ChatCitation> firstCitationPerIndex(const std::vector<ChatCitation>& citations,
                                                LogManager& logger) {
  std::vector<ChatCitation> kept;
  // Index to place in the kept list. The places hold until the sort below, so duplicates have to
  // be dealt with before it.
  std::map<std::int64_t, std::size_t> positionByIndex;
  for (const ChatCitation& citation : citations) {
    const auto found = positionByIndex.find(citation.index);
    if (found == positionByIndex.end()) {
      positionByIndex.emplace(citation.index, kept.size());
      kept.push_back(citation);
    } else if (kept[found->second].itemId != citation.itemId) {
      warnDuplicateCitationIndex(kept[found->second], citation, logger);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ChatCitation& a, const ChatCitation& b) { return a.index < b.index; });
  return kept;
}

}  // namespace

std::string ChatCitationMarkers::rewriteTimestampedCitationNumbers(std::string_view text,
                                                                   const NumberMap& numbers) {
  // The markers of "(?<!\w)\[?\s*#?\s*(\d+)\s*@\s*(T)\s*\]?", read in one pass (timedMarkerMatches).
  return rewriteMarkers(
      text, timedMarkerMatches(text), [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::optional<std::int64_t> number = markerNumber(markerGroup(match, 1));
        if (!number) return std::nullopt;
        // An unmapped number leaves its marker as written. With 3 mapped to 7, "3 @ 12:34" becomes
        // "[#7 @ 12:34]", and a second run would look up 7 as if it were local.
        const auto mapped = numbers.find(*number);
        if (mapped == numbers.end()) return std::nullopt;
        return "[#" + std::to_string(mapped->second) + " @ " + markerGroup(match, 2).value_or("") + "]";
      });
}

std::string ChatCitationMarkers::rewriteSimpleCitationNumbers(std::string_view text,
                                                              const NumberMap& numbers) {
  // Run before the timed rewrite, this would turn "#3 @ 12:34" into "[#7] @ 12:34" and split the
  // timed marker. Run after it, "[#7 @ 12:34]" matches none of the three forms and stays.
  return rewriteMarkers(text, kSimpleMarkerPattern,
                        [&](const Regex::Match& match) -> std::optional<std::string> {
                          std::optional<std::string> digits;
                          // The outer groups tell which alternative matched, and the digits are
                          // then taken from the group inside it.
                          if (markerGroup(match, 1)) {
                            digits = markerGroup(match, 2);
                          } else if (markerGroup(match, 3)) {
                            digits = markerGroup(match, 4);
                          } else {
                            digits = markerGroup(match, 6);
                          }
                          const std::optional<std::int64_t> number = markerNumber(digits);
                          if (!number) return std::nullopt;
                          const auto mapped = numbers.find(*number);
                          if (mapped == numbers.end()) return std::nullopt;
                          return "[#" + std::to_string(mapped->second) + "]";
                        });
}

std::vector<ChatCitation> ChatCitationMarkers::dedupeCitationsByIndex(
    const std::vector<ChatCitation>& citations, LogManager& logger) {
  // Fewer than two citations can hold neither a duplicate nor a wrong order.
  if (citations.size() < 2) return citations;
  return firstCitationPerIndex(citations, logger);
}

std::set<std::int64_t> ChatCitationMarkers::citedCitationIndices(std::string_view text) {
  std::set<std::int64_t> cited;
  const MarkerFreeRegions regions(text);
  // Groups of forms that did not match are empty and give no number, so all of them can be tried
  // for each match.
  const auto collect = [&](std::string_view pattern, std::initializer_list<std::size_t> groups) {
    const std::unique_ptr<Regex> regex = compiledMarkerPattern(pattern);
    if (!regex) return;
    for (const Regex::Match& match : regex->allMatches(text)) {
      if (regions.overlaps(match)) continue;
      for (const std::size_t group : groups) {
        if (const std::optional<std::int64_t> number = markerNumber(markerGroup(match, group))) {
          cited.insert(*number);
        }
      }
    }
  };
  // Both patterns are needed: "[#3 @ 1:05]" is found by the timed one alone and "[#3]" by the
  // simple one alone. "#3 @ 1:05" is found by both, which the set absorbs.
  collect(kCitedTimestampedPattern, {1});
  collect(kCitedSimplePattern, {1, 2, 3});
  return cited;
}

std::vector<std::int64_t> ChatCitationMarkers::citedItemIds(std::string_view text,
                                                            const std::vector<ChatCitation>& citations) {
  std::vector<std::int64_t> itemIds;
  if (citations.empty()) return itemIds;
  const std::set<std::int64_t> cited = citedCitationIndices(text);
  if (cited.empty()) return itemIds;
  // Sorted in a copy, as the caller's list is const. The sort is stable, so citations sharing an
  // index keep their given order.
  std::vector<ChatCitation> byIndex = citations;
  std::stable_sort(byIndex.begin(), byIndex.end(),
                   [](const ChatCitation& a, const ChatCitation& b) { return a.index < b.index; });
  std::set<std::int64_t> appended;
  for (const ChatCitation& citation : byIndex) {
    if (cited.count(citation.index) == 0) continue;
    // The insert tells whether the item is new. With 2 and 5 cited and both naming item 40, the
    // result holds 40 once.
    if (appended.insert(citation.itemId).second) itemIds.push_back(citation.itemId);
  }
  return itemIds;
}

std::string ChatCitationMarkers::youTubeWatchAddressPattern() {
  std::string escaped;
  // Dots are the one character escaped, so that each matches a dot and not just anything; the rest
  // of the host goes into the pattern unchanged.
  for (const char c : watchHost()) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return "https?://" + escaped + R"re(/watch\?)re";
}

const Regex* ChatCitationMarkers::legacyCitationLinkRegex() {
  // Initialised once, even with several threads calling. A failed compile is remembered as null,
  // and the static keeps ownership, so callers must not delete the pointer.
  static const std::unique_ptr<Regex> regex = compiledMarkerPattern(kLegacyCitationLinkPattern);
  return regex.get();
}

const Regex* ChatCitationMarkers::legacyYouTubeTimestampCitationLinkRegex() {
  // Group 1 is the citation number and group 2 the time.
  static const std::unique_ptr<Regex> regex =
      compiledMarkerPattern(R"re(\[#\s*(\d+)\s*@\s*)re" + std::string(kTimestampGroup) + R"re(\]\(\s*<?)re" +
                            youTubeWatchAddressPattern() + R"re([^)]*\))re");
  return regex.get();
}

const Regex* ChatCitationMarkers::legacyYouTubeBareTimestampLinkRegex() {
  // Here the time follows the "#" directly, without a citation number, and is group 1.
  static const std::unique_ptr<Regex> regex =
      compiledMarkerPattern(R"re(\[\s*#\s*)re" + std::string(kTimestampGroup) + R"re(\s*\]\(\s*<?)re" +
                            youTubeWatchAddressPattern() + R"re([^)]*\))re");
  return regex.get();
}

// The three legacy link expressions are read in one pass each (citationLinkMatches and the watch
// link readings of MarkupScan): their "[^)]*\)" reads the rest of the text again from every opening
// that has no close.
std::string ChatCitationMarkers::normalizeLegacyAssistantMarkdown(std::string_view text) {
  std::string result(text);
  if (result.empty()) return result;
  // Each pass searches the result of the one before, because a replacement shifts the offsets. A
  // link "[[#3]](...)" to a citation target becomes "[#3]".
  result = Regex::replaceFoundMatches(result, citationLinkMatches(result, kCitationLinkPrefix),
                                      [](const Regex::Match& match) -> std::optional<std::string> {
                                        return "[#" + markerGroup(match, 1).value_or("") + "]";
                                      });
  // The link's label becomes the marker and its watch address is dropped: "[#3 @ 12:34](...)"
  // gives "[#3 @ 12:34]".
  result = Regex::replaceFoundMatches(result, timedMarkerWatchLinkMatches(result, watchHost()),
                                      [](const Regex::Match& match) -> std::optional<std::string> {
                                        return "[#" + markerGroup(match, 1).value_or("") + " @ " +
                                               markerGroup(match, 2).value_or("") + "]";
                                      });
  // A label that is just a time loses its brackets as well: "[#12:34](...)" gives "#12:34".
  return Regex::replaceFoundMatches(result, timeMarkerWatchLinkMatches(result, watchHost()),
                                    [](const Regex::Match& match) -> std::optional<std::string> {
                                      return "#" + markerGroup(match, 1).value_or("");
                                    });
}

std::vector<ChatCitation> ChatCitationMarkers::citationsFromLegacyLinkifiedAssistantText(
    std::string_view text, LogManager& logger) {
  if (text.empty()) return {};
  std::vector<ChatCitation> found;
  for (const Regex::Match& match : citationLinkMatches(text, kCitationLinkPrefix)) {
    const std::optional<std::int64_t> index = markerNumber(markerGroup(match, 1));
    const std::optional<std::int64_t> itemId = markerNumber(markerGroup(match, 2));
    // A link whose number or item is unreadable or below 1 is skipped, and the others are still
    // read.
    if (!index || !itemId || *index < 1 || *itemId < 1) continue;
    found.push_back(ChatCitation{*index, *itemId, "", std::nullopt});
  }
  // Uniqueness is by index alone, so an item linked under two numbers stays in the list twice,
  // unlike in reconstructCitationNumbers.
  return firstCitationPerIndex(found, logger);
}

std::map<std::int64_t, std::int64_t> ChatCitationMarkers::reconstructCitationNumbers(
    const std::vector<ChatTurn>& turns, LogManager& logger) {
  // Item to number, the reverse direction of a citation's index to item.
  std::map<std::int64_t, std::int64_t> numbers;
  std::set<std::int64_t> used;
  for (const ChatTurn& turn : turns) {
    if (turn.role != ChatTurn::Role::assistant) continue;
    for (const ChatCitation& citation : turn.citations) {
      // Turns are taken in the order given, so on a conflict the earlier turn's number stays.
      reconstructOne(citation.index, citation.itemId, numbers, used, logger);
    }
  }
  // One usable stored citation is enough to leave the links unread; the two sources are not mixed.
  // Going on from here, both the map and the set are still empty.
  if (!numbers.empty()) return numbers;

  const std::unique_ptr<Regex> links = compiledMarkerPattern(kReconstructionLinkPattern);
  if (!links) return numbers;
  for (const ChatTurn& turn : turns) {
    if (turn.role != ChatTurn::Role::assistant || turn.text.empty()) continue;
    for (const Regex::Match& match : links->allMatches(turn.text)) {
      const std::optional<std::int64_t> number = markerNumber(markerGroup(match, 1));
      const std::optional<std::int64_t> itemId = markerNumber(markerGroup(match, 2));
      if (!number || !itemId) continue;
      reconstructOne(*number, *itemId, numbers, used, logger);
    }
  }
  return numbers;
}

}  // namespace quorvel
