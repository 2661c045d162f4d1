/*
 * Rewrites bracketed timestamps as Markdown links in passes whose order matters: lists are split
 * into single brackets, each bracket becomes a link, and links standing side by side are then
 * separated. The patterns are compiled on first use and shared; apart from them no state is kept,
 * and the functions return new strings. Timestamps are checked twice, by the patterns for their
 * shape and by seconds for their range.
 */
#include "core/net/YouTubeTimestampLinker.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/net/CanonicalURL.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The tail is a non-capturing group, so group numbers in the patterns built from this come only
// from their own parentheses. It checks shape, not range: 1:75 matches here and is turned down by
// seconds.
constexpr std::string_view kTimestamp = "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// The + demands at least one comma, so a lone [1:23] is no list. The single group is the list
// without its brackets, "0:10, 1:20" for [0:10, 1:20].
const Regex& timestampListPattern() {
  static const Regex pattern(joined({"\\[((?:", kTimestamp, "[ \\t]*,[ \\t]*)+", kTimestamp, ")[ \\t]*\\]"}));
  return pattern;
}

// The second group is set only for a range, which is how linkifyTimestamps tells a range from a
// single time.
const Regex& timestampPattern() {
  static const Regex pattern(joined({"\\[(", kTimestamp, ")(?:\\s*-\\s*(", kTimestamp, "))?\\]"}));
  return pattern;
}

const Regex& plainRangePattern() {
  static const Regex pattern(joined({"\\[(", kTimestamp, ")\\s*-\\s*", kTimestamp, "\\]"}));
  return pattern;
}

// A decimal integer with an optional sign and nothing else; nothing when it does not fit.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand; the second check
  // keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text rejects trailing characters, as in "12a"; overflow and
  // empty text arrive as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> expandedList(const Regex::Match& match) {
  std::vector<std::string> pieces;
  const std::string& list = *match.groups[0];
  std::size_t start = 0;
  // With <= the last piece, which has no comma after it, is handled too: its end is clamped to the
  // size, start becomes size + 1 and the loop stops.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string piece = trimWhitespaceAndNewlines(std::string_view(list).substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string expanded;
  for (const std::string& piece : pieces) {
    // One time out of range gives up the whole list, so [0:10, 1:75] is not half split. A good
    // list "0:10, 1:20" becomes "[0:10][1:20]", which timestampPattern can match one by one.
    if (!YouTubeTimestampLinker::seconds(piece)) return std::nullopt;
    expanded.append("[").append(piece).append("]");
  }
  return expanded;
}

std::string timestampLink(std::string_view label, std::string_view videoId, std::int64_t startSeconds) {
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of room
  // here.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, startSeconds);
  std::string link;
  link.append("[").append(label).append("](").append(CanonicalURL::kYouTubeWatchPrefix).append(videoId);
  link.append("&t=").append(digits, end).append("s)");
  return link;
}

// The link before another link to the video, with the white space between them, gets ", " instead
// of that white space; the second link is only looked at, so it can be the first of the next pair.
// Read in one pass (adjacentTimeLinkMatches), as linked ranges are (linkedTimeRangeMatches): their
// expressions read a link's target again from every opening that has no close.
std::string separateAdjacentLinks(std::string_view text) {
  return Regex::replaceFoundMatches(text, adjacentTimeLinkMatches(text, CanonicalURL::kYouTubeWatchPrefix),
                                    [](const Regex::Match& match) { return *match.groups[0] + ", "; });
}

}  // namespace

std::optional<std::int64_t> YouTubeTimestampLinker::seconds(std::string_view timestamp) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (start <= timestamp.size()) {
    const std::size_t end = std::min(timestamp.find(':', start), timestamp.size());
    if (end > start) {
      // A piece that does not parse is left out of the count, just like an empty one.
      if (const auto number = parseInteger(timestamp.substr(start, end - start))) numbers.push_back(*number);
    }
    start = end + 1;
  }
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::int64_t secs = 0;
  // The count decides the units: 12:05 is 12 * 60 + 5 = 725, and 1:02:03 is 3600 + 120 + 3 = 3723.
  if (numbers.size() == 2) {
    minutes = numbers[0];
    secs = numbers[1];
  } else if (numbers.size() == 3) {
    hours = numbers[0];
    minutes = numbers[1];
    secs = numbers[2];
  } else {
    return std::nullopt;
  }
  // Minutes have no upper limit, so 75:30 is accepted and gives 4530.
  if (minutes < 0 || secs < 0 || secs > 59) return std::nullopt;
  std::int64_t hourSeconds = 0;
  std::int64_t minuteSeconds = 0;
  std::int64_t total = 0;
  // The parts can be as large as 64 bits allow, and plain signed arithmetic that overflows is
  // undefined; these builtins report it instead, and the first overflow ends the chain.
  if (__builtin_mul_overflow(hours, 3600, &hourSeconds) ||
      __builtin_mul_overflow(minutes, 60, &minuteSeconds) ||
      __builtin_add_overflow(hourSeconds, minuteSeconds, &total) ||
      __builtin_add_overflow(total, secs, &total)) {
    return std::nullopt;
  }
  return total;
}

std::string YouTubeTimestampLinker::linkifyTimestamps(std::string_view text, std::string_view videoId,
                                                      bool preserveRangeLabel) {
  if (videoId.empty()) return std::string(text);
  // Lists must be split first, because timestampPattern allows no comma and would pass over them.
  const std::string expanded = timestampListPattern().replaceMatches(text, expandedList);
  const std::string linked = timestampPattern().replaceMatches(
      expanded, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::optional<std::int64_t> start = seconds(*match.groups[0]);
        if (!start) return std::nullopt;
        const bool isRange = match.groups[1].has_value();
        // For [12:05 - 14:30] the label is "12:05 - 14:30" when ranges are preserved and "12:05"
        // otherwise; the link starts at 725 either way.
        const std::string label =
            preserveRangeLabel && isRange ? match.text.substr(1, match.text.size() - 2) : *match.groups[0];
        return timestampLink(label, videoId, *start);
      });
  // The normalizing path collapses linked ranges to their start, which would undo the labels just
  // preserved, so the preserving path only separates neighbours.
  return preserveRangeLabel ? separateAdjacentLinks(linked) : normalizeLinkifiedTimestampLinks(linked);
}

std::string YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(std::string_view text) {
  const std::string collapsed = Regex::replaceFoundMatches(
      text, linkedTimeRangeMatches(text, CanonicalURL::kYouTubeWatchPrefix),
      [](const Regex::Match& match) { return "[" + *match.groups[0] + "](" + *match.groups[1] + ")"; });
  return separateAdjacentLinks(collapsed);
}

std::string YouTubeTimestampLinker::normalizePlainTimestampRanges(std::string_view text) {
  return plainRangePattern().replaceAll(text, "[$1]");
}

}  // namespace quorvel
