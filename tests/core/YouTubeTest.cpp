/*
 * Covers two helpers for notes taken from videos. YouTubeMetadata reads the video id, the
 * is-a-video flag and the content source out of loosely typed JSON, looking at the top level and
 * in source_metadata. YouTubeTimestampLinker turns bracketed timestamps into watch links that
 * carry a start second, and rewrites older link and range forms to the current one. The link
 * helper builds the expected Markdown, so a change of link format has to be made there as well as
 * in the few literals.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/YouTubeMetadata.h"
#include "core/net/YouTubeTimestampLinker.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Source = YouTubeMetadata::ContentSource;

// A key counts when its value is a string, even an empty one: "" is returned and ends the search,
// while the number 7 is skipped. The nested videoId wins over a URL, and a URL that gives no id
// lets canonical_url be tried.
TEST(YouTubeMetadata, VideoIdTakesTheFirstKeyThatHoldsText) {
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"youTubeVideoId", "A"}, {"videoId", "B"}}), "A");
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"youTubeVideoId", ""}, {"videoId", "B"}}), "");
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"youTubeVideoId", 7}, {"videoId", "B"}}), "B");
  EXPECT_EQ(
      YouTubeMetadata::videoId(json{{"source_metadata", {{"videoId", "C"}}}, {"url", "https://youtu.be/D"}}),
      "C");
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"url", "https://youtu.be/D"}}), "D");
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"url", "not a url"}, {"canonical_url", "https://youtu.be/E"}}),
            "E");
  EXPECT_EQ(YouTubeMetadata::videoId(json{{"url", "https://example.com/"}}), std::nullopt);
  EXPECT_EQ(YouTubeMetadata::videoId(json()), std::nullopt);
  // An array is no object, so the matching string inside it is not taken for a key.
  EXPECT_EQ(YouTubeMetadata::videoId(json::array({"youTubeVideoId"})), std::nullopt);
}

// Only a JSON true counts as the flag; the string "true" and the number 1 do not. A false flag
// does not veto an id that is present.
TEST(YouTubeMetadata, IsYouTubeNeedsTheBooleanOrAnId) {
  EXPECT_TRUE(YouTubeMetadata::isYouTube(json{{"isYouTubeVideo", true}}));
  EXPECT_TRUE(YouTubeMetadata::isYouTube(json{{"source_metadata", {{"isYouTubeVideo", true}}}}));
  EXPECT_TRUE(YouTubeMetadata::isYouTube(json{{"isYouTubeVideo", false}, {"videoId", "x"}}));
  EXPECT_FALSE(YouTubeMetadata::isYouTube(json{{"isYouTubeVideo", "true"}}));
  EXPECT_FALSE(YouTubeMetadata::isYouTube(json{{"isYouTubeVideo", 1}}));
  EXPECT_FALSE(YouTubeMetadata::isYouTube(json()));
}

// An unknown value such as "subtitles" does not end the search, so source_metadata can still
// supply one. contentSource reports nothing when neither place has a known value, and
// effectiveContentSource then falls back to transcript.
TEST(YouTubeMetadata, ContentSourceIsMatchedLowerCased) {
  EXPECT_EQ(YouTubeMetadata::contentSource(json{{"youtubeContentSource", "TRANSCRIPT"}}), Source::transcript);
  EXPECT_EQ(YouTubeMetadata::contentSource(json{{"youtubeContentSource", "None"}}), Source::none);
  EXPECT_EQ(YouTubeMetadata::contentSource(json{{"youtubeContentSource", "subtitles"}}), std::nullopt);
  EXPECT_EQ(
      YouTubeMetadata::contentSource(json{{"youtubeContentSource", "subtitles"},
                                          {"source_metadata", {{"youtubeContentSource", "Description"}}}}),
      Source::description);
  EXPECT_EQ(YouTubeMetadata::effectiveContentSource(json{{"youtubeContentSource", "subtitles"}}),
            Source::transcript);
  EXPECT_EQ(YouTubeMetadata::effectiveContentSource(json()), Source::transcript);
  EXPECT_EQ(YouTubeMetadata::effectiveContentSource(json{{"youtubeContentSource", "description"}}),
            Source::description);
}

// An empty seconds value means that the text must be refused.
struct SecondsCase {
  std::string text;
  std::optional<std::int64_t> seconds;
};

class YouTubeSeconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(YouTubeSeconds, ReadsMinutesSecondsAndHours) {
  EXPECT_EQ(YouTubeTimestampLinker::seconds(GetParam().text), GetParam().seconds) << GetParam().text;
}

// Empty pieces are dropped before counting, so "1::30" is 1:30, or 90 seconds; two or three pieces
// must remain. Minutes may pass 59 when there are no hours: 75 * 60 + 30 = 4530. The last two rows
// stand on either side of the 64-bit limit: 2562047788015215 hours are 9223372036854774000
// seconds, and one hour more would exceed 9223372036854775807.
INSTANTIATE_TEST_SUITE_P(
    YouTube, YouTubeSeconds,
    ::testing::Values(SecondsCase{"1:05", 65}, SecondsCase{"1:02:03", 3723}, SecondsCase{"75:30", 4530},
                      SecondsCase{"1::30", 90}, SecondsCase{"+1:05", 65}, SecondsCase{"-1:00:00", -3600},
                      SecondsCase{"1:x:05", 65},  // a piece that is no number is dropped
                      SecondsCase{"1:60", std::nullopt}, SecondsCase{"5", std::nullopt},
                      SecondsCase{"1:2:3:4", std::nullopt}, SecondsCase{"-1:05", std::nullopt},
                      SecondsCase{"1:-5", std::nullopt}, SecondsCase{"+-1:05", std::nullopt},
                      SecondsCase{"", std::nullopt}, SecondsCase{"2562047788015216:00:00", std::nullopt},
                      SecondsCase{"2562047788015215:00:00", INT64_C(9223372036854774000)}));

constexpr const char* kWatch = "https://www.youtube.com/watch?v=ID";

// The label is copied as given and the seconds are passed separately, so a range label can be
// paired with the second at which it starts.
std::string link(const std::string& label, int seconds) {
  return "[" + label + "](" + kWatch + "&t=" + std::to_string(seconds) + "s)";
}

// Each entry of a list becomes its own link and the outer brackets go. Whatever spacing stood
// around the commas, the links are joined by ", ", and two bracketed timestamps that touch get the
// same separator.
TEST(YouTubeTimestampLinker, LinksSingleTimestampsAndLists) {
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("At [1:23] and [1:02:03].", "ID", false),
            "At " + link("1:23", 83) + " and " + link("1:02:03", 3723) + ".");
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:10, 0:20]", "ID", false),
            link("0:10", 10) + ", " + link("0:20", 20));
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:10,0:20 ,\t1:00]", "ID", true),
            link("0:10", 10) + ", " + link("0:20", 20) + ", " + link("1:00", 60));
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:10][0:20]", "ID", false),
            link("0:10", 10) + ", " + link("0:20", 20));
}

// The last argument decides whether the label keeps the whole range or just its start. The target
// second is the start either way, so 1:00 - 2:00 links to second 60.
TEST(YouTubeTimestampLinker, RangesLinkToTheirStart) {
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[1:00 - 2:00]", "ID", true), link("1:00 - 2:00", 60));
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[1:00 - 2:00]", "ID", false), link("1:00", 60));
  // With labels kept, a following range with spaces around "-" is not taken for an adjacent link.
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:05][1:00 - 2:00]", "ID", true),
            link("0:05", 5) + link("1:00 - 2:00", 60));
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:05] [1:00-2:00]", "ID", true),
            link("0:05", 5) + ", " + link("1:00-2:00", 60));
}

// One bad entry leaves the whole list alone: 0:99 has too many seconds, so 0:10 beside it is not
// linked either.
TEST(YouTubeTimestampLinker, LeavesWhatIsNotATimestampAlone) {
  for (const char* text : {"[9:99]", "[0:10, 0:99]", "[123:45]", "[1:5]", "no brackets 1:05", ""}) {
    EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps(text, "ID", false), text);
  }
  // Without a video id there is nothing to link to, so the text must come back unchanged.
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:10] and [0:10, 0:20]", "", false),
            "[0:10] and [0:10, 0:20]");
}

// In UTF-8 the emoji takes four bytes, so the first bracket is at unit 3 but at byte 5. The é
// before the second bracket is one unit and two bytes, which shifts the two counts apart again.
TEST(YouTubeTimestampLinker, ReplacesAtTheRightPlaceAfterWideCharacters) {
  // Offsets are UTF-16 units; an emoji takes two of them.
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("\U0001F600 [0:01] \u00E9 [0:02]", "ID", false),
            "\U0001F600 " + link("0:01", 1) + " \u00E9 " + link("0:02", 2));
}

// In a regex replacement "$1" would stand for a captured group and a backslash could be an escape,
// so the id must not be expanded as part of a pattern.
TEST(YouTubeTimestampLinker, VideoIdIsInsertedAsGiven) {
  EXPECT_EQ(YouTubeTimestampLinker::linkifyTimestamps("[0:01]", "a$1\\b", false),
            "[0:01](https://www.youtube.com/watch?v=a$1\\b&t=1s)");
}

// Range labels shrink to their start, and white space between two links, line breaks included,
// becomes ", ". Links already separated that way stay the same, so normalizing twice changes
// nothing more.
TEST(YouTubeTimestampLinker, NormalizesEarlierLinkForms) {
  EXPECT_EQ(YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(
                "[1:00 - 2:00](https://www.youtube.com/watch?v=ID&t=60s)"),
            "[1:00](https://www.youtube.com/watch?v=ID&t=60s)");
  EXPECT_EQ(
      YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(link("0:01", 1) + "  \n" + link("0:02", 2)),
      link("0:01", 1) + ", " + link("0:02", 2));
  const std::string separated = link("0:01", 1) + ", " + link("0:02", 2);
  EXPECT_EQ(YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(separated), separated);
  // Links to other sites are not touched.
  const std::string other = "[1:00 - 2:00](https://example.com/?v=ID&t=60s)";
  EXPECT_EQ(YouTubeTimestampLinker::normalizeLinkifiedTimestampLinks(other), other);
}

// These brackets carry no link. Ranges collapse with or without spaces around the dash, and a
// single timestamp is left as it is.
TEST(YouTubeTimestampLinker, CollapsesPlainRanges) {
  EXPECT_EQ(YouTubeTimestampLinker::normalizePlainTimestampRanges("[12:05 - 14:30]"), "[12:05]");
  EXPECT_EQ(YouTubeTimestampLinker::normalizePlainTimestampRanges("a [1:00:00-1:02:00] b [0:01]"),
            "a [1:00:00] b [0:01]");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
