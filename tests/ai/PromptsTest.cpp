// The prompt builders against golden texts written out from the templates, in English and German,
// and the rules the goldens alone would not show: the length and bullet-count borders, the
// candidate order, the title placeholder and the date in a given time zone.
#include "ai/Prompts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings/LanguageSettings.h"

#ifndef QUORVEL_PROMPT_FIXTURES_DIR
#error "QUORVEL_PROMPT_FIXTURES_DIR names the golden prompt texts; tests/ai/CMakeLists.txt defines it"
#endif

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Opened in binary mode, so line breaks are compared byte for byte on every platform. A missing
// file is reported here without stopping the test; the function then returns an empty string, and
// the remaining cases still run.
std::string golden(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_PROMPT_FIXTURES_DIR) / name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing golden " << path;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size check has to come first: with a longer suffix the unsigned subtraction in the next
  // expression would wrap around and compare() would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// 2024-03-01T00:30:00Z.
std::chrono::system_clock::time_point marchFirstHalfPastMidnightUTC() {
  // Half past midnight puts the instant on different calendar days east and west of UTC, which is
  // what the date test needs.
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 30min;
}

// The name is the stem of the golden file, and build leaves only the language open, so one case
// can be run in several languages with its other arguments fixed.
struct GoldenCase {
  std::string name;
  std::function<std::string(AILanguage)> build;
};

// Many names carry the arguments that set a variant apart. When an argument changes here, the name
// and the golden text have to change with it.
std::vector<GoldenCase> goldenCases() {
  using R = Prompts::Range;
  // A fixed instant, together with the fixed "UTC" below, keeps the date in the chat header the
  // same on any machine and day.
  const auto noon = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h;
  const std::string hint = "Only consider items from the Work Set.";
  // The four thematic cases sit on two kinds of border at once: the bullet target goes 499, 500,
  // 899, 900 while the transcript length goes 1500, 1501, 6000, 6001.
  std::vector<GoldenCase> cases = {
      {"microSummaryOnline", [](AILanguage l) { return Prompts::microSummaryOnline(l); }},
      {"microSummaryYouTubeThematicOnline-short-de-499",
       [](AILanguage l) { return Prompts::microSummaryYouTubeThematicOnline(l, "de", 499, 1500); }},
      {"microSummaryYouTubeThematicOnline-medium-none-500",
       [](AILanguage l) { return Prompts::microSummaryYouTubeThematicOnline(l, std::nullopt, 500, 1501); }},
      {"microSummaryYouTubeThematicOnline-medium-none-899",
       [](AILanguage l) { return Prompts::microSummaryYouTubeThematicOnline(l, std::nullopt, 899, 6000); }},
      {"microSummaryYouTubeThematicOnline-long-English-900",
       [](AILanguage l) { return Prompts::microSummaryYouTubeThematicOnline(l, "English", 900, 6001); }},
      {"microSummary", [](AILanguage l) { return Prompts::microSummary(l); }},
      {"microSummaryYouTube-none",
       [](AILanguage l) { return Prompts::microSummaryYouTube(l, std::nullopt); }},
      {"microSummaryYouTube-de", [](AILanguage l) { return Prompts::microSummaryYouTube(l, "de"); }},
      {"fullSummary", [](AILanguage l) { return Prompts::fullSummary(l); }},
      {"fullSummaryYouTube-none", [](AILanguage l) { return Prompts::fullSummaryYouTube(l, std::nullopt); }},
      {"fullSummaryYouTube-en", [](AILanguage l) { return Prompts::fullSummaryYouTube(l, "en"); }},
      {"titleFromSummaryPrompt-empty", [](AILanguage l) { return Prompts::titleFromSummaryPrompt(l, ""); }},
      {"titleFromSummaryPrompt-space", [](AILanguage l) { return Prompts::titleFromSummaryPrompt(l, " "); }},
      {"titleFromSummaryPrompt-title",
       [](AILanguage l) { return Prompts::titleFromSummaryPrompt(l, "Quarterly budget review"); }},
      {"tagsForNote-empty", [](AILanguage l) { return Prompts::tagsForNote(l, {}, {}, {}); }},
      {"tagsForNote-lists",
       [](AILanguage l) {
         // The lists hold one, two and three different tags, so a list that ends up in the wrong
         // place can be seen in the text.
         return Prompts::tagsForNote(l, {"budget"}, {"finance", "Q3 plan"}, {"cost", "forecast", "team"});
       }},
      {"tagConsolidationSystemPrompt", [](AILanguage l) { return Prompts::tagConsolidationSystemPrompt(l); }},
      {"tagConsolidationUserPrompt-none",
       [](AILanguage l) { return Prompts::tagConsolidationUserPrompt({}, l); }},
      {"tagConsolidationUserPrompt-three",
       [](AILanguage l) {
         // Given out of order on purpose: the golden text has to list A and b, with 5 items each,
         // before c with 3.
         return Prompts::tagConsolidationUserPrompt({{"c", 3}, {"b", 5}, {"A", 5}}, l);
       }},
      {"dayDaypartStarredSection-plain",
       [](AILanguage l) { return Prompts::dayDaypartStarredSection(l, false); }},
      {"dayDaypartStarredSection-citations",
       [](AILanguage l) { return Prompts::dayDaypartStarredSection(l, true); }},
      {"reduceBatchRemote",
       [](AILanguage l) {
         // The two ranges differ, so exchanging them can show in the text.
         return Prompts::reduceBatch(l, R{3, 6}, R{2, 4}, true);
       }},
      {"reduceBatchLocal",
       [](AILanguage l) {
         return Prompts::reduceBatch(l, R{3, 6}, R{2, 4}, false);
       }},
      {"reduceFinalRemote",
       [](AILanguage l) {
         return Prompts::reduceFinal(l, R{3, 6}, R{2, 4}, true);
       }},
      {"reduceFinalLocal",
       [](AILanguage l) {
         return Prompts::reduceFinal(l, R{3, 6}, R{2, 4}, false);
       }},
      {"tagAggregate-1-2",
       [](AILanguage l) {
         return Prompts::tagAggregate(l, R{1, 2});
       }},
      {"tagAggregate-3-5",
       [](AILanguage l) {
         return Prompts::tagAggregate(l, R{3, 5});
       }},
      {"tagSummary-status", [](AILanguage l) { return Prompts::tagSummary(l).status; }},
      {"tagSummary-chronology", [](AILanguage l) { return Prompts::tagSummary(l).chronology; }},
      {"tagSummary-open", [](AILanguage l) { return Prompts::tagSummary(l).open; }},
  };
  // Each value of citations adds four day-part cases and two chat headers, so these loops append
  // 12 cases to the list.
  for (bool citations : {false, true}) {
    const std::string cited = citations ? "citations" : "plain";
    for (bool starred : {false, true}) {
      const std::string star = starred ? "starred" : "unstarred";
      // The flags are captured by copy because the builders run long after these loop variables
      // are gone.
      cases.push_back({"dayDaypartSummary-" + cited + "-" + star,
                       [=](AILanguage l) { return Prompts::dayDaypartSummary(l, citations, starred); }});
      cases.push_back({"dayDaypartWindowMap-" + cited + "-" + star,
                       [=](AILanguage l) { return Prompts::dayDaypartWindowMap(l, citations, starred); }});
    }
    cases.push_back({"chatSystemHeader-" + cited + "-nohint", [=](AILanguage l) {
                       return Prompts::chatSystemHeader(l, citations, std::nullopt, noon, "UTC");
                     }});
    // The hint and the instant are copied into the closure too; a reference would dangle as soon
    // as goldenCases() returns.
    cases.push_back({"chatSystemHeader-" + cited + "-hint", [=](AILanguage l) {
                       return Prompts::chatSystemHeader(l, citations, hint, noon, "UTC");
                     }});
  }
  return cases;
}

TEST(PromptsTest, EveryBuilderMatchesItsGoldenTextInEnglishAndGerman) {
  // The returned vector lives until the loop ends, so holding its elements by reference is sound.
  for (const GoldenCase& golden_case : goldenCases()) {
    for (AILanguage language : {AILanguage::en, AILanguage::de}) {
      // Gives names such as "microSummary.en.txt". The comparison is an EXPECT, so one differing
      // text does not hide the others, and the file name is printed with each failure.
      const std::string name = golden_case.name + "." + std::string(rawValue(language)) + ".txt";
      EXPECT_EQ(golden_case.build(language), golden(name)) << name;
    }
  }
}

TEST(PromptsTest, LanguageInstructionNamesTheDisplayName) {
  // The sentence itself stays English; only the language is named in its own spelling, so
  // "Deutsch" and not "German".
  EXPECT_EQ(LanguageSettings::instruction(AILanguage::de), "Please respond in Deutsch.");
  EXPECT_EQ(LanguageSettings::instruction(AILanguage::fr), "Please respond in Français.");
}

TEST(PromptsTest, ChatHeaderWithoutCitationsOrHintEndsWithTheInstructionAndOneLineBreak) {
  const std::string header =
      Prompts::chatSystemHeader(AILanguage::en, false, std::nullopt, marchFirstHalfPastMidnightUTC(), "UTC");
  // The suffix pins the end of the header exactly: a full stop and line break, the instruction,
  // then a single line break. An empty line left where the hint or citation part would be breaks
  // the match.
  EXPECT_TRUE(endsWith(header, ".\nPlease respond in English.\n")) << header;
  EXPECT_EQ(header.find("Always cite your sources"), std::string::npos);
}

TEST(PromptsTest, CurrentDateIsTheCalendarDayOfTheGivenTimeZone) {
  const auto instant = marchFirstHalfPastMidnightUTC();
  // 00:30 UTC is 01:30 in Berlin, the same day. In Los Angeles it is 16:30 on the day before,
  // which is 29 February as 2024 is a leap year.
  EXPECT_EQ(Prompts::chatCurrentDateString(instant, "Europe/Berlin"), "2024-03-01");
  EXPECT_EQ(Prompts::chatCurrentDateString(instant, "America/Los_Angeles"), "2024-02-29");
  EXPECT_EQ(Prompts::chatCurrentDateString(instant, "UTC"), "2024-03-01");
}

TEST(PromptsTest, CandidatesGoByCountThenByTagIgnoringCase) {
  const std::string text =
      Prompts::tagConsolidationUserPrompt({{"c", 3}, {"b", 5}, {"A", 5}}, AILanguage::en);
  // b and A tie at 5 items, so the tag decides between them although b was passed first; c follows
  // with 3. An empty list still gets the heading, with "(none)" below it.
  EXPECT_TRUE(endsWith(text, "Candidates:\n- A (5 items)\n- b (5 items)\n- c (3 items)")) << text;
  EXPECT_TRUE(endsWith(Prompts::tagConsolidationUserPrompt({}, AILanguage::en), "Candidates:\n(none)"));
}

TEST(PromptsTest, CandidatesThatCollateEqualKeepTheirOrder) {
  // Equal ignoring case: the stable sort keeps the caller's order both ways round.
  EXPECT_TRUE(endsWith(Prompts::tagConsolidationUserPrompt({{"Rust", 2}, {"rust", 2}}, AILanguage::en),
                       "- Rust (2 items)\n- rust (2 items)"));
  // A byte-wise tie-break would put "Rust" first in both calls, since capital letters have lower
  // codes, and this second check would then fail.
  EXPECT_TRUE(endsWith(Prompts::tagConsolidationUserPrompt({{"rust", 2}, {"Rust", 2}}, AILanguage::en),
                       "- rust (2 items)\n- Rust (2 items)"));
}

TEST(PromptsTest, TitlePlaceholderOnlyForTheEmptyTitle) {
  EXPECT_TRUE(endsWith(Prompts::titleFromSummaryPrompt(AILanguage::en, ""), "Existing title: (none)"));
  // A title of one space is not empty and is used as it is, without trimming. That gives two
  // spaces after the colon, one from the template and one that is the title.
  EXPECT_TRUE(endsWith(Prompts::titleFromSummaryPrompt(AILanguage::en, " "), "Existing title:  "));
  // Non-breaking hyphens (U+2011) in "high‑signal" and "content‑rich".
  EXPECT_NE(Prompts::titleFromSummaryPrompt(AILanguage::en, "").find("high\u2011signal"), std::string::npos);
}

TEST(PromptsTest, TranscriptLengthAndBulletCountChangeAtTheirBorders) {
  struct Case {
    std::int64_t inputTokens;
    std::string_view length;
  };
  // The first three thousand or so tokens decide nothing by themselves; what counts is the border:
  // up to 1500 is short, 1501 to 6000 is medium, and 6001 upward is long. The bullet target stays
  // at 600 so that only the length varies.
  for (const Case& c :
       {Case{1500, "This is a short transcript."}, Case{1501, "This is a medium-length transcript."},
        Case{6000, "This is a medium-length transcript."}, Case{6001, "This is a long transcript."}}) {
    EXPECT_NE(Prompts::microSummaryYouTubeThematicOnline(AILanguage::en, std::nullopt, 600, c.inputTokens)
                  .find(c.length),
              std::string::npos)
        << c.inputTokens;
  }
  struct Bullets {
    std::int64_t targetTokens;
    std::string_view line;
  };
  // Here the input length is held at 100 instead. A target below 500 gives the smallest bullet
  // range, 500 to 899 the middle one, and 900 upward the largest.
  for (const Bullets& b : {Bullets{499, "~10–18 bullets"}, Bullets{500, "~18–32 bullets"},
                           Bullets{899, "~18–32 bullets"}, Bullets{900, "~24–40 bullets"}}) {
    EXPECT_NE(Prompts::microSummaryYouTubeThematicOnline(AILanguage::en, std::nullopt, b.targetTokens, 100)
                  .find(b.line),
              std::string::npos)
        << b.targetTokens;
  }
}

TEST(PromptsTest, StarredDigestInGermanOpensWithTheStarredTitleAndKeepsOtherTopicsInItsRules) {
  const std::string text = Prompts::dayDaypartSummary(AILanguage::de, false, true);
  const std::string structureStart = "REQUIRED STRUCTURE (start immediately; no preamble):\n\n";
  const std::size_t structure = text.find(structureStart);
  // Has to stop the test on failure, since adding to npos below would wrap around and read the
  // wrong place.
  ASSERT_NE(structure, std::string::npos);
  // 22 is the length of the expected heading with its line break, so the heading must follow the
  // structure marker directly.
  EXPECT_EQ(text.substr(structure + structureStart.size(), 22), "## Markierte Elemente\n");
  const std::size_t rules = text.find("STYLE RULES:");
  ASSERT_NE(rules, std::string::npos);
  // The text is split at the style rules: from there on the German heading for other topics has to
  // appear, while the part before must not contain it.
  EXPECT_NE(text.find("## Weitere Themen section", rules), std::string::npos);
  // The starred variant has no other-topics section in its structure.
  EXPECT_EQ(text.substr(0, rules).find("Weitere Themen"), std::string::npos);
}

TEST(PromptsTest, SectionTitlesOfEveryLanguage) {
  EXPECT_EQ(Prompts::otherTopicsSectionTitle(AILanguage::en), "Other Topics");
  EXPECT_EQ(Prompts::otherTopicsSectionTitle(AILanguage::sv), "Övriga teman");
  EXPECT_EQ(starredItemsSectionTitle(AILanguage::pl), "Oznaczone elementy");
  // Runs over the whole language list, so a language added there without section titles fails here
  // by name.
  for (AILanguage language : kAILanguages) {
    EXPECT_FALSE(starredItemsSectionTitle(language).empty()) << rawValue(language);
    EXPECT_FALSE(otherTopicsSectionTitle(language).empty()) << rawValue(language);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
