/*
 * Checks what the timeline shows around its rows as plain function calls, without a queue, clock
 * or database. Inputs go in as flags, counts and optional texts, and the resulting visibility or
 * string is compared. The texts build on each other: the removal text takes the source operation's
 * text as its fallback, and the loading overlay accepts an optional operation text of the same
 * kind. Counts in the status header use the apostrophe grouping that is tested on its own further
 * down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sources/coordinator/SourceProgressUpdates.h"
#include "ui/timeline/TimelineOverlayPolicies.h"

namespace quorvel {
namespace {

using Decision = TimelineLoadingOverlayPolicy::Decision;

// The order is retrieval, a non-empty operation text, the empty state, then committed results
// without hits. After these, a hydrated timeline shows the preparing text until a first snapshot
// or rows exist, and one not yet hydrated shows it until there are rows.
TEST(TimelineLoadingOverlayPolicyTest, FirstMatchWins) {
  struct Case {
    const char* name;
    bool retrieving;
    std::optional<std::string> updateText;
    bool emptyState;
    bool committedResults;
    bool hydrated;
    bool firstSnapshot;
    bool visibleItems;
    Decision expected;
  };
  const std::string removing = "Removing item\u2026";
  const Decision preparing{true, "Preparing timeline\u2026"};
  // Values stand in the order of the fields above, which is also the argument order of the call.
  // An expected value of {} is a hidden overlay.
  const Case cases[] = {
      {"retrieval beats an operation", true, removing, false, false, true, true, true, {true, "Retrieving"}},
      {"retrieval beats the empty state",
       true,
       std::nullopt,
       true,
       true,
       true,
       true,
       false,
       {true, "Retrieving"}},
      {"an operation shows over the empty state",
       false,
       removing,
       true,
       false,
       true,
       true,
       false,
       {true, removing}},
      {"an empty text is no operation", false, std::string(), false, false, true, true, true, {}},
      {"the empty state hides it", false, std::nullopt, true, false, true, false, false, {}},
      {"committed results with no hits hide it", false, std::nullopt, false, true, true, false, false, {}},
      {"hydrated, nothing shown yet", false, std::nullopt, false, false, true, false, false, preparing},
      {"hydrated, first snapshot on screen", false, std::nullopt, false, false, true, true, false, {}},
      {"hydrated, rows before the first snapshot", false, std::nullopt, false, false, true, false, true, {}},
      {"not hydrated, even after a snapshot", false, std::nullopt, false, false, false, true, false,
       preparing},
      {"not hydrated, rows shown", false, std::nullopt, false, false, false, false, true, {}},
  };
  for (const Case& c : cases) {
    const Decision decision =
        TimelineLoadingOverlayPolicy::decision(c.retrieving, c.updateText, c.emptyState, c.committedResults,
                                               c.hydrated, c.firstSnapshot, c.visibleItems);
    EXPECT_EQ(decision.isVisible, c.expected.isVisible) << c.name;
    // The text is compared for visible decisions only; what a hidden one carries is left open.
    if (c.expected.isVisible) {
      EXPECT_EQ(decision.text, c.expected.text) << c.name;
    }
  }
}

TEST(TimelineOperationTextPolicyTest, ItemRemovalsBeatSourceOperationsAndRemovalsBeatAdditions) {
  // Kept as the fallback for the item removal checks below.
  const std::optional<std::string> adding = TimelineSourceOperationOverlayPolicy::text(false, true);
  EXPECT_EQ(adding, "Adding source\u2026");
  EXPECT_EQ(TimelineSourceOperationOverlayPolicy::text(true, true), "Removing source\u2026");
  EXPECT_EQ(TimelineSourceOperationOverlayPolicy::text(true, false), "Removing source\u2026");
  EXPECT_EQ(TimelineSourceOperationOverlayPolicy::text(false, false), std::nullopt);

  // One item gives the singular and two the plural. With a count of 0 the fallback comes back
  // unchanged, be it a text or nothing.
  EXPECT_EQ(TimelineItemRemovalOverlayPolicy::text(1, adding), "Removing item\u2026");
  EXPECT_EQ(TimelineItemRemovalOverlayPolicy::text(2, adding), "Removing items\u2026");
  EXPECT_EQ(TimelineItemRemovalOverlayPolicy::text(0, adding), adding);
  EXPECT_EQ(TimelineItemRemovalOverlayPolicy::text(0, std::nullopt), std::nullopt);
}

TEST(TimelineSourceLauncherEmptyStatePolicyTest, ShowsOnlyForAnEmptyCountedSetInTheNormalMode) {
  auto show = [](bool hydrated, bool search, std::int64_t items, std::optional<std::int64_t> nonChrome,
                 bool chat, bool summary, bool help) {
    return TimelineSourceLauncherEmptyStatePolicy::shouldShow(hydrated, search, items, nonChrome, chat,
                                                              summary, help);
  };
  // The one combination that shows the empty state. Each line below changes a single argument of
  // it, so each condition is shown to hide the state by itself.
  EXPECT_TRUE(show(true, false, 0, 0, false, false, false));
  EXPECT_FALSE(show(false, false, 0, 0, false, false, false)) << "not hydrated";
  EXPECT_FALSE(show(true, true, 0, 0, false, false, false)) << "committed search";
  EXPECT_FALSE(show(true, false, 1, 0, false, false, false)) << "a first item";
  EXPECT_FALSE(show(true, false, 0, 1, false, false, false)) << "a folder source";
  // A missing count is not the same as 0: until the number is known, the set may not be taken for
  // empty.
  EXPECT_FALSE(show(true, false, 0, std::nullopt, false, false, false)) << "not counted yet";
  EXPECT_FALSE(show(true, false, 0, 0, true, false, false)) << "chat retrieval";
  EXPECT_FALSE(show(true, false, 0, 0, false, true, false)) << "summary view";
  EXPECT_FALSE(show(true, false, 0, 0, false, false, true)) << "help docs";
}

TEST(TimelineStatusHeaderTextTest, JoinsTheCountsTheModesAndTheItems) {
  TimelineStatusHeaderState search;
  search.activeSourceCount = 3;
  search.totalSourceCount = 5;
  search.isSearchActive = true;
  search.itemCount = 1234;
  // The parts come in a fixed order, sources, modes, items, and the item count is grouped: 1234
  // becomes 1'234.
  EXPECT_EQ(timelineStatusHeaderText(search), "3 of 5 Sources \u00B7 Search \u00B7 1'234 items");

  TimelineStatusHeaderState help;
  help.isHelpDocsMode = true;
  // Set to show that help mode replaces the source part: the 9 must not appear in the text.
  help.activeSourceCount = 9;
  help.itemCount = 1;
  EXPECT_EQ(timelineStatusHeaderText(help), "Help Docs \u00B7 1 item");
  // Zero takes the plural, so 1 is the single count with the short form.
  help.itemCount = 0;
  EXPECT_EQ(timelineStatusHeaderText(help), "Help Docs \u00B7 0 items");
  help.itemCount = 2;
  EXPECT_EQ(timelineStatusHeaderText(help), "Help Docs \u00B7 2 items");

  // Counts left at their defaults still print as zeros, and with both modes on, chat comes before
  // summary.
  TimelineStatusHeaderState modes;
  modes.isChatRetrievalMode = true;
  modes.isSummaryViewMode = true;
  EXPECT_EQ(timelineStatusHeaderText(modes),
            "0 of 0 Sources \u00B7 Chat View \u00B7 Summary View \u00B7 0 items");
}

TEST(FormatCountTest, GroupsDigitsInThreesWithApostrophes) {
  // The edges are where a group is exactly full: 999 and 100000 must not gain a leading
  // apostrophe, and the minus sign does not count as a digit, so -999 stays as it is while -12345
  // becomes -12'345. The largest value has 19 digits, one alone and six groups of three.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1'000"},
      {1234567, "1'234'567"},
      {-12345, "-12'345"},
      {-999, "-999"},
      {100000, "100'000"},
      {INT64_MAX, "9'223'372'036'854'775'807"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(formatCount(count), text) << count;
}

TEST(StartupProgressTitleTest, BracketsThePercentAndTheName) {
  StartupProgressUpdate update;
  update.phase = "Reconciling sources\u2026";
  // 0.426 is 42.6 percent and prints as 43, so the value is rounded and not cut off.
  update.percent = 0.426;
  update.displayName = "Mail";
  EXPECT_EQ(startupProgressTitle(update), "Reconciling sources\u2026 (43% \u00B7 Mail)");
  update.percent.reset();
  EXPECT_EQ(startupProgressTitle(update), "Reconciling sources\u2026 (Mail)");
  // With neither a percent nor a name the brackets disappear too.
  update.displayName.reset();
  EXPECT_EQ(startupProgressTitle(update), "Reconciling sources\u2026");
  // The namespace stands in because displayName was cleared just before.
  update.sourceNamespace = "folder:/notes";
  EXPECT_EQ(startupProgressTitle(update), "Reconciling sources\u2026 (folder:/notes)")
      << "the namespace names it";
  update.sourceNamespace.reset();
  // A percent of 0.0 is present and prints as 0%, unlike the absent one above.
  update.percent = 0.0;
  EXPECT_EQ(startupProgressTitle(update), "Reconciling sources\u2026 (0%)");
}

}  // namespace
}  // namespace quorvel
