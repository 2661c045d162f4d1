// Which model output survives when a duplicate item row is merged into the kept row: the AI title
// (longer trimmed text, then the later one) and each language's summary row (longer trimmed
// summary, then higher confidence, then later update). Lengths count user-perceived characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Snapshot = ItemStore::ItemSummarySnapshot;

// A blank text drops out before lengths are compared, so a blank primary stamped 100.0 loses to an
// undated " Other\n", and two blanks give no title at all. Whichever text wins is returned in its
// trimmed form.
TEST(PreferredAIStringTest, ChoosesTheLongerTrimmedTextThenTheLaterOne) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    // A missing time ranks below any stated one and must not be read as zero: an undated "abc"
    // loses to "xyz" stamped -5.0, which a default of 0.0 would turn round.
    std::optional<double> primaryTS;
    std::optional<std::string> secondary;
    std::optional<double> secondaryTS;
    std::optional<std::string> expected;
  };
  // Where lengths differ, the shorter text often carries the later time, so a rule that looked at
  // time first would fail: "abc" at 10.0 against "abcd" at 5.0 must give "abcd". The accent and
  // emoji rows do the same for counting by code point: the emoji text has six code points but two
  // characters, and so loses to "abc".
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"primary blank, secondary absent", " \n\t", 5.0, std::nullopt, std::nullopt, std::nullopt},
      {"both blank", "  ", 1.0, "\n", 2.0, std::nullopt},
      {"primary trimmed when alone", " Title ", std::nullopt, std::nullopt, std::nullopt, "Title"},
      {"secondary when primary is blank", "  ", 100.0, " Other\n", std::nullopt, "Other"},
      {"longer wins over newer", "abc", 10.0, "abcd", 5.0, "abcd"},
      {"longer primary wins over newer secondary", "abcde", 1.0, "xyz", 99.0, "abcde"},
      {"equal length, secondary later", "abc", 5.0, "xyz", 10.0, "xyz"},
      {"equal length, same time keeps primary", "abc", 10.0, "xyz", 10.0, "abc"},
      {"equal length, primary time missing", "abc", std::nullopt, "xyz", 0.0, "xyz"},
      {"equal length, negative secondary time beats missing", "abc", std::nullopt, "xyz", -5.0, "xyz"},
      {"equal length, both times missing", "abc", std::nullopt, "xyz", std::nullopt, "abc"},
      {"equal length, secondary time missing", "abc", 1.0, "xyz", std::nullopt, "abc"},
      {"surrounding blanks do not count", "  ab  ", std::nullopt, "abc", std::nullopt, "abc"},
      // "é" written as e + combining acute is one character: both texts are four characters long.
      {"combining accent counts once", "caff", 1.0, "cafe\u0301", 0.0, "caff"},
      {"combining accent counts once, secondary later", "cafe\u0301", 1.0, "caff", 2.0, "caff"},
      // Unicode white space and line breaks are trimmed too: no-break space, line separator, next
      // line, ideographic space, CR LF.
      {"Unicode blanks around a lone title", "\u00A0Title\u2028", std::nullopt, std::nullopt, std::nullopt,
       "Title"},
      {"Unicode blanks do not count as characters", "\u3000ab\u0085\r\n", 1.0, "abc", 0.0, "abc"},
      {"kept title wins without its Unicode blanks", "\u2029abc\u00A0", 10.0, "xyz", 5.0, "abc"},
      // A family emoji joined by zero-width joiners is one character.
      {"emoji sequence is one character", "a\U0001F468\u200D\U0001F469\u200D\U0001F467", 1.0, "abc", 0.0,
       "abc"},
  };
  for (const Case& c : cases) {
    // The row's name goes into the failure message, and a mismatch does not stop the loop, so one
    // run reports all failing rows.
    EXPECT_EQ(KnowledgeStore::preferredAIString(c.primary, c.primaryTS, c.secondary, c.secondaryTS),
              c.expected)
        << c.name;
  }
}

// Fixes the language and the inputs hash, so that two snapshots built here can differ in nothing
// but the three values that are ranked.
Snapshot snapshot(std::string summary, std::optional<double> confidence, double updatedAt) {
  return Snapshot{"en", "hash", std::move(summary), confidence, updatedAt};
}

// A later rule counts when the earlier ones tie: "abcd" with confidence 0.1 and time 1 replaces
// "abc" with 0.9 and time 100.
TEST(PreferredSummaryCandidateTest, LongerThenMoreConfidentThenNewer) {
  struct Case {
    const char* name;
    Snapshot existing;
    Snapshot candidate;
    // False also covers a complete tie, in which case the existing row stays.
    bool replaces;
  };
  // A missing confidence ranks below a stated one, so 0.1 at time 1 beats none at time 99. Two
  // missing ones count as equal and leave the choice to the update time. In the rows with trailing
  // blanks, confidence and time are equal too, so an untrimmed length would be the one thing that
  // could make the candidate win.
  const std::vector<Case> cases = {
      {"longer candidate", snapshot("abc", 0.9, 100), snapshot("abcd", 0.1, 1), true},
      {"shorter candidate", snapshot("abcd", 0.1, 1), snapshot("abc", 0.9, 100), false},
      {"trailing blank lines do not make it longer", snapshot("abc", 0.5, 10), snapshot("abd\n\n  ", 0.5, 10),
       false},
      {"trailing Unicode line breaks do not make it longer", snapshot("abc", 0.5, 10),
       snapshot("abd\u2028\u2029\u0085\r\n\u00A0", 0.5, 10), false},
      {"leading blanks of the existing do not count", snapshot("  \nab", std::nullopt, 0),
       snapshot("abc", std::nullopt, 0), true},
      {"equal length, existing confident, candidate none", snapshot("abc", 0.9, 1),
       snapshot("xyz", std::nullopt, 99), false},
      {"equal length, existing none, candidate 0.1", snapshot("abc", std::nullopt, 99),
       snapshot("xyz", 0.1, 1), true},
      {"equal length, higher confidence", snapshot("abc", 0.4, 99), snapshot("xyz", 0.5, 1), true},
      {"equal length, lower confidence", snapshot("abc", 0.5, 1), snapshot("xyz", 0.4, 99), false},
      {"equal confidences, candidate a second later", snapshot("abc", 0.5, 100), snapshot("xyz", 0.5, 101),
       true},
      {"equal confidences, same second", snapshot("abc", 0.5, 100), snapshot("xyz", 0.5, 100), false},
      {"both confidences missing, candidate later", snapshot("abc", std::nullopt, 1),
       snapshot("xyz", std::nullopt, 2), true},
      {"equal confidences, candidate older", snapshot("abc", 0.5, 100), snapshot("xyz", 0.5, 99), false},
      {"combining accent counts once", snapshot("caff", std::nullopt, 0),
       snapshot("cafe\u0301", std::nullopt, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KnowledgeStore::isPreferredSummaryCandidate(c.existing, c.candidate), c.replaces) << c.name;
  }
}

// Text, confidence and time all tie here, so a true result could come from nothing but the
// language or the hash.
TEST(PreferredSummaryCandidateTest, LanguageAndInputsHashTakeNoPart) {
  const Snapshot existing{"en", "h1", "same", 0.5, 10};
  const Snapshot candidate{"de", "h2", "same", 0.5, 10};
  EXPECT_FALSE(KnowledgeStore::isPreferredSummaryCandidate(existing, candidate));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
