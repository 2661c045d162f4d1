// A Set's background processing mode: raw values, the per-Set key, and reading it with the legacy
// fallback and the "throttled" default.
#include "core/models/BackgroundProcessingMode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// The store's file lies in dir, so dir is declared first and outlives defaults. GoogleTest builds
// a new fixture for each test, so values do not carry over from one test to the next.
class BackgroundProcessingModeTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST(BackgroundProcessingModeRawValueTest, ExactCaseSensitiveRawValues) {
  const std::vector<std::pair<BackgroundProcessingMode, std::string>> table = {
      {BackgroundProcessingMode::stop, "stop"},
      {BackgroundProcessingMode::throttled, "throttled"},
      {BackgroundProcessingMode::full, "full"},
  };
  // Guards the indexing below, and makes a mode added to the list fail here until the table has a
  // row for it.
  ASSERT_EQ(kAllBackgroundProcessingModes.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The order of the list is checked along with its content: stop, throttled, full.
    EXPECT_EQ(kAllBackgroundProcessingModes[i], table[i].first);
    EXPECT_EQ(rawValue(table[i].first), table[i].second);
    EXPECT_EQ(backgroundProcessingModeFromRawValue(table[i].second), table[i].first);
  }
  // Matching is exact, so even "throttled " with one trailing space is refused.
  for (const char* other : {"", "Stop", "FULL", "paused", "throttled "}) {
    EXPECT_EQ(backgroundProcessingModeFromRawValue(other), std::nullopt) << other;
  }
}

TEST(BackgroundProcessingModeKeyTest, SetIdIsTrimmedAndLowerCased) {
  EXPECT_EQ(BackgroundProcessingModeSettings::userDefaultsKey(" AB12-CD\n"),
            "set.ab12-cd.backgroundProcessingMode");
}

TEST_F(BackgroundProcessingModeTest, CurrentReadsPerSetThenLegacyThenThrottled) {
  struct Case {
    const char* name;
    // In these three fields nullopt leaves the key absent, which falls through to the next source,
    // while an unknown text does not.
    std::optional<std::string> currentSetId;
    std::optional<std::string> perSetValue;  // under "set.s1.backgroundProcessingMode"
    std::optional<std::string> legacyValue;
    BackgroundProcessingMode expected;
  };
  // A stored Set value is ignored while no Set is current, so the second row gives the legacy full
  // and not stop. Once a Set value is found it decides: "Full" is unknown because of its capital
  // and gives throttled, although the legacy key holds "stop".
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, BackgroundProcessingMode::throttled},
      {"no Set, legacy full", std::nullopt, "stop", "full", BackgroundProcessingMode::full},
      {"blank Set id, legacy stop", " \n", "full", "stop", BackgroundProcessingMode::stop},
      {"Set value wins", " S1 ", "stop", "full", BackgroundProcessingMode::stop},
      {"absent Set value falls back to legacy", "S1", std::nullopt, "full", BackgroundProcessingMode::full},
      {"unknown Set value reads throttled", "S1", "Full", "stop", BackgroundProcessingMode::throttled},
      {"unknown legacy value reads throttled", std::nullopt, std::nullopt, "fast",
       BackgroundProcessingMode::throttled},
      {"Set without any value", "S1", std::nullopt, std::nullopt, BackgroundProcessingMode::throttled},
  };
  for (const Case& c : cases) {
    // The store is shared by all rows, so every key a row may set is cleared first. Without this
    // the row with an absent Set value would find the "stop" of the row before it and never reach
    // the legacy "full".
    for (const char* key :
         {"dataSets.currentSetId", "set.s1.backgroundProcessingMode", "backgroundProcessingMode"}) {
      defaults.remove(key);
    }
    if (c.currentSetId) defaults.setString("dataSets.currentSetId", *c.currentSetId);
    if (c.perSetValue) defaults.setString("set.s1.backgroundProcessingMode", *c.perSetValue);
    if (c.legacyValue) defaults.setString("backgroundProcessingMode", *c.legacyValue);
    EXPECT_EQ(BackgroundProcessingModeSettings::current(defaults), c.expected) << c.name;
  }
}

TEST_F(BackgroundProcessingModeTest, BlankSetIdReadsTheLegacyValue) {
  defaults.setString("backgroundProcessingMode", "full");
  defaults.setString("dataSets.currentSetId", "S1");
  defaults.setString("set.s1.backgroundProcessingMode", "stop");
  // The current Set is S1 with "stop" stored, yet the blank argument gives full: mode() goes by
  // the id it is given and does not put the current Set in its place.
  EXPECT_EQ(BackgroundProcessingModeSettings::mode("  ", defaults), BackgroundProcessingMode::full);
  EXPECT_EQ(BackgroundProcessingModeSettings::mode("s1", defaults), BackgroundProcessingMode::stop);
}

TEST_F(BackgroundProcessingModeTest, WritesGoToTheSetKeyOrTheLegacyKey) {
  BackgroundProcessingModeSettings::set(BackgroundProcessingMode::full, " Work ", defaults);
  EXPECT_EQ(defaults.string("set.work.backgroundProcessingMode"), "full");
  EXPECT_FALSE(defaults.contains("backgroundProcessingMode"));

  // No Set is current yet, so this write goes to the legacy key, although a value for "work"
  // already exists.
  BackgroundProcessingModeSettings::setCurrent(BackgroundProcessingMode::stop, defaults);
  EXPECT_EQ(defaults.string("backgroundProcessingMode"), "stop");

  // "WORK" and the earlier " Work " lead to the same key, so the next write replaces "full" there
  // and leaves the legacy "stop" as it was.
  defaults.setString("dataSets.currentSetId", "WORK");
  BackgroundProcessingModeSettings::setCurrent(BackgroundProcessingMode::throttled, defaults);
  EXPECT_EQ(defaults.string("set.work.backgroundProcessingMode"), "throttled");
  EXPECT_EQ(defaults.string("backgroundProcessingMode"), "stop");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
