/*
 * Pins the raw strings, accessibility identifiers, chip colours and symbols of the launch actions,
 * and the rule that decides whether a list of source types counts as onboarding progress.
 */
#include "core/shell/SourceLaunchAction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(SourceLaunchActionTest, RawValuesTurnBackOnlyWhenExact) {
  EXPECT_EQ(sourceLaunchActionFromRawValue("chrome"), SourceLaunchAction::chrome);
  EXPECT_EQ(sourceLaunchActionFromRawValue("Folder"), std::nullopt);
  EXPECT_EQ(sourceLaunchActionFromRawValue(""), std::nullopt);
  // The round trip runs over the whole list, so an action added there is checked without touching
  // this test.
  for (SourceLaunchAction action : kAllSourceLaunchActions) {
    EXPECT_EQ(sourceLaunchActionFromRawValue(rawValue(action)), action);
    EXPECT_EQ(accessibilityIdentifier(action), "ui.source_launcher." + std::string(rawValue(action)));
  }
}

TEST(SourceLaunchActionTest, OnlyTheFirstFourKindsCountAsOnboardingProgress) {
  struct Case {
    std::vector<std::string> types;
    bool progress;
  };
  // One qualifying type is enough: safari with chrome gives false, chrome with mail gives true.
  // Spelling must match exactly, so "Folder" and "feed" do not count.
  const std::vector<Case> cases = {
      {{}, false},          {{"safari", "chrome"}, false}, {{"chrome", "mail"}, true},  {{"folder"}, true},
      {{"obsidian"}, true}, {{"feedbin"}, true},           {{"Folder", "feed"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasOnboardingProgressSource(c.types), c.progress) << testing::PrintToString(c.types);
  }
}

TEST(SourceLaunchActionTest, ChipColoursAndSymbols) {
  EXPECT_EQ(chipColor(SourceLaunchAction::feedbin), (SourceLaunchChipColor{255, 55, 95}));
  EXPECT_EQ(chipColor(SourceLaunchAction::chrome), (SourceLaunchChipColor{255, 159, 10}));
  EXPECT_EQ(sourceLaunchActionText(SourceLaunchAction::feedbin).systemSymbolName,
            "dot.radiowaves.left.and.right");
  EXPECT_EQ(sourceLaunchActionText(SourceLaunchAction::chrome).systemSymbolName, "puzzlepiece.extension");
}

}  // namespace
}  // namespace quorvel
