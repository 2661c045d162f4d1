/*
 * Runs the one-pass markup scans beside ICU expressions and reports the first place where their
 * matches differ. The pairs sit in one table, built on first use and kept from then on. A check
 * walks the table in order and runs the expression first, under a step limit; the scan runs only
 * when that gave an answer. The first difference in count or content ends the walk.
 */
#include "core/text/MarkupScanFuzzInput.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"

namespace quorvel {

namespace {

// A time, the watch-page prefix and its host as the expressions wrote them.
constexpr std::string_view kTime = "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?";
// One prefix in two forms: plain text for the scans, and with "." and "?" escaped for the
// expressions. A change to one needs the same change to the other, or the two sides look for
// different links.
constexpr std::string_view kWatchPrefix = "https://www.youtube.com/watch?v=";
constexpr std::string_view kWatchPrefixPattern = R"(https://www\.youtube\.com/watch\?v=)";
constexpr std::string_view kWatchHost = "www.youtube.com";
// Goes unescaped into the expression as well as the scan, which works because none of its
// characters is special there.
constexpr std::string_view kCitationLinkPrefix = "quorvel-chat-citation://citation/";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace

const std::vector<MarkupScanReading>& markupScanReadings() {
  // Regex can be moved but not copied, so entries are pushed one at a time: a braced list would
  // copy them.
  static const std::vector<MarkupScanReading> all = [] {
    std::vector<MarkupScanReading> list;
    list.push_back({"Markdown links", Regex(R"(\s*\[((?:\\.|[^\]])+)\]\(\s*(?:<([^>]+)>|([^)]+))\s*\))"),
                    markdownLinkMatches});
    list.push_back({"link targets", Regex(R"(\]\(\s*<?([^)\s>]+)>?\s*\))"), linkTargetMatches});
    list.push_back({"marker links", Regex(R"(\[#\s*(\d+)\]\(([^)]*)\))"), markerLinkMatches});
    list.push_back({"wiki links", Regex(R"(\[\[([^\]]+)\]\])"), wikiLinkMatches});
    // kTime holds only a "(?:" group, so splicing it in leaves the numbering alone: group 2 is the
    // link target.
    list.push_back({"linked time ranges",
                    Regex(joined({R"(\[()", kTime, R"()\s*-\s*)", kTime, R"(\]\(()", kWatchPrefixPattern,
                                  R"([^)]+&t=\d+s)\))"})),
                    [](std::string_view text) { return linkedTimeRangeMatches(text, kWatchPrefix); }});
    // The following link is looked at but not consumed, so it can match in its turn: three such
    // links in a row give two matches.
    list.push_back({"adjacent time links",
                    Regex(joined({R"((\()", kWatchPrefixPattern, R"([^)]+&t=\d+s\))\s*(?=\[)", kTime, "(?:-",
                                  kTime, R"()?\]\()", kWatchPrefixPattern, ")"})),
                    [](std::string_view text) { return adjacentTimeLinkMatches(text, kWatchPrefix); }});
    list.push_back(
        {"citation links",
         Regex(joined({R"(\[\\?\[#\s*(\d+)\\?\]\]\(\s*<?)", kCitationLinkPrefix, R"((\d+)[^)]*\))"})),
         [](std::string_view text) { return citationLinkMatches(text, kCitationLinkPrefix); }});
    list.push_back({"timed marker watch links",
                    Regex(joined({R"(\[#\s*(\d+)\s*@\s*()", kTime,
                                  R"()\]\(\s*<?https?://www\.youtube\.com/watch\?[^)]*\))"})),
                    [](std::string_view text) { return timedMarkerWatchLinkMatches(text, kWatchHost); }});
    list.push_back(
        {"time marker watch links",
         Regex(joined({R"(\[\s*#\s*()", kTime, R"()\s*\]\(\s*<?https?://www\.youtube\.com/watch\?[^)]*\))"})),
         [](std::string_view text) { return timeMarkerWatchLinkMatches(text, kWatchHost); }});
    list.push_back({"timed markers",
                    Regex(joined({R"((?<!\w)\[?\s*#?\s*(\d+)\s*@\s*()", kTime, R"()\s*\]?)"})),
                    timedMarkerMatches});
    return list;
  }();
  return all;
}

namespace {

// ICU's time units (ten thousand steps of its engine each) an expression may take on one input.
constexpr std::int32_t kExpressionTimeLimit = 100;

// Groups compare as optionals, so one that took no part differs from an empty one: "[a](b)" read
// as a Markdown link gives "a", nothing, "b".
bool sameMatch(const Regex::Match& a, const Regex::Match& b) {
  return a.text == b.text && a.groups == b.groups && a.utf16Start == b.utf16Start &&
         a.utf16Length == b.utf16Length;
}

}  // namespace

std::optional<std::string> checkMarkupScanInput(std::string_view input) {
  const std::string_view text = input.substr(0, kMarkupScanFuzzPrefix);
  for (const MarkupScanReading& reading : markupScanReadings()) {
    // An expression that runs past its steps on this text (they are exponential or cubic on some)
    // gives no answer to compare with.
    const std::optional<std::vector<Regex::Match>> reference =
        reading.expression.allMatchesWithinSteps(text, kExpressionTimeLimit);
    if (!reference) continue;
    const std::vector<Regex::Match>& expected = *reference;
    const std::vector<Regex::Match> found = reading.scan(text);
    // Equal counts also keep expected[i] in range below. On "[[a]] [[b]]", a scan finding one link
    // would give "wiki links: 1 matches, the expression finds 2".
    if (found.size() != expected.size()) {
      return std::string(reading.name) + ": " + std::to_string(found.size()) +
             " matches, the expression finds " + std::to_string(expected.size());
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!sameMatch(found[i], expected[i]))
        return std::string(reading.name) + ": match " + std::to_string(i) + " is \"" + found[i].text +
               "\", the expression's \"" + expected[i].text + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
