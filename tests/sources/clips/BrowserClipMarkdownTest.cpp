// The Markdown form of a browser clip as its writer makes it: the frontmatter lines in their order,
// every value as one-line JSON text with "/" escaped, the optional lines only when they say
// something, and the YouTube facts read from the metadata or its "source_metadata".
#include "sources/clips/BrowserClipMarkdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/CanonicalURL.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// The odd milliseconds are deliberate: 12:34:56.789 must come out as "2024-05-01T12:34:56.789Z",
// so a writer that cut the time to whole seconds would fail the comparison of the full text.
system_clock::time_point clipTime() {
  return sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + milliseconds(789);
}

// The baseline the other tests change field by field. Its content has line breaks on both sides so
// that trimming shows, and everything optional stays at its default. The stable id is computed
// rather than spelled out, and the result of canonicalize is dereferenced unchecked because this
// address is known to parse.
BrowserClipMarkdownFields plainClip() {
  BrowserClipMarkdownFields fields;
  fields.stableId = CanonicalURL::canonicalize("https://example.com/a")->stableId;
  fields.url = "https://example.com/a";
  fields.canonicalURL = "https://example.com/a";
  fields.timestamp = clipTime();
  fields.content = "\n\nHello\n";
  return fields;
}

// Compares the whole text, so the order of the lines, the blank line after the closing delimiter
// and the single final line break are all fixed here. An empty original title and an empty tag
// list are still written, as "" and [], unlike the optional lines of the next test.
TEST(BrowserClipMarkdown, APlainClipIsItsFrontmatterThenItsTrimmedText) {
  const BrowserClipMarkdownFields fields = plainClip();
  EXPECT_EQ(browserClipMarkdown(fields),
            "---\nschema_version: 1\nsource: \"chrome\"\nstable_id: \"" + fields.stableId +
                "\"\nurl: \"https:\\/\\/example.com\\/a\"\ncanonical_url: \"https:\\/\\/example.com\\/a\"\n"
                "timestamp: \"2024-05-01T12:34:56.789Z\"\noriginal_title: \"\"\ntags: []\n---\n\nHello\n");
}

TEST(BrowserClipMarkdown, OptionalLinesAppearOnlyWhenTheySaySomething) {
  struct Case {
    const char* label;
    std::string aiTitle;
    std::string summaryLang;
    std::string summary;
    std::vector<std::string> tags;
    std::string content;
    std::string expectedMiddle;  // from the line after original_title to the closing delimiter
    std::string expectedBody;    // what follows the closing delimiter
  };
  // What decides about a line is its own value, except for the language: "de" appears because a
  // summary follows it, while "fr" with an empty summary is dropped. A body of only white space
  // leaves the blank line and the final line break, "\n\n". Trimming takes the outer spaces of "
  // one\n\ntwo  \n" but leaves the empty line inside.
  const std::vector<Case> cases = {
      {"model output",
       "A/B title",
       "en",
       "Short.",
       {"news", "tech"},
       "Body",
       "ai_title: \"A\\/B title\"\n"
       "summary_lang: \"en\"\nsummary: \"Short.\"\ntags: [\"news\",\"tech\"]\n",
       "\nBody\n"},
      {"summary without a title",
       "",
       "de",
       "Kurz.",
       {},
       "Body",
       "summary_lang: \"de\"\nsummary: \"Kurz.\"\ntags: []\n",
       "\nBody\n"},
      {"a language without a summary", "", "fr", "", {}, "Body", "tags: []\n", "\nBody\n"},
      {"no content", "", "", "", {}, " \n\t", "tags: []\n", "\n\n"},
      {"inner lines kept", "", "", "", {}, "  one\n\ntwo  \n", "tags: []\n", "\none\n\ntwo\n"},
  };
  for (const Case& testCase : cases) {
    BrowserClipMarkdownFields fields = plainClip();
    fields.aiTitle = testCase.aiTitle;
    fields.summaryLang = testCase.summaryLang;
    fields.summary = testCase.summary;
    fields.tags = testCase.tags;
    fields.content = testCase.content;
    const std::string text = browserClipMarkdown(fields);
    const std::string afterTitle = "original_title: \"\"\n";
    // The lines before this point are the same in each case and are compared in full by the test
    // above, so only the text after the empty original title is looked at. The assertion must stop
    // the test here: substr with npos plus a length would start at the wrong place.
    const std::size_t start = text.find(afterTitle);
    ASSERT_NE(start, std::string::npos) << testCase.label;
    EXPECT_EQ(text.substr(start + afterTitle.size()),
              testCase.expectedMiddle + "---\n" + testCase.expectedBody)
        << testCase.label;
  }
}

TEST(BrowserClipMarkdown, ValuesAreOneLineJsonTextWithSlashesEscaped) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"slashes", "a/b", "\"a\\/b\""},
      {"quotes, backslashes and line breaks", "say \"hi\"\\\nnext", "\"say \\\"hi\\\"\\\\\\nnext\""},
      {"beyond ASCII as it is", "Zürich — ✓", "\"Zürich — ✓\""},
      {"control characters", std::string("a\x01z"), "\"a\\u0001z\""},
      {"not UTF-8", "\xff\xfe", "\"\""},
      {"empty", "", "\"\""},
  };
  for (const Case& testCase : cases)
    EXPECT_EQ(jsonLiteral(testCase.text), testCase.expected) << testCase.label;

  EXPECT_EQ(jsonLiteral(std::vector<std::string>{}), "[]");
  EXPECT_EQ(jsonLiteral(std::vector<std::string>{"a/b", "c"}), "[\"a\\/b\",\"c\"]");
  // One element that is not UTF-8 spoils the whole list: the result is the empty text "", not []
  // and not a list with only "ok" in it.
  EXPECT_EQ(jsonLiteral(std::vector<std::string>{"ok", "\xff"}), "\"\"");

  EXPECT_EQ(jsonAnyLiteral(Json::array({Json{{"start", 1.5}, {"text", "a/b"}}})),
            "[{\"start\":1.5,\"text\":\"a\\/b\"}]");
  EXPECT_EQ(jsonAnyLiteral(Json::object()), "{}");
  // Only arrays and objects have a form here. A scalar gives no value at all, which is how a
  // caller can tell "do not write this line" from an empty structure such as {}.
  for (const Json& scalar : {Json("text"), Json(3), Json(true), Json(nullptr)}) {
    EXPECT_EQ(jsonAnyLiteral(scalar), std::nullopt) << scalar.dump();
  }
  // An array is the right kind of value, but its element is not UTF-8 and cannot be written, so
  // the answer is again no value rather than an exception.
  EXPECT_EQ(jsonAnyLiteral(Json::array({"\xff"})), std::nullopt);
}

// No value means the clip is not a video, which is different from a list with few lines. Any one
// of three things makes it a video in these cases: a YouTube address, the isYouTubeVideo mark, or
// a video id.
TEST(BrowserClipMarkdown, YouTubeLinesComeFromTheMetadataThenItsSourceMetadata) {
  // Carries nothing but the address: the id abc123 has to be taken from its v parameter. The short
  // youtu.be form further down yields the same id from its path.
  const Json videoPage{{"url", "https://www.youtube.com/watch?v=abc123"}};
  struct Case {
    const char* label;
    std::optional<Json> metadata;
    std::optional<Lines> expected;
  };
  // The keys of "every fact" are given out of order on purpose, since the order of the lines
  // belongs to the writer and not to the metadata. The language " en " keeps its spaces there:
  // blankness is tested on the value, but the value is written untrimmed. Transcript facts alone
  // do not make a page a video, as "another page" shows.
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, std::nullopt},
      {"another page", Json{{"url", "https://example.com/a"}, {"transcriptLanguage", "en"}}, std::nullopt},
      {"a video without transcript facts", videoPage,
       Lines{"isYouTubeVideo: true", "youTubeVideoId: \"abc123\""}},
      {"marked a video without an id", Json{{"isYouTubeVideo", true}}, Lines{"isYouTubeVideo: true"}},
      {"every fact, in order",
       Json{{"youTubeVideoId", "v/1"},
            {"transcriptSegments", Json::array({Json{{"text", "hi"}}})},
            {"transcriptFailureReason", "none/yet"},
            {"transcriptMissing", false},
            {"transcriptSource", "captions"},
            {"transcriptLanguage", " en "},
            {"youtubeContentSource", "transcript"}},
       Lines{"isYouTubeVideo: true", "youTubeVideoId: \"v\\/1\"", "youtubeContentSource: \"transcript\"",
             "transcriptLanguage: \" en \"", "transcriptSource: \"captions\"", "transcriptMissing: false",
             "transcriptFailureReason: \"none\\/yet\"", "transcriptSegments: [{\"text\":\"hi\"}]"}},
      // Missing or of the wrong type at the top: read below. Present but blank: nothing.
      {"facts from the source metadata",
       Json{{"url", "https://youtu.be/abc123"},
            {"transcriptMissing", "yes"},
            {"transcriptSource", "  "},
            {"source_metadata", Json{{"transcriptMissing", true},
                                     {"transcriptSource", "asr"},
                                     {"transcriptLanguage", "de"},
                                     {"transcriptSegments", Json::array({1, 2})}}}},
       Lines{"isYouTubeVideo: true", "youTubeVideoId: \"abc123\"", "transcriptLanguage: \"de\"",
             "transcriptMissing: true", "transcriptSegments: [1,2]"}},
      // A value at the top that cannot be written hides the one below.
      {"segments that are not JSON structure",
       Json{{"isYouTubeVideo", true},
            {"transcriptSegments", "text"},
            {"source_metadata", Json{{"transcriptSegments", Json::array()}}}},
       Lines{"isYouTubeVideo: true"}},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(youTubeFrontmatterLines(testCase.metadata), testCase.expected) << testCase.label;
  }
}

// The id alone marks the clip as a video, so both YouTube lines appear without an address in the
// metadata. One search for the joined text checks the neighbours on both sides; separate searches
// would not notice lines in the wrong order.
TEST(BrowserClipMarkdown, YouTubeLinesStandBetweenTheTitleAndTheModelOutput) {
  BrowserClipMarkdownFields fields = plainClip();
  fields.metadata = Json{{"youTubeVideoId", "abc123"}};
  fields.aiTitle = "Title";
  const std::string text = browserClipMarkdown(fields);
  EXPECT_NE(
      text.find(
          "original_title: \"\"\nisYouTubeVideo: true\nyouTubeVideoId: \"abc123\"\nai_title: \"Title\"\n"
          "tags: []\n---\n"),
      std::string::npos)
      << text;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
