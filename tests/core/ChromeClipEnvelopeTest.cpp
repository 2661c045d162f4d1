/*
 * Checks how a clip file becomes an envelope: load applies its size and nesting bounds, validates
 * the root, the address and the content in that order, derives the canonical address and the id
 * from the address, and falls back to the given clock for the time. The fixture writes clips into
 * a temporary folder and holds the clock at kNow, so fallback times can be compared exactly. The
 * envelope's metadata dictionary is then compared with what the clip held. The last tests need no
 * files and pin the date functions in both directions and the file name built from a time and a
 * stable id.
 */
#include "core/clips/ChromeClipEnvelope.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/ManualExecutor.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whole seconds, because the same moment is also compared in a text form that has no fraction.
constexpr auto kNow = sys_days{std::chrono::year(2025) / 6 / 1} + 8h + 30min + 15s;

class ChromeClipEnvelopeTest : public ::testing::Test {
 protected:
  // Binary mode keeps line ends from being translated, which the tests on exact size and unchanged
  // bytes rely on. The stream is a temporary, so the file is closed before the path is returned. A
  // repeated name overwrites the earlier file.
  fs::path write(const std::string& text, const std::string& name = "clip.json") {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  ChromeClipEnvelope load(const json& clip) { return ChromeClipEnvelope::load(write(clip.dump()), clock_); }

  // Checks domain, code and full text. An exception of another type is not caught here and fails
  // the test through gtest. FAIL returns from this helper alone, so the calls after it in a test
  // still run.
  void expectError(const std::string& text, std::int64_t code, const std::string& description) {
    try {
      ChromeClipEnvelope::load(write(text), clock_);
      FAIL() << "expected error " << code << " for " << text;
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "ChromeClipEnvelope");
      EXPECT_EQ(error.code, code);
      EXPECT_EQ(std::string(error.what()), description);
    }
  }

  // A valid clip with a tracking parameter to drop and a title to trim. Keys in extra replace
  // defaults of the same name, so a test can swap the url and keep the rest.
  static json clip(json extra = json::object()) {
    json value = {
        {"url", "https://example.com/a?utm_source=x"}, {"title", "  A page \n"}, {"content", "Hello world"}};
    value.update(extra);
    return value;
  }

  // executor_ has to be declared before clock_, which is built on it.
  testing_support::TempDir folder_;
  platform::ManualExecutor executor_;
  platform::ManualClock clock_{executor_, kNow};
};

TEST_F(ChromeClipEnvelopeTest, LoadsAClipAndDerivesItsIdentity) {
  const fs::path path = write(clip({{"timestamp", "2024-05-01T14:34:56+02:00"},
                                    {"favicon", "https://example.com/f.ico"},
                                    {"canonical_url", "https://stale.example/"},
                                    {"stable_id", "url:stale"}})
                                  .dump());
  const ChromeClipEnvelope envelope = ChromeClipEnvelope::load(path, clock_);
  EXPECT_EQ(envelope.originalURLString, "https://example.com/a?utm_source=x");
  EXPECT_EQ(envelope.canonicalURL.absoluteString(), "https://example.com/a");
  // Recomputed from "url"; the writer's stored values are not read.
  EXPECT_EQ(envelope.stableId, "url:" + platform::sha256Hex("https://example.com/a"));
  EXPECT_EQ(envelope.title, "A page");
  EXPECT_EQ(envelope.content, "Hello world");
  // 14:34:56 at +02:00 is 12:34:56 UTC. The offset is worked in on reading, so the dictionary
  // below writes the time with a Z.
  EXPECT_EQ(envelope.timestamp, sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s);
  EXPECT_EQ(envelope.favicon, "https://example.com/f.ico");
  EXPECT_EQ(envelope.browser, std::nullopt);
  EXPECT_EQ(envelope.rawMetadata, json::object());
  EXPECT_FALSE(envelope.isStarred);
  EXPECT_EQ(envelope.fileURL, path);
  EXPECT_EQ(envelope.displayName(), "A page");
  EXPECT_EQ(envelope.wordCount(), 2);

  const json metadata = envelope.metadataDictionary();
  // Compared as a whole, so values the clip lacks must leave their keys out: browser, starred and
  // source_metadata do not appear as null, false or empty. The content is not part of the
  // dictionary either.
  EXPECT_EQ(metadata, (json{{"url", "https://example.com/a?utm_source=x"},
                            {"canonical_url", "https://example.com/a"},
                            {"stable_id", envelope.stableId},
                            {"title", "A page"},
                            {"timestamp", "2024-05-01T12:34:56Z"},
                            {"favicon", "https://example.com/f.ico"}}));
}

TEST_F(ChromeClipEnvelopeTest, SamePageWithDifferentTrackingLoadsWithTheSameId) {
  const auto first = ChromeClipEnvelope::load(write(clip().dump(), "1.json"), clock_);
  const auto second = ChromeClipEnvelope::load(
      write(clip({{"url", "https://EXAMPLE.com/a?fbclid=1#x"}}).dump(), "2.json"), clock_);
  EXPECT_EQ(first.stableId, second.stableId);
  EXPECT_NE(first.originalURLString, second.originalURLString);
}

TEST_F(ChromeClipEnvelopeTest, RefusesFilesThatAreNoClips) {
  expectError("[1, 2]", 1, "Clip file root must be a dictionary");
  expectError("\"text\"", 1, "Clip file root must be a dictionary");
  // A url of the wrong type counts as missing, code 2. A string that cannot be canonicalized, even
  // an empty one, gets code 3 and is repeated in the message.
  expectError(json{{"url", 5}, {"content", "x"}}.dump(), 2, "Clip is missing url");
  expectError(json{{"content", "x"}}.dump(), 2, "Clip is missing url");
  expectError(json{{"url", "http://[::1"}, {"content", "x"}}.dump(), 3,
              "Unable to canonicalize url: http://[::1");
  expectError(json{{"url", ""}, {"content", "x"}}.dump(), 3, "Unable to canonicalize url: ");
  // Empty, wrongly typed and absent content share one code and text, so a caller cannot tell them
  // apart.
  expectError(json{{"url", "https://e.com/"}, {"content", ""}}.dump(), 4, "Clip content is empty");
  expectError(json{{"url", "https://e.com/"}, {"content", 3}}.dump(), 4, "Clip content is empty");
  expectError(json{{"url", "https://e.com/"}}.dump(), 4, "Clip content is empty");
  // The address is checked before the content.
  expectError(json{{"url", 1}}.dump(), 2, "Clip is missing url");
}

// Metadata a million levels deep would overflow the stack when the envelope copies it; 256 levels
// are read, one more is refused before anything is built.
TEST_F(ChromeClipEnvelopeTest, RefusesNestingDeeperThanTheBound) {
  // The root object is a level of its own, hence levels - 1 brackets: nested(256) is one object
  // around 255 arrays.
  const auto nested = [](int levels) {
    return "{\"url\": \"https://e.com/\", \"content\": \"x\", \"metadata\": " + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_NO_THROW(ChromeClipEnvelope::load(write(nested(256)), clock_));
  expectError(nested(257), 5, "Clip file nests too deeply");
  // A million levels take about 2 MB of text, well under the size bound, so the depth check alone
  // has to stop this file.
  expectError(nested(1'000'000), 5, "Clip file nests too deeply");
}

// A clip file of exactly the bound is a clip; one byte more, or a sparse file of a gigabyte, is
// refused as too large, its bytes past the bound never read.
TEST_F(ChromeClipEnvelopeTest, RefusesAFilePastTheBoundUnread) {
  const std::string head = R"({"url": "https://e.com/", "content": "x", "metadata": {"m": ")";
  const std::string tail = R"("}})";
  // The filler takes what head and tail leave over, so the whole file, not just the string inside
  // it, has exactly the permitted size.
  const std::string atBound =
      head + std::string(ChromeClipEnvelope::kMaximumFileBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atBound.size(), ChromeClipEnvelope::kMaximumFileBytes);
  EXPECT_EQ(ChromeClipEnvelope::load(write(atBound), clock_).content, "x");

  std::string pastBound = atBound;
  // The extra byte goes into the filler string. The text stays valid JSON, and size is the one
  // reason left to refuse it.
  pastBound.insert(head.size(), "a");
  expectError(pastBound, ChromeClipEnvelope::kTooLargeCode, "Clip file is larger than 8 MiB");

  // The stream gets a block of its own so that it is flushed and closed before the file is
  // resized.
  const fs::path sparse = folder_ / "sparse.json";
  { std::ofstream(sparse, std::ios::binary) << head; }
  // Growing the file fills it with zero bytes after an unfinished JSON text. Parsing it would end
  // in a parse error, which isTooLarge does not accept, so the check below shows that size was
  // judged first.
  fs::resize_file(sparse, std::uintmax_t{1} << 30);
  try {
    ChromeClipEnvelope::load(sparse, clock_);
    FAIL() << "a gigabyte clip file was read";
  } catch (const std::exception& error) {
    EXPECT_TRUE(ChromeClipEnvelope::isTooLarge(error)) << error.what();
  }
  // Domain and code both have to match: another code in the right domain is not enough, nor is the
  // right code in a foreign domain.
  EXPECT_FALSE(ChromeClipEnvelope::isTooLarge(PlatformError("ChromeClipEnvelope", 5, "deep")));
  EXPECT_FALSE(
      ChromeClipEnvelope::isTooLarge(PlatformError("Other", ChromeClipEnvelope::kTooLargeCode, "x")));
}

// Set aside beside itself under a name no reader lists, never over another file.
TEST_F(ChromeClipEnvelopeTest, ATooLargeFileIsSetAsideUnderANameOfItsOwn) {
  const fs::path first = write("1", "2025-01-01T00-00-00Z-a.json");
  std::string failure;
  // The suffix goes after .json, so the new name no longer has that ending.
  EXPECT_EQ(ChromeClipEnvelope::setTooLargeFileAside(first, failure),
            folder_ / "2025-01-01T00-00-00Z-a.json.too-large");
  // The original name is free again because the first file was moved away. Its set-aside name is
  // now taken, so the second file gets -2 instead of replacing the first.
  const fs::path second = write("2", "2025-01-01T00-00-00Z-a.json");
  EXPECT_EQ(ChromeClipEnvelope::setTooLargeFileAside(second, failure),
            folder_ / "2025-01-01T00-00-00Z-a.json.too-large-2");
  std::ifstream kept(folder_ / "2025-01-01T00-00-00Z-a.json.too-large");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "1");
  EXPECT_FALSE(fs::exists(first));
  // A file that is gone yields no new name, and the system's own message comes back through
  // failure.
  EXPECT_EQ(ChromeClipEnvelope::setTooLargeFileAside(folder_ / "gone.json", failure), std::nullopt);
  EXPECT_EQ(failure, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ChromeClipEnvelopeTest, ReadAndParseFailuresComeAsTheyAre) {
  // These errors are not turned into PlatformError, so a caller has to handle std::system_error
  // and json::parse_error as well. An empty file is a parse error, not a wrong root.
  EXPECT_THROW(ChromeClipEnvelope::load(folder_ / "missing.json", clock_), std::system_error);
  EXPECT_THROW(ChromeClipEnvelope::load(write("{\"url\": "), clock_), json::parse_error);
  EXPECT_THROW(ChromeClipEnvelope::load(write(""), clock_), json::parse_error);
}

TEST_F(ChromeClipEnvelopeTest, LoadingLeavesTheFileAsItWas) {
  // Indented on purpose for the comparison: a load that wrote the clip back in compact form would
  // change the bytes. The write time is compared too, since rewriting equal bytes would not show
  // in the text.
  const std::string text = clip({{"metadata", {{"starred", true}}}}).dump(2);
  const fs::path path = write(text);
  const auto before = fs::last_write_time(path);
  ChromeClipEnvelope::load(path, clock_);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ(fs::last_write_time(path), before);

  // A refused file has to stay in place as well.
  const fs::path invalid = write("[]", "bad.json");
  EXPECT_THROW(ChromeClipEnvelope::load(invalid, clock_), PlatformError);
  EXPECT_TRUE(fs::exists(invalid));
}

TEST_F(ChromeClipEnvelopeTest, ContentIsNotTrimmedAndTitleMayBeMissing) {
  // One space is enough to count as content, whereas an empty string is refused with code 4. It
  // still holds no words.
  const auto envelope = load({{"url", "https://Example.com/p"}, {"content", " "}});
  EXPECT_EQ(envelope.content, " ");
  EXPECT_EQ(envelope.title, "");
  // Without a title the host names the clip, in lower case although the address has Example.com.
  EXPECT_EQ(envelope.displayName(), "example.com");
  EXPECT_EQ(envelope.wordCount(), 0);
  // The title key is written even when empty, unlike browser or starred.
  EXPECT_EQ(envelope.metadataDictionary()["title"], "");

  // Without a title or a host, the address itself names the clip.
  EXPECT_EQ(load({{"url", "mailto:a@b.example"}, {"content", "x"}, {"title", " "}}).displayName(),
            "mailto:a@b.example");
}

TEST_F(ChromeClipEnvelopeTest, TimestampsOtherThanInternetDateTimeFallBackToNow) {
  // Near misses of the accepted form: a fraction, a space for the T, no offset, a day that does
  // not exist, hour 24, an offset without its colon, a number and an empty string. None of them
  // refuses the clip; the clock's time takes their place.
  for (const json& timestamp :
       {json("2024-05-01T12:34:56.123Z"), json("2024-05-01 12:34:56Z"), json("2024-05-01T12:34:56"),
        json("2024-02-30T00:00:00Z"), json("2024-05-01T24:00:00Z"), json("2024-05-01T12:34:56+0200"),
        json(1714566896), json("")}) {
    const auto envelope = load(clip({{"timestamp", timestamp}}));
    EXPECT_EQ(envelope.timestamp, kNow) << timestamp;
    EXPECT_EQ(envelope.metadataDictionary()["timestamp"], "2025-06-01T08:30:15Z");
  }
  EXPECT_EQ(load(clip()).timestamp, kNow);
  // 23:30 at -01:30 is 01:00 UTC on the next day, so the conversion carries over into the new
  // year.
  EXPECT_EQ(load(clip({{"timestamp", "2024-12-31T23:30:00-01:30"}})).metadataDictionary()["timestamp"],
            "2025-01-01T01:00:00Z");
}

TEST_F(ChromeClipEnvelopeTest, StarAndBrowserComeFromTheirOwnPlaces) {
  // A starred value at the top level wins over the one in metadata even when it is false. A clip
  // without a star leaves the key out of the dictionary.
  const auto topFalse = load(clip({{"starred", false}, {"metadata", {{"starred", true}}}}));
  EXPECT_FALSE(topFalse.isStarred);
  EXPECT_FALSE(topFalse.metadataDictionary().contains("starred"));

  const auto fromMetadata = load(clip({{"metadata", {{"starred", true}}}}));
  EXPECT_TRUE(fromMetadata.isStarred);
  EXPECT_EQ(fromMetadata.metadataDictionary()["starred"], true);
  // The text "true" is not a boolean and does not count as a star.
  EXPECT_FALSE(load(clip({{"starred", "true"}})).isStarred);

  const auto browsers = load(clip({{"browser", "Top"},
                                   {"browserVersion", "1"},
                                   {"metadata", {{"browser", "Inner"}, {"browserVersion", 2}}}}));
  // With both places filled, browser comes from metadata, while browserVersion is the top-level
  // string and not the number 2 inside metadata.
  EXPECT_EQ(browsers.browser, "Inner");
  EXPECT_EQ(browsers.browserVersion, "1");
  EXPECT_EQ(browsers.metadataDictionary()["browser"], "Inner");
}

TEST_F(ChromeClipEnvelopeTest, VideoClipsAreMarkedWithoutBrowserMetadata) {
  for (const char* url : {"https://youtu.be/abc", "https://www.youtube.com/watch?v=abc&utm_source=x",
                          "https://www.youtube.com/shorts/abc", "https://www.youtube.com/embed/abc"}) {
    // The address alone is enough to find the id: in the path of a short link, in the v parameter,
    // or after shorts and embed.
    const json metadata = load(clip({{"url", url}})).metadataDictionary();
    EXPECT_EQ(metadata["youTubeVideoId"], "abc") << url;
    EXPECT_EQ(metadata["isYouTubeVideo"], true) << url;
    EXPECT_FALSE(metadata.contains("source_metadata")) << url;
  }
  const json page = load(clip()).metadataDictionary();
  // An ordinary page has neither key, so a reader has to test for the key and not expect false.
  EXPECT_FALSE(page.contains("youTubeVideoId"));
  EXPECT_FALSE(page.contains("isYouTubeVideo"));
}

TEST_F(ChromeClipEnvelopeTest, BrowserMetadataIsCopiedAndKeptWhole) {
  const json raw = {{"videoId", "fromMeta"},
                    {"transcriptLanguage", "en"},
                    {"transcriptSource", 3},  // wrong type: not copied
                    {"youtubeContentSource", "transcript"},
                    {"transcriptSegments", json::array({{{"start", 1.5}, {"text", "hi"}}})},
                    {"transcriptMissing", false},
                    {"other", {{"nested", true}}}};
  const json metadata =
      load(clip({{"url", "https://youtu.be/fromUrl"}, {"metadata", raw}})).metadataDictionary();
  // The id in metadata wins over the one in the address, which would have given fromUrl.
  EXPECT_EQ(metadata["youTubeVideoId"], "fromMeta");
  EXPECT_EQ(metadata["transcriptLanguage"], "en");
  EXPECT_FALSE(metadata.contains("transcriptSource"));
  EXPECT_EQ(metadata["youtubeContentSource"], "transcript");
  EXPECT_EQ(metadata["transcriptSegments"], raw["transcriptSegments"]);
  // Here false is copied as a value, unlike a starred of false, which leaves its key out.
  EXPECT_EQ(metadata["transcriptMissing"], false);
  // The object is kept whole, including the transcriptSource that was not copied and the key named
  // other, so nothing skipped above is lost.
  EXPECT_EQ(metadata["source_metadata"], raw);

  // The flag marks a video even if neither the address nor metadata supplies an id.
  const json flagOnly = load(clip({{"metadata", {{"isYouTubeVideo", true}}}})).metadataDictionary();
  EXPECT_EQ(flagOnly["isYouTubeVideo"], true);
  EXPECT_FALSE(flagOnly.contains("youTubeVideoId"));
  // Metadata that is not an object does not refuse the clip; it is just not passed on.
  EXPECT_FALSE(load(clip({{"metadata", "not an object"}})).metadataDictionary().contains("source_metadata"));
}

TEST_F(ChromeClipEnvelopeTest, CountsWordsBetweenAnyWhiteSpaceOrLineBreak) {
  const auto count = [&](const std::string& content) {
    return load(clip({{"content", content}})).wordCount();
  };
  // The no-break space and the line separator lie outside ASCII, so a bytewise check for white
  // space would find one word here.
  EXPECT_EQ(count("a\u00A0b\u2028c"), 3);
  EXPECT_EQ(count("  \n"), 0);
  // The carriage return and line feed stand side by side, and the text begins and ends with a
  // space. The empty stretches there must not be counted, which leaves eight words.
  EXPECT_EQ(count(" one\ttwo\r\nthree\u0085four\u2029five\u3000six\vseven\fend "), 8);
  EXPECT_EQ(count("zero\u200Bwidth"), 1);  // a zero-width space separates nothing
}

TEST(ChromeClipEnvelopeDates, WritesUtcWithWholeSeconds) {
  // The 999 ms are cut off, not rounded up to :57.
  EXPECT_EQ(formatInternetDateTime(sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s + 999ms),
            "2024-05-01T12:34:56Z");
  // Times before 1970 are negative. Cutting half a second before the epoch towards zero would give
  // 1970-01-01T00:00:00Z, so the cut has to go to the earlier second.
  EXPECT_EQ(formatInternetDateTime(sys_days{std::chrono::year(1969) / 12 / 31} + 23h + 59min + 59s + 500ms),
            "1969-12-31T23:59:59Z");
  EXPECT_EQ(parseInternetDateTime("1969-12-31T23:59:59Z"), sys_days{std::chrono::year(1970) / 1 / 1} - 1s);
  EXPECT_EQ(parseInternetDateTime("2024-02-29T00:00:00Z"), sys_days{std::chrono::year(2024) / 2 / 29});
  // 2023 has no 29 February. The day is checked against the calendar and not carried over to 1
  // March.
  EXPECT_EQ(parseInternetDateTime("2023-02-29T00:00:00Z"), std::nullopt);
  // The system clock's range ends in 1677 and 2262; a time beyond is no time of it.
  EXPECT_EQ(parseInternetDateTime("2262-04-11T23:47:16Z"),
            sys_days{std::chrono::year(2262) / 4 / 11} + 23h + 47min + 16s);
  // With 64-bit nanoseconds the limits fall inside a second: the last moment is about 23:47:16.85,
  // so :16 fits and :17 does not, and the first is about 00:12:43.15, so :43 is already too early.
  // Unchecked, such times would overflow the count.
  for (const char* text : {"1012-05-01T14:34:56+02:00", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                           "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseInternetDateTime(text), std::nullopt) << text;
  }
  EXPECT_EQ(parseInternetDateTimeWithFractionalSeconds("4048-01-01T00:00:00.000Z"), std::nullopt);
}

TEST(ChromeClipEnvelopeDates, FractionalFormWritesUtcWithMillisecondsCutTowardsThePast) {
  const auto day = sys_days{std::chrono::year(2024) / 5 / 1};
  // The fraction has three digits even when it is zero, and 7 ms is padded to .007. At the epoch,
  // minus 500 µs goes down to minus 1 ms, which is written as .999 of the second before.
  const std::pair<std::chrono::system_clock::time_point, std::string> cases[] = {
      {day + 12h + 34min + 56s, "2024-05-01T12:34:56.000Z"},
      {day + 12h + 34min + 56s + 250ms, "2024-05-01T12:34:56.250Z"},
      {day + 12h + 34min + 56s + 999999us, "2024-05-01T12:34:56.999Z"},
      {day + 7ms, "2024-05-01T00:00:00.007Z"},
      // Before 1970 the cut still goes to the earlier millisecond.
      {sys_days{std::chrono::year(1970) / 1 / 1} - 500us, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(formatInternetDateTimeWithFractionalSeconds(time), text);
    // Written and read back, the time is the same to the millisecond.
    EXPECT_EQ(parseInternetDateTimeWithFractionalSeconds(text),
              std::chrono::floor<std::chrono::milliseconds>(time))
        << text;
  }
}

TEST(ChromeClipEnvelopeDates, FractionalFormRequiresAFractionAndReadsItToMilliseconds) {
  const auto at = sys_days{std::chrono::year(2024) / 5 / 1} + 12h + 34min + 56s;
  // Missing digits count as zeros on the right, so .2 is 200 ms and not 2 ms, and digits after the
  // third are cut: .2509999 reads as 250 ms. With an offset, 11:04:56.5 at -01:30 is 12:34:56.5
  // UTC.
  const std::pair<std::string, std::optional<std::chrono::system_clock::time_point>> cases[] = {
      {"2024-05-01T12:34:56.250Z", at + 250ms},
      {"2024-05-01T12:34:56.25Z", at + 250ms},
      {"2024-05-01T12:34:56.2Z", at + 200ms},
      {"2024-05-01T12:34:56.2509999Z", at + 250ms},
      {"2024-05-01T14:34:56.250+02:00", at + 250ms},
      {"2024-05-01T11:04:56.5-01:30", at + 500ms},
      {"2024-05-01T12:34:56Z", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56,250Z", std::nullopt},
      {"2024-05-01T12:34:56.250", std::nullopt},
      {"2024-05-01T12:34:56.2a0Z", std::nullopt},
      {"2024-05-01T12:34:56.250+0200", std::nullopt},
      {"2024-02-30T12:34:56.250Z", std::nullopt},
      {"2024-05-01 12:34:56.250Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseInternetDateTimeWithFractionalSeconds(text), expected) << text;
  }
  // The whole-second form is unchanged: it still refuses a fraction.
  EXPECT_EQ(parseInternetDateTime("2024-05-01T12:34:56.250Z"), std::nullopt);
  // The two forms do not overlap, so code that may meet either one has to try both functions.
  EXPECT_EQ(parseInternetDateTime("2024-05-01T12:34:56Z"), at);
}

TEST(ClipFileName, IsTheTimeAndTheLastPieceOfTheStableId) {
  const std::string time = "2025-03-04T09:15:27Z";
  // 64 digits is the length of a SHA-256 hash in hex, the form load puts after "url:" in a stable
  // id.
  const std::string hex(64, 'a');
  EXPECT_EQ(clipFileName(time, "url:" + hex), time + "-" + hex + ".json");
  // 20 characters of time, a dash, 64 digits and the 5 of .json.
  EXPECT_EQ(clipFileName(time, "url:" + hex)->size(), 90u);
  // Empty pieces at the end are passed over, so the last non-empty one, b, is used.
  EXPECT_EQ(clipFileName(time, "a:b::"), time + "-b.json");
  EXPECT_EQ(clipFileName(time, "plain"), time + "-plain.json");
  // Without any non-empty piece the id is taken whole.
  EXPECT_EQ(clipFileName(time, ":::"), time + "-:::.json");
  // The result has to be a single file name. An empty id, a piece of one or two dots, a slash that
  // would lead into another folder and a zero byte that would end a C string early all give no
  // name. The length 7 keeps the zero byte in the string; without it the literal would stop at
  // url:a.
  for (const std::string& id :
       std::vector<std::string>{"", "url:..", "url:.", "url:a/b", std::string("url:a\0b", 7)}) {
    EXPECT_FALSE(clipFileName(time, id).has_value()) << id;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
