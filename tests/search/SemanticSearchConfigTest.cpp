/*
 * Pins how the match strictness setting is read, written and turned into a score threshold. The
 * fixture gives each of its tests a settings file in its own temporary directory, so no stored
 * value leaks between them. One test walks through stored strings, the next writes through
 * setCurrent and reads back through a second store on the same file, and the last checks names and
 * limits without any store.
 */
#include "search/SemanticSearchConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/RemoteModelOption.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strictness = SemanticSearchConfig::MatchStrictness;

class SemanticSearchConfigTest : public ::testing::Test {
 protected:
  // Must stay above defaults: members are built in this order and destroyed in reverse, so the
  // directory is there before the store takes its path and outlives it.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST_F(SemanticSearchConfigTest, UnknownOrMissingLevelsReadAsBalanced) {
  struct Case {
    std::optional<std::string> stored;
    Strictness expected;
    double threshold;
  };
  for (const Case& c :
       {Case{std::nullopt, Strictness::balanced, 0.35}, Case{"STRICTER", Strictness::balanced, 0.35},
        Case{"x", Strictness::balanced, 0.35}, Case{"", Strictness::balanced, 0.35},
        Case{"broader", Strictness::broader, 0.15}, Case{"balanced", Strictness::balanced, 0.35},
        Case{"stricter", Strictness::stricter, 0.5}}) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    // One store serves the whole loop, so the previous case's value has to go before the next one
    // is set.
    defaults.remove(SemanticSearchConfig::kMatchStrictnessKey);
    if (c.stored) defaults.setString(SemanticSearchConfig::kMatchStrictnessKey, *c.stored);
    EXPECT_EQ(SemanticSearchConfig::current(defaults), c.expected);
    EXPECT_DOUBLE_EQ(SemanticSearchConfig::scoreThreshold(defaults), c.threshold);
    // Takes no store, and stays at 0.6 whichever level is saved.
    EXPECT_DOUBLE_EQ(SemanticSearchConfig::searchScoreThreshold(), 0.6);
  }
}

TEST_F(SemanticSearchConfigTest, SetCurrentStoresTheRawValueAndTheNextReadSeesIt) {
  SemanticSearchConfig::setCurrent(Strictness::broader, defaults);
  // The key is spelled out, so changing the constant, which would orphan settings already saved,
  // fails here.
  EXPECT_EQ(defaults.string("semanticMatchStrictness"), "broader");
  EXPECT_EQ(SemanticSearchConfig::current(defaults), Strictness::broader);
  // Another store on the same file reads what was written, once it is.
  ASSERT_TRUE(defaults.synchronize());
  platform::UserDefaults reopened(dir / "settings.json");
  EXPECT_EQ(SemanticSearchConfig::current(reopened), Strictness::broader);
  SemanticSearchConfig::setCurrent(Strictness::stricter, defaults);
  EXPECT_DOUBLE_EQ(SemanticSearchConfig::scoreThreshold(defaults), 0.5);
}

TEST(SemanticSearchConfigLevels, NamesInOrderAndTheChatLimitsOfTheManualDefault) {
  std::string names;
  for (Strictness strictness : SemanticSearchConfig::kAllMatchStrictness) {
    names += std::string(displayName(strictness)) + "=" + std::string(rawValue(strictness)) + " ";
  }
  EXPECT_EQ(names, "Broader=broader Balanced=balanced Stricter=stricter ");
  EXPECT_EQ(SemanticSearchConfig::chatSeedChunkLimit(), 140);
  EXPECT_EQ(SemanticSearchConfig::chatExpansionChunkLimit(), 90);
  const RemoteModelOption& manual = RemoteModelOption::manualDefault();
  EXPECT_EQ(manual.modelId, "google/gemini-3.1-flash-lite");
  EXPECT_EQ(manual.contextBudget, (RemoteModelOption::ContextBudget{140, 90, 90000, 700000}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
