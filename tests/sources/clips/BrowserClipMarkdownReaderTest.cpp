// The reading side of the browser clip Markdown file: what opens a frontmatter block, how its lines
// become keys and decoded values, the rules a reader applies to each field, the YouTube facts merged
// back into metadata, the file text read from disk, and files the writer made read back unchanged.
#include "sources/clips/BrowserClipMarkdownReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/CanonicalURL.h"
#include "database/Statement.h"
#include "sources/clips/BrowserClipMarkdown.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono;
using Json = nlohmann::json;
using Rules = BrowserClipReadingRules;
using Strings = std::vector<std::string>;

// Canonicalizes to itself, as the first test checks, so the same text can stand in both the url
// and the canonical_url line. It is also the page that is no video in the YouTube tests.
const std::string kURL = "https://example.com/a";

// The result is dereferenced unchecked, so pass only addresses that canonicalize. Computing the id
// keeps the tests independent of how ids are formed.
std::string stableIdOf(const std::string& url) { return CanonicalURL::canonicalize(url)->stableId; }

// The instant is UTC, since sys_days counts from midnight UTC. It also stands as text in
// usableLines and in the expected strings, so a change here must be made there too.
system_clock::time_point clipTime() {
  return sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + milliseconds(789);
}

// A readable file: the given frontmatter lines, then the body.
std::string clipFile(const Strings& lines, const std::string& body = "\nBody text\n") {
  std::string text = "---\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "---\n" + body;
}

// The lines of a usable clip; with a key, its line is replaced (or, for a key it lacks, the
// replacement added), or left out when the replacement is empty.
Strings usableLines(const std::string& key = "", const std::string& replacement = "") {
  // These lines have to agree with each other: the stable id is computed from the same address as
  // url, because a file with the id of another page is refused. The escaped slashes copy the
  // writer's style, so decoding them is exercised by each test that starts from here.
  const Strings lines = {"schema_version: 1",
                         "source: \"chrome\"",
                         "stable_id: \"" + stableIdOf(kURL) + "\"",
                         "url: \"https:\\/\\/example.com\\/a\"",
                         "canonical_url: \"https:\\/\\/example.com\\/a\"",
                         "timestamp: \"2024-05-01T12:34:56.789Z\"",
                         "original_title: \"Hello\""};
  Strings out;
  bool found = false;
  for (const std::string& line : lines) {
    // The colon makes the whole key match, so a key that merely begins with the same letters is
    // left alone.
    if (!key.empty() && line.starts_with(key + ":")) {
      found = true;
      // found is already set at this point, so an empty replacement drops the line and the step
      // after the loop does not add anything either.
      if (!replacement.empty()) out.push_back(replacement);
    } else {
      out.push_back(line);
    }
  }
  // The replacement is taken as it is and may carry a different key: usableLines("original_title",
  // "title: \"Other\"") puts a title line where the original_title line was.
  if (!key.empty() && !found && !replacement.empty()) out.push_back(replacement);
  return out;
}

// Works on its own copy of the lines, so calls can be nested to drop a second key, as the case
// with no address at all does.
Strings without(Strings lines, const std::string& key) {
  std::erase_if(lines, [&](const std::string& line) { return line.starts_with(key + ":"); });
  return lines;
}

// "de" is the output language handed in as fallback. The files written here use "en" or "fr", so a
// clip that reports "de" shows that its own summary_lang was not used.
std::optional<BrowserClipMarkdownClip> read(const std::string& text) {
  return readBrowserClipMarkdown(text, "de");
}

// Uses EXPECT because ASSERT can only return from a void function. On a failed parse the caller
// gets an empty block and goes on, so its own comparisons may fail as well.
BrowserClipFrontmatter frontmatterOf(const std::string& text) {
  const auto file = parseMarkdownWithFrontmatter(text);
  EXPECT_TRUE(file.has_value()) << text;
  return file ? file->frontmatter : BrowserClipFrontmatter{};
}

TEST(BrowserClipMarkdownReader, TheWriterGivesTheExactFileAndItReadsBack) {
  BrowserClipMarkdownFields fields;
  fields.stableId = stableIdOf(kURL);
  fields.url = kURL;
  fields.canonicalURL = kURL;
  fields.timestamp = clipTime();
  fields.originalTitle = "Hello";
  fields.aiTitle = "AI";
  fields.summaryLang = "en";
  fields.summary = "Sum";
  fields.tags = {"news", "tech"};
  // The leading newline becomes the blank line after the closing delimiter. The reader trims both
  // ends, which is why the body comes back as "Body".
  fields.content = "\nBody\n";
  const std::string text = browserClipMarkdown(fields);
  // Comparing the whole text pins the key order, the bare number after schema_version, the escaped
  // slashes and the tag list without spaces. A change to any of these in the writer shows up here.
  EXPECT_EQ(text,
            "---\nschema_version: 1\nsource: \"chrome\"\nstable_id: \"" + fields.stableId +
                "\"\nurl: \"https:\\/\\/example.com\\/a\"\ncanonical_url: \"https:\\/\\/example.com\\/a\"\n"
                "timestamp: \"2024-05-01T12:34:56.789Z\"\noriginal_title: \"Hello\"\nai_title: \"AI\"\n"
                "summary_lang: \"en\"\nsummary: \"Sum\"\ntags: [\"news\",\"tech\"]\n---\n\nBody\n");

  const auto clip = read(text);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->canonical.canonicalURL.absoluteString(), kURL);
  EXPECT_EQ(clip->canonical.stableId, fields.stableId);
  EXPECT_EQ(clip->canonical.originalURL.absoluteString(), kURL);
  EXPECT_EQ(clip->originalTitle, "Hello");
  // The display title comes from the original title even though the file has an ai_title; the AI
  // title is kept apart in its own field.
  EXPECT_EQ(clip->title, "Hello");
  EXPECT_EQ(clip->timestamp, clipTime());
  EXPECT_EQ(clip->timestampText, "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(clip->body, "Body");
  EXPECT_EQ(clip->wordCount, 1);
  EXPECT_EQ(clip->aiTitle, "AI");
  EXPECT_EQ(clip->summary, "Sum");
  EXPECT_EQ(clip->summaryLang, "en");
  EXPECT_EQ(clip->tags, (Strings{"news", "tech"}));
}

TEST(BrowserClipMarkdownReader, WrittenValuesOfEveryKindReadBackUnchanged) {
  BrowserClipMarkdownFields fields;
  fields.url = "https://example.com/a?q=1&b=two#part";
  // The id and the canonical address are both derived from the url, so the reader's identity check
  // passes whatever canonicalizing does with the query and the fragment.
  const auto canonical = CanonicalURL::canonicalize(fields.url);
  fields.stableId = canonical->stableId;
  fields.canonicalURL = canonical->canonicalURL.absoluteString();
  fields.timestamp = clipTime();
  // Each part could break a careless reader: quotes and the backslash need escaping, the colons
  // must not split the line again, and the last characters are not ASCII.
  fields.originalTitle = "Quotes \"x\", back\\slash: colons: and Zürich ✓";
  fields.summaryLang = "fr";
  // The block is read line by line, so the newline has to be written as an escape; a raw one would
  // cut the value in two.
  fields.summary = "Line one\nline two";
  // A JSON list keeps the comma inside "c, d" and the empty tag. Splitting plain text at commas
  // would turn "c, d" into two tags.
  fields.tags = {"a/b", "c, d", ""};
  fields.content = "  first line\n\n# not a heading to the reader\n---\nlast  \n";
  // The page itself is on example.com, so the isYouTubeVideo line expected below can only stem
  // from this metadata.
  fields.metadata = Json{{"url", "https://www.youtube.com/watch?v=abc123"},
                         {"transcriptLanguage", "en"},
                         {"transcriptMissing", false},
                         {"transcriptSegments", Json::array({Json{{"start", 1.5}, {"text", "hi/there"}}})}};

  const std::string text = browserClipMarkdown(fields);
  const auto file = parseMarkdownWithFrontmatter(text);
  ASSERT_TRUE(file.has_value());
  // Parsing first and reading from the parsed file gives the test access to the raw frontmatter,
  // where the YouTube values are checked.
  const auto clip = readBrowserClipMarkdown(*file, "en");
  ASSERT_TRUE(clip.has_value()) << text;
  EXPECT_EQ(clip->originalTitle, fields.originalTitle);
  EXPECT_EQ(clip->summary, "Line one\nline two");
  EXPECT_EQ(clip->summaryLang, "fr");
  EXPECT_EQ(clip->tags, fields.tags);
  // The body keeps its inner lines, the delimiter-like one included.
  EXPECT_EQ(clip->body, "first line\n\n# not a heading to the reader\n---\nlast");
  // Words are runs between whitespace, so "#" and "---" count too: two in the first line, eight in
  // the heading-like line, then "---" and "last" would make twelve, but "# not a heading to the
  // reader" has only seven besides the "#"... giving eleven in all.
  EXPECT_EQ(clip->wordCount, 11);
  EXPECT_EQ(file->frontmatter.at("isYouTubeVideo"), Json(true));
  EXPECT_EQ(file->frontmatter.at("transcriptSegments"),
            Json::array({Json{{"start", 1.5}, {"text", "hi/there"}}}));
  // A false flag is written and read back as a boolean; it is not left out as if it were unset.
  EXPECT_EQ(file->frontmatter.at("transcriptMissing"), Json(false));
}

TEST(BrowserClipMarkdownReader, OnlyAFirstDelimiterLineAndALaterOneMakeAFile) {
  struct Case {
    const char* label;
    std::string text;
    bool parses;
  };
  // The opening delimiter must be the very first line, with exactly three hyphens once trailing
  // whitespace is gone. The block needs at least one line between the delimiters: "---\n---\nbody"
  // is not a file with empty frontmatter but no file at all.
  const std::vector<Case> cases = {
      {"plain", "---\na: 1\n---\nbody", true},
      {"spaces after the hyphens", "---   \na: 1\n---\nbody", true},
      {"a carriage return after the hyphens", "---\r\na: 1\r\n---\r\nbody", true},
      {"a first empty line", "\n---\na: 1\n---\nbody", false},
      {"a Markdown heading", "# H\n---\na: 1\n---\nbody", false},
      {"an empty block", "---\n---\nbody", false},
      {"no closing line", "---\na: 1\nbody", false},
      {"nothing", "", false},
      {"four hyphens", "----\na: 1\n---\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseMarkdownWithFrontmatter(c.text).has_value(), c.parses) << c.label;

  // A closing delimiter that ends the text without a newline still closes the block; the body is
  // then empty, not missing.
  const auto lastLine = parseMarkdownWithFrontmatter("---\na: 1\n---");
  ASSERT_TRUE(lastLine.has_value());
  EXPECT_EQ(lastLine->body, "");
  const auto withBody = parseMarkdownWithFrontmatter("---\na: 1\n  ---  \n\nfirst\r\nsecond\n");
  ASSERT_TRUE(withBody.has_value());
  // The body starts right after the closing line's newline and is neither trimmed nor given other
  // line endings at this stage. Trimming happens later, when the clip is read.
  EXPECT_EQ(withBody->body, "\nfirst\r\nsecond\n");
}

TEST(BrowserClipMarkdownReader, BlockLinesBecomeKeysWithDecodedValues) {
  // Lines are split at the first colon only, so "time: 12:30:00" keeps its later colons. The
  // comment line contains a colon too and must still not become a key.
  const BrowserClipFrontmatter frontmatter = frontmatterOf(clipFile({
      "# a comment: not a key",
      "",
      "title:",
      ":: leading colons",
      "quoted: \"a\\/b \\u00e9\"",
      "url: https://example.com/a?x=1",
      "time: 12:30:00",
      "  spaced\t :  \t value  ",
      "number: 1.5",
      "flag: false",
      "nothing: null",
      "list: [\"a\",1]",
      "map: {\"k\": \"v\"}",
      "twice: \"first\"",
      "twice: \"second\"",
      "broken: \"unclosed",
  }));
  // The whole map is compared, so the lines that must vanish are checked as well: the comment, the
  // blank line, "title:" without a value and the line with an empty key. A repeated key takes its
  // last value, and a value that is not valid JSON, like "broken", stays as raw text with its
  // quote.
  const BrowserClipFrontmatter expected = {
      {"quoted", Json("a/b é")},      {"url", Json("https://example.com/a?x=1")},
      {"time", Json("12:30:00")},     {"spaced", Json("value")},
      {"number", Json(1.5)},          {"flag", Json(false)},
      {"nothing", Json(nullptr)},     {"list", Json::array({"a", 1})},
      {"map", Json{{"k", "v"}}},      {"twice", Json("second")},
      {"broken", Json("\"unclosed")},
  };
  EXPECT_EQ(frontmatter, expected);
}

TEST(BrowserClipMarkdownReader, TheScalarDecoderTakesJsonFragmentsOrNothing) {
  struct Case {
    std::string text;
    std::optional<Json> expected;
  };
  // Blank text decodes to an empty string, while nullopt means that the text is not one complete
  // JSON value: "1 2" has something left over and 1e400 does not fit a double. The block parser
  // then keeps the raw text, which is how unquoted addresses survive.
  const std::vector<Case> cases = {
      {"\"https:\\/\\/example.com\"", Json("https://example.com")},
      {" 1 ", Json(1)},
      {"-2.5e1", Json(-25.0)},
      {"true", Json(true)},
      {"null", Json(nullptr)},
      {"[]", Json::array()},
      {"", Json("")},
      {" \t\n", Json("")},
      {"https://example.com", std::nullopt},
      {"news, tech", std::nullopt},
      {"1 2", std::nullopt},
      {"'single'", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeFrontmatterScalar(c.text), c.expected) << c.text;
}

TEST(BrowserClipMarkdownReader, AnUnquotedUrlReadsAsTheQuotedOne) {
  const auto quoted = read(clipFile(usableLines()));
  // The bare address is not JSON and is kept as raw text, which equals what the quoted form
  // decodes to once its slashes are unescaped.
  const auto unquoted = read(clipFile(usableLines("url", "url: https://example.com/a")));
  ASSERT_TRUE(quoted.has_value());
  ASSERT_TRUE(unquoted.has_value());
  EXPECT_EQ(unquoted->canonical.stableId, quoted->canonical.stableId);
  EXPECT_EQ(unquoted->canonical.originalURL.absoluteString(), kURL);
}

TEST(BrowserClipMarkdownReader, OnlySchemaVersionOneIsReadable) {
  struct Case {
    std::string line;
    std::int64_t version;
  };
  // Numbers are cut toward zero, so 1.9 gives 1 and -0.5 gives 0. Text may have outer spaces and
  // one sign but otherwise only digits, so "1.0" in quotes fails where the bare 1.0 passes. Other
  // kinds of value, and a number too large for 64 signed bits, give 0.
  const std::vector<Case> cases = {
      {"schema_version: 1", 1},
      {"schema_version: \"1\"", 1},
      {"schema_version: 1.9", 1},
      {"schema_version: 1.0", 1},
      {"schema_version: \" +1 \"", 1},
      {"schema_version: 2", 2},
      {"schema_version: -0.5", 0},
      {"schema_version: true", 0},
      {"schema_version: \"1.0\"", 0},
      {"schema_version: \"+-1\"", 0},
      {"schema_version: one", 0},
      {"schema_version: [1]", 0},
      {"schema_version: 18446744073709551615", 0},
  };
  for (const Case& c : cases) {
    const std::string text = clipFile(usableLines("schema_version", c.line));
    EXPECT_EQ(Rules::schemaVersion(frontmatterOf(text)), c.version) << c.line;
    // Ties the two results together: a file is readable exactly when its version comes out as 1,
    // so 0 works as the answer for a missing or unreadable version.
    EXPECT_EQ(read(text).has_value(), c.version == 1) << c.line;
  }
  const std::string missing = clipFile(usableLines("schema_version", ""));
  EXPECT_EQ(Rules::schemaVersion(frontmatterOf(missing)), 0);
  EXPECT_FALSE(read(missing).has_value());
}

TEST(BrowserClipMarkdownReader, IdentityTimeAndBodyRulesDecideWhetherAFileIsUsable) {
  struct Case {
    const char* label;
    std::string text;
    bool usable;
  };
  // A value of the wrong type counts as absent for source, url and stable_id, so those files stay
  // usable. A text value that is present but wrong is refused, even an empty url. The timestamp
  // has no such leniency: it must be there, be text and have a fraction of a second.
  const std::vector<Case> cases = {
      {"as written", clipFile(usableLines()), true},
      {"source in capitals", clipFile(usableLines("source", "source: \"CHROME\"")), true},
      {"another source", clipFile(usableLines("source", "source: \"safari\"")), false},
      {"a source that is no text", clipFile(usableLines("source", "source: 7")), true},
      {"no source", clipFile(usableLines("source", "")), true},
      {"no url: the canonical one", clipFile(usableLines("url", "")), true},
      {"a url that is no text: the canonical one", clipFile(usableLines("url", "url: 5")), true},
      {"no address at all", clipFile(without(usableLines("url", ""), "canonical_url")), false},
      {"an empty url does not fall back", clipFile(usableLines("url", "url: \"\"")), false},
      {"the stable id of another page", clipFile(usableLines("stable_id", "stable_id: \"url:0\"")), false},
      {"a stable id that is no text", clipFile(usableLines("stable_id", "stable_id: 12")), true},
      {"no stable id", clipFile(usableLines("stable_id", "")), true},
      {"whole seconds", clipFile(usableLines("timestamp", "timestamp: \"2024-05-01T12:34:56Z\"")), false},
      {"zero milliseconds", clipFile(usableLines("timestamp", "timestamp: \"2024-05-01T12:34:56.000Z\"")),
       true},
      {"an offset", clipFile(usableLines("timestamp", "timestamp: \"2024-05-01T14:34:56.5+02:00\"")), true},
      {"unquoted", clipFile(usableLines("timestamp", "timestamp: 2024-05-01T12:34:56.789Z")), true},
      {"no timestamp", clipFile(usableLines("timestamp", "")), false},
      {"a timestamp that is no text", clipFile(usableLines("timestamp", "timestamp: 1714566896")), false},
      {"an empty body", clipFile(usableLines(), "\n \n\t\n"), false},
      {"no body at all", clipFile(usableLines(), ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text).has_value(), c.usable) << c.label;

  // 14:34:56.5 at +02:00 is 12:34:56.500 UTC. The instant is converted, but timestampText keeps
  // the file's own spelling, offset included.
  const auto offset = read(clipFile(usableLines("timestamp", "timestamp: \"2024-05-01T14:34:56.5+02:00\"")));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->timestamp,
            sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56) + milliseconds(500));
  EXPECT_EQ(offset->timestampText, "2024-05-01T14:34:56.5+02:00");
}

TEST(BrowserClipMarkdownReader, TheTitleFallsBackToTheHostThenTheAddress) {
  struct Case {
    const char* label;
    Strings lines;
    std::string originalTitle;
    std::string title;
  };
  // A file address has no host, so the title has to fall through to the address itself.
  const std::string fileURL = "file:///clips/a";
  // Presence decides between the two title keys, not content: an empty original_title still blocks
  // title, and the host is used next. Titles are trimmed, as "  Hello " shows.
  const std::vector<Case> cases = {
      {"original title", usableLines("original_title", "original_title: \"  Hello \""), "Hello", "Hello"},
      {"title instead", usableLines("original_title", "title: \"Other\""), "Other", "Other"},
      {"an empty original title wins over title",
       [] {
         // usableLines changes one key per call, so the second title line is added by hand.
         Strings lines = usableLines("original_title", "original_title: \"\"");
         lines.push_back("title: \"Other\"");
         return lines;
       }(),
       "", "example.com"},
      {"a title line with nothing after the colon", usableLines("original_title", "title:"), "",
       "example.com"},
      {"no host",
       {"schema_version: 1", "url: \"" + fileURL + "\"", "timestamp: \"2024-05-01T12:34:56.789Z\""},
       "",
       fileURL},
  };
  for (const Case& c : cases) {
    const auto clip = read(clipFile(c.lines));
    ASSERT_TRUE(clip.has_value()) << c.label;
    EXPECT_EQ(clip->originalTitle, c.originalTitle) << c.label;
    EXPECT_EQ(clip->title, c.title) << c.label;
  }
}

TEST(BrowserClipMarkdownReader, ModelOutputIsReadOnlyFromTexts) {
  const auto none = read(clipFile(usableLines()));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->aiTitle, "");
  EXPECT_EQ(none->summary, "");
  EXPECT_EQ(none->summaryLang, "de");  // the current output language
  EXPECT_EQ(none->tags, Strings{});

  Strings lines = usableLines();
  // A null summary reads as empty text, not as the word "null", and a blank summary_lang counts as
  // not given, so the fallback language applies.
  lines.insert(lines.end(), {"ai_title: \"  AI title \"", "summary: null", "summary_lang: \"  \""});
  const auto nullSummary = read(clipFile(lines));
  ASSERT_TRUE(nullSummary.has_value());
  EXPECT_EQ(nullSummary->aiTitle, "AI title");
  EXPECT_EQ(nullSummary->summary, "");
  EXPECT_EQ(nullSummary->summaryLang, "de");

  struct Case {
    std::string line;
    Strings tags;
  };
  // From a list only the strings are kept; nested lists are not flattened, so "c" is lost. Text is
  // split at commas and each part trimmed: an empty part in the middle stays, but empty ones at
  // the end go, so "news,tech," gives two tags and ",," none.
  const std::vector<Case> cases = {
      {"tags: [\"news\",\"tech\"]", {"news", "tech"}},
      {"tags: [\"a\",1,\"b\",null,[\"c\"]]", {"a", "b"}},
      {"tags: \"news, , tech\"", {"news", "", "tech"}},
      {"tags: news,tech,", {"news", "tech"}},
      {"tags: \",,\"", {}},
      {"tags: 5", {}},
      {"tags: {\"a\": \"b\"}", {}},
      {"tags:", {}},
  };
  for (const Case& c : cases) {
    Strings withTags = usableLines();
    withTags.push_back(c.line);
    const auto clip = read(clipFile(withTags));
    ASSERT_TRUE(clip.has_value()) << c.line;
    EXPECT_EQ(clip->tags, c.tags) << c.line;
  }
}

TEST(BrowserClipMarkdownReader, YouTubeFactsMergeIntoTheMetadataOfAVideo) {
  const std::string video = "https://www.youtube.com/watch?v=canon1";
  struct Case {
    const char* label;
    BrowserClipFrontmatter frontmatter;
    std::string canonicalURL;
    Json expected;
  };
  // Holds values from before the merge: url must survive it, and transcriptLanguage shows whether
  // a blank fact wrongly replaces an older one.
  const Json before{{"url", "kept"}, {"transcriptLanguage", "old"}};
  // The canonical address decides whether anything is merged. The id is the first non-blank text
  // of youTubeVideoId and videoId, else the one in the address. Blank texts and values of the
  // wrong type are skipped, so "yes" is not a flag, but accepted text is copied untrimmed, as " v1
  // " shows. The segments are taken even as plain text.
  const std::vector<Case> cases = {
      {"another page", {{"youTubeVideoId", Json("abc")}}, kURL, before},
      {"not an address", {{"youTubeVideoId", Json("abc")}}, "not a url", before},
      {"a blank id, then videoId",
       {{"youTubeVideoId", Json("  ")}, {"videoId", Json("xyz")}},
       video,
       {{"url", "kept"}, {"transcriptLanguage", "old"}, {"isYouTubeVideo", true}, {"youTubeVideoId", "xyz"}}},
      {"neither: the address's id",
       {{"videoId", Json(42)}},
       video,
       {{"url", "kept"},
        {"transcriptLanguage", "old"},
        {"isYouTubeVideo", true},
        {"youTubeVideoId", "canon1"}}},
      {"every fact",
       {{"youTubeVideoId", Json(" v1 ")},
        {"youtubeContentSource", Json("transcript")},
        {"transcriptLanguage", Json("  ")},
        {"transcriptSource", Json(" asr ")},
        {"transcriptFailureReason", Json(3)},
        {"transcriptMissing", Json("yes")},
        {"transcriptSegments", Json("raw text")}},
       video,
       {{"url", "kept"},
        {"transcriptLanguage", "old"},
        {"isYouTubeVideo", true},
        {"youTubeVideoId", " v1 "},
        {"youtubeContentSource", "transcript"},
        {"transcriptSource", " asr "},
        {"transcriptSegments", "raw text"}}},
      {"a flag",
       {{"transcriptMissing", Json(true)}},
       video,
       {{"url", "kept"},
        {"transcriptLanguage", "old"},
        {"isYouTubeVideo", true},
        {"youTubeVideoId", "canon1"},
        {"transcriptMissing", true}}},
  };
  for (const Case& c : cases) {
    // The merge changes its argument in place, so each case needs a fresh copy.
    Json metadata = before;
    mergeYouTubeFrontmatter(metadata, c.frontmatter, c.canonicalURL);
    EXPECT_EQ(metadata, c.expected) << c.label;
  }
  // A default Json is null; the merge must turn it into an object even when the frontmatter adds
  // nothing.
  Json none;
  mergeYouTubeFrontmatter(none, {}, video);
  EXPECT_EQ(none, (Json{{"isYouTubeVideo", true}, {"youTubeVideoId", "canon1"}}));
}

TEST(BrowserClipMarkdownReader, YouTubeLinesWrittenForAVideoMergeBack) {
  // No video is nullopt, not an empty list. For a video, the flag and the id are written even if
  // the metadata holds only an address, as the next check shows.
  EXPECT_EQ(youTubeFrontmatterLines(Json{{"url", kURL}}), std::nullopt);
  EXPECT_EQ(youTubeFrontmatterLines(Json{{"url", "https://youtu.be/abc123"}}),
            (Strings{"isYouTubeVideo: true", "youTubeVideoId: \"abc123\""}));

  BrowserClipMarkdownFields fields;
  fields.url = "https://www.youtube.com/watch?v=abc123";
  const auto canonical = CanonicalURL::canonicalize(fields.url);
  fields.stableId = canonical->stableId;
  fields.canonicalURL = canonical->canonicalURL.absoluteString();
  fields.timestamp = clipTime();
  fields.content = "Transcript";
  // There is no url in this metadata, yet its transcript facts are still expected in the file.
  fields.metadata = Json{{"youTubeVideoId", "abc123"},
                         {"transcriptSource", "captions"},
                         {"transcriptMissing", false},
                         {"transcriptSegments", Json::array({1, 2})}};
  const auto file = parseMarkdownWithFrontmatter(browserClipMarkdown(fields));
  ASSERT_TRUE(file.has_value());
  // Starts empty, so each value compared below must come from the merge and not from the metadata
  // that was written.
  Json metadata = Json::object();
  mergeYouTubeFrontmatter(metadata, file->frontmatter, fields.canonicalURL);
  EXPECT_EQ(metadata, (Json{{"isYouTubeVideo", true},
                            {"youTubeVideoId", "abc123"},
                            {"transcriptSource", "captions"},
                            {"transcriptMissing", false},
                            {"transcriptSegments", Json::array({1, 2})}}));
}

TEST(BrowserClipMarkdownReader, AStoredDateIsWrittenToItsOwnMillisecond) {
  // The REAL seconds of these fractions lie just below them.
  for (const int milliseconds : {1, 7, 123, 789, 999}) {
    BrowserClipMarkdownFields fields;
    fields.stableId = stableIdOf(kURL);
    fields.url = kURL;
    fields.canonicalURL = kURL;
    // The whole seconds are 2024-05-01T12:34:56Z. The writer cuts fractions, so this conversion
    // has to land on the full millisecond; otherwise .123 could be written as .122.
    fields.timestamp = dateFromSecondsSince1970(1714566896.0 + milliseconds / 1000.0);
    fields.content = "Body";
    const auto clip = read(browserClipMarkdown(fields));
    ASSERT_TRUE(clip.has_value());
    std::string fraction = std::to_string(milliseconds);
    // Pads to three digits, so 7 becomes "007". The values have at most three digits, which keeps
    // the unsigned subtraction from wrapping.
    fraction.insert(0, 3 - fraction.size(), '0');
    EXPECT_EQ(clip->timestampText, "2024-05-01T12:34:56." + fraction + "Z");
  }
  // A real fraction of a millisecond is cut, not rounded.
  BrowserClipMarkdownFields fields;
  fields.stableId = stableIdOf(kURL);
  fields.url = kURL;
  fields.canonicalURL = kURL;
  // This is 789.999 milliseconds into the second; rounding would write .790.
  fields.timestamp = clipTime() + microseconds(999);
  fields.content = "Body";
  EXPECT_NE(browserClipMarkdown(fields).find("timestamp: \"2024-05-01T12:34:56.789Z\""), std::string::npos);
}

TEST(BrowserClipMarkdownReader, OnlyRegularUtf8FilesAreRead) {
  testing_support::TempDir dir;
  const std::filesystem::path good = dir.path() / "good.md";
  // The Cyrillic letters take two bytes each in UTF-8, so this shows that valid multi-byte text
  // comes back unchanged.
  testing_support::writeTextFile(good, "---\nа: б\n---\n");
  EXPECT_EQ(readBrowserClipMarkdownFileText(good), "---\nа: б\n---\n");

  const std::filesystem::path latin1 = dir.path() / "latin1.md";
  // The byte E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the newline
  // after it breaks. The whole file is refused, not just the bad character.
  testing_support::writeTextFile(latin1, "---\ntitle: caf\xe9\n---\n");
  EXPECT_EQ(readBrowserClipMarkdownFileText(latin1), std::nullopt);

  const std::filesystem::path link = dir.path() / "link.md";
  // The link points to the file that was just read successfully, so the refusal is due to the link
  // itself and not to its target.
  std::filesystem::create_symlink(good, link);
  EXPECT_EQ(readBrowserClipMarkdownFileText(link), std::nullopt);

  const std::filesystem::path folder = dir.path() / "folder.md";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(readBrowserClipMarkdownFileText(folder), std::nullopt);

  const std::filesystem::path pipe = dir.path() / "pipe.md";
  // A plain blocking open of a pipe for reading waits until something opens it for writing.
  // Nothing does here, so a reader that opened it that way would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(readBrowserClipMarkdownFileText(pipe), std::nullopt);

  EXPECT_EQ(readBrowserClipMarkdownFileText(dir.path() / "missing.md"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
