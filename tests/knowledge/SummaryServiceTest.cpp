/*
 * Checks the text and metadata helpers behind summaries by calling them as static functions on
 * literal inputs. Most tests pair an input with its exact expected output, chosen on both sides of
 * a limit. The cleaning of content is also compared with a slower reference built from regular
 * expressions, over random strings from a fixed seed. The tests share no mutable state, so they
 * can run in any order. Where one helper feeds another, as the repetition finder does the
 * truncation, the result is handed on within the same test.
 */
#include "knowledge/SummaryService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <random>
#include <string>

#include "ai/AISubprocessError.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "support/RandomPieces.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(SummaryService, NamespaceSignatureIsSortedDistinctAndHashed) {
  // Sorting and dropping the repeated "a" leaves a and b, which are joined between bars. The order
  // and repetition of the input therefore do not reach the key, as the comparison with {"a", "b"}
  // confirms.
  const auto signature = SummaryService::canonicalNamespaceSignature({"b", "a", "a"});
  EXPECT_EQ(signature.serialized, "|a|b|");
  EXPECT_EQ(signature.hash, "5860afe649adb70dbd4e82ed611eeb539fc9e786f85a2a4444847c0dd97bb359");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"a", "b"}), signature);

  // No namespaces still give a key of their own, two bars with nothing between them.
  const auto empty = SummaryService::canonicalNamespaceSignature({});
  EXPECT_EQ(empty.serialized, "||");
  EXPECT_EQ(empty.hash, "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"a"}).serialized, "|a|");
  // Stray blanks around a namespace and blank namespaces do not make another key.
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({" a"}).serialized, "|a|");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"\tb\n", "", " ", "a"}), signature);
}

// Puts one blank between the words and none at either end, so repeatedWord("the", 3) is "the the
// the" and a count of 0 gives an empty string.
std::string repeatedWord(std::string_view word, int count) {
  std::string text;
  for (int index = 0; index < count; ++index) text += (index > 0 ? " " : "") + std::string(word);
  return text;
}

TEST(SummaryService, TheHeuristicSummaryBulletsTheFirstFiveNonEmptyLinesCutTo120Characters) {
  Item item;
  // The first line loses ten of its 130 letters, with no ellipsis added. Empty and blank lines are
  // skipped without using up one of the five places, "two" loses its outer blanks and "four" its
  // carriage return. That makes "five" the fifth bullet, and "six" and "seven" are left out.
  item.content = std::string(130, 'x') + "\n\n  two  \n \nthree\nfour\r\nfive\nsix\nseven";
  EXPECT_EQ(SummaryService::heuristicItemSummary(item),
            "\u2022 " + std::string(120, 'x') + "\n\u2022 two\n\u2022 three\n\u2022 four\n\u2022 five");
  item.content = "";
  EXPECT_EQ(SummaryService::heuristicItemSummary(item), "");
}

TEST(SummaryService, TheTokenEstimateCountsPiecesBetweenWhiteSpaceAndPunctuation) {
  std::string pieces;
  // Gives 25,000 times "word w,", in which a blank or a comma ends each piece. That is 50,000
  // pieces, and at 1.3 tokens for each the estimate is 65,000.
  for (int index = 0; index < 50'000; ++index) pieces += index % 2 == 0 ? "word " : "w,";
  EXPECT_EQ(SummaryService::estimateTokenCount(pieces), 65'000);
  EXPECT_EQ(SummaryService::estimateTokenCount(""), 0);
  // Three pieces: 3.9 truncated.
  EXPECT_EQ(SummaryService::estimateTokenCount("  \u00e9t\u00e9... l'hiver\n"), 3);
}

// The preparation as regular expressions, the way it was first written (without the front matter,
// which the pieces below never start): the reference the one-pass readings must equal.
std::string regexPreparedContent(std::string_view content, bool isYouTube) {
  // Static, so each expression is compiled once and not for each of the 40,000 calls below. The
  // group keeps only the start of the range: [1:02-1:05] becomes [1:02].
  static const Regex range(
      R"(\[([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\s*-\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?\])");
  // The text in the brackets may be empty here, while the link expression needs at least one
  // character; that is why "[](empty.html)" stays as written.
  static const Regex image(R"(!\[([^\]]*)\]\([^)]*\))");
  static const Regex link(R"(\[([^\]]+)\]\([^)]*\))");
  static const Regex tag(R"(<[^>]+>)");
  static const Regex anyWhiteSpace(R"(\s+)");
  // Leaves line breaks out, so a transcript keeps its lines while tabs and space separators such
  // as U+00A0 are folded.
  static const Regex spacesAndTabs(R"([\t\p{Zs}]+)");
  std::string text(content);
  // Has to run before the links are replaced: "[1:02-1:05](a)" would lose its brackets there, and
  // the range would no longer match.
  if (isYouTube) text = range.replaceAll(text, "[$1]");
  // Images go first, because the link expression also matches inside "![alt](a.png)" and would
  // leave "!alt". Tags become a blank rather than nothing, so that the words on either side do not
  // run together.
  text = tag.replaceAll(link.replaceAll(image.replaceAll(text, "$1"), "$1"), " ");
  return trimWhitespaceAndNewlines((isYouTube ? spacesAndTabs : anyWhiteSpace).replaceAll(text, " "));
}

TEST(SummaryService, PreparedTextIsWhatTheRegularExpressionsGave) {
  // Besides brackets and blanks, the pieces hold "$1" and a backslash, which must come through as
  // plain text and not act as replacement syntax, and bytes that are not well-formed UTF-8.
  const std::string_view pieces[] = {"[",        "]",           "(",  ")",   "![",   "](",      "<",
                                     ">",        "<b>",         "a",  "b c", " ",    "\n",      "\t",
                                     "\xC2\xA0", "[1:02-1:05]", "$1", "\\",  "\xFF", "\xE2\x82"};
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string content = testing_support::randomPieces(random, pieces, 14);
    for (const bool isYouTube : {false, true}) {
      // ASSERT stops at the first difference and prints the input that caused it.
      ASSERT_EQ(SummaryService::prepareContentForSummary(content, isYouTube),
                regexPreparedContent(content, isYouTube))
          << content;
    }
  }
}

// Documents on which the expressions take minutes: quadratic in the openings without a close, such
// as a long text comparing numbers with "<" and never ">". Each is read in one pass.
TEST(SummaryService, PreparingHostileTextTakesTimeLinearInItsSize) {
  using testing_support::repeated;
  // 1,200,000 characters with 200,000 openings and no close. Nothing is markup here, so only the
  // blank at the very end is trimmed.
  const std::string comparisons = repeated("a < b ", 200000);
  EXPECT_EQ(SummaryService::prepareContentForSummary(comparisons, false),
            comparisons.substr(0, comparisons.size() - 1));
  // One opening for each place where a close can be missing: the bracketed text, the target of a
  // link and the target of an image.
  for (const std::string_view opening : {"[", "[a](", "![a]("}) {
    const std::string text = repeated(opening, 200000);
    EXPECT_EQ(SummaryService::prepareContentForSummary(text, false), text) << opening;
  }
}

TEST(SummaryService, PreparingTextDropsFrontMatterMarkupAndSpaceRuns) {
  EXPECT_EQ(SummaryService::prepareContentForSummary("[00:01 - 00:05] Hello\n[00:05 - 00:09]  World", true),
            "[00:01] Hello\n[00:05] World");
  // Without the transcript flag the same range stays whole, and the line break with its tab
  // becomes a single blank.
  EXPECT_EQ(SummaryService::prepareContentForSummary("[00:01 - 00:05] Hello\n\tWorld", false),
            "[00:01 - 00:05] Hello World");
  EXPECT_EQ(SummaryService::prepareContentForSummary(
                "---\ntitle: x\n---\nBody ![alt](a.png) [site](https://x)", false),
            "Body alt site");
  EXPECT_EQ(SummaryService::prepareContentForSummary("---\r\nk: v\n---\r\n<p>Body</p>", false), "Body");
  // Images and links leave the text between their brackets; a link without text stays as written.
  EXPECT_EQ(SummaryService::prepareContentForSummary("See [the guide](guide.html) and ![a chart](chart.png)",
                                                     false),
            "See the guide and a chart");
  EXPECT_EQ(SummaryService::prepareContentForSummary("[](empty.html) <b>bold</b> text", false),
            "[](empty.html) bold text");
  // A transcript's no-break spaces collapse like spaces.
  EXPECT_EQ(SummaryService::prepareContentForSummary("[1:02:03-1:05:00]\u00a0\u00a0Hello\n\u2003World", true),
            "[1:02:03] Hello\n World");
  // Without a closing marker nothing is taken away.
  EXPECT_EQ(SummaryService::prepareContentForSummary("--- not front matter", false), "--- not front matter");
}

TEST(SummaryService, ADegenerateRepetitionIsTenOfOneWordOfThreeLettersOrMore) {
  // Four "the", one "THE" and five "The" make exactly ten in a row: neither letter case nor a line
  // break ends the run, and the word is reported in lower case.
  const auto found = SummaryService::detectDegenerateWordRepetition(
      "\u00dcber ok. " + repeatedWord("the", 4) + " THE\n" + repeatedWord("The", 5) + " end");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->word, "the");
  // The match was found in another string, but both begin with the same words before the run, so
  // its position fits here too. The blank left in front of the cut is trimmed.
  EXPECT_EQ(
      SummaryService::truncateBeforeDegenerateRepetition("\u00dcber ok. " + repeatedWord("the", 10), *found),
      "\u00dcber ok.");
  // Nine is one short of the limit. "go" is refused even at ten, because it has fewer than three
  // letters.
  EXPECT_FALSE(SummaryService::detectDegenerateWordRepetition(repeatedWord("the", 9)));
  EXPECT_FALSE(SummaryService::detectDegenerateWordRepetition(repeatedWord("go", 9)));
  EXPECT_FALSE(SummaryService::detectDegenerateWordRepetition(repeatedWord("go", 10)));
  const auto atStart = SummaryService::detectDegenerateWordRepetition(repeatedWord("data", 10));
  ASSERT_TRUE(atStart);
  // Cutting before a run that opens the text would leave nothing, so the whole text comes back
  // with only its outer blanks removed.
  EXPECT_EQ(
      SummaryService::truncateBeforeDegenerateRepetition(" " + repeatedWord("data", 10) + " ", *atStart),
      repeatedWord("data", 10));
}

TEST(SummaryService, OnlySomeReturnCodesOfAFailedOperationAskForASplit) {
  const auto split = [](AISubprocessError error) {
    return SummaryService::shouldSplitForLocalLLM(std::make_exception_ptr(std::move(error)));
  };
  EXPECT_TRUE(split(AISubprocessError::operationFailed("decode failed rc=22")));
  EXPECT_TRUE(split(AISubprocessError::operationFailed("rc=20")));
  EXPECT_TRUE(split(AISubprocessError::operationFailed("x rc=23")));
  // The number is compared as a whole: rc=2 must not pass as the beginning of rc=22. The two
  // checks after it show that the code alone is not enough; the error must also be a failed
  // operation of AISubprocessError.
  EXPECT_FALSE(split(AISubprocessError::operationFailed("decode failed rc=2")));
  EXPECT_FALSE(split(AISubprocessError::requestTimeout("rc=22")));
  EXPECT_FALSE(SummaryService::shouldSplitForLocalLLM(std::make_exception_ptr(std::runtime_error("rc=22"))));
}

TEST(SummaryService, TheOnlineTranscriptBudgetGrowsWithTheInput) {
  using Budget = SummaryService::YouTubeMicroSummaryBudgetOnline;
  // Both limits are inclusive: 1500 still gets the smallest budget and 6000 the middle one, and
  // one more moves to the next.
  EXPECT_EQ(SummaryService::youtubeMicroSummaryBudgetOnline(1500), (Budget{600, 1600}));
  EXPECT_EQ(SummaryService::youtubeMicroSummaryBudgetOnline(1501), (Budget{900, 2200}));
  EXPECT_EQ(SummaryService::youtubeMicroSummaryBudgetOnline(6000), (Budget{900, 2200}));
  EXPECT_EQ(SummaryService::youtubeMicroSummaryBudgetOnline(6001), (Budget{1200, 3000}));
}

TEST(SummaryService, ThePlaceholderAndTheInputsHash) {
  EXPECT_TRUE(SummaryService::isMicroSummaryFailurePlaceholder(" error: UNABLE to create summary!! "));
  EXPECT_TRUE(
      SummaryService::isMicroSummaryFailurePlaceholder(std::string(SummaryService::kFailurePlaceholder)));
  // The whole text has to be the placeholder; a real summary that merely begins with the same
  // words is kept.
  EXPECT_FALSE(SummaryService::isMicroSummaryFailurePlaceholder("Unable to create summary of the week."));

  Item item;
  item.id = 42;
  item.wordCount = 120;
  item.content = "one";
  // The 900 milliseconds are dropped, since the hash takes whole seconds: 1700000000.
  item.modifiedAt = DbDate(std::chrono::milliseconds(1'700'000'000'900));
  EXPECT_EQ(SummaryService::inputsHash(item),
            "46cbdd6c2f344ef72f710c1b36eddedb639d6a0edea5edb431de4d789941e479");
  // The content is not part of the hashed string, so new text with the same id, word count and
  // time gives the same hash. A missing id counts as 0.
  item.content = "another text";
  EXPECT_EQ(SummaryService::inputsHash(item), SummaryService::sha256Hex("42:120:1700000000"));
  item.id.reset();
  EXPECT_EQ(SummaryService::inputsHash(item), SummaryService::sha256Hex("0:120:1700000000"));
}

TEST(SummaryService, VideoMetadataNeedsAVideoIdAndReadsTheTranscriptLanguage) {
  Item item;
  EXPECT_FALSE(SummaryService::youtubeMetadata(item));
  item.metadata = nlohmann::json{{"filepath", "/a"}};
  EXPECT_FALSE(SummaryService::youtubeMetadata(item));
  // The language is found inside source_metadata here, and without a stated content source the
  // transcript is assumed.
  item.metadata =
      nlohmann::json{{"youTubeVideoId", "v1"}, {"source_metadata", {{"transcriptLanguage", "de"}}}};
  auto video = SummaryService::youtubeMetadata(item);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->videoId, "v1");
  EXPECT_EQ(video->transcriptLanguage, std::optional<std::string>("de"));
  EXPECT_EQ(video->contentSource, YouTubeMetadata::ContentSource::transcript);
  // A language that is not a string is treated as absent and does not spoil the rest: the video id
  // and the stated source are still read.
  item.metadata = nlohmann::json{
      {"youTubeVideoId", "v1"}, {"transcriptLanguage", 3}, {"youtubeContentSource", "description"}};
  video = SummaryService::youtubeMetadata(item);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->transcriptLanguage, std::nullopt);
  EXPECT_EQ(video->contentSource, YouTubeMetadata::ContentSource::description);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
