// The AI output language per Set: its codes, how the current Set's language is found in the
// settings (per-Set key, then the legacy global key, then English) and where a choice is written.
#include "core/LanguageSettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Every test works on its own settings file in its own folder, so no stored language leaks into
// the next. The folder comes first because the settings path is built from it.
class LanguageSettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

// The table fixes the order of kAILanguages as well as the codes, so a reordering fails even when
// every code still converts both ways.
TEST(AILanguageTest, CodesRoundTripAndOnlyTheElevenParse) {
  const std::vector<std::pair<AILanguage, std::string>> table = {
      {AILanguage::en, "en"}, {AILanguage::de, "de"}, {AILanguage::fr, "fr"}, {AILanguage::es, "es"},
      {AILanguage::it, "it"}, {AILanguage::pt, "pt"}, {AILanguage::nl, "nl"}, {AILanguage::sv, "sv"},
      {AILanguage::da, "da"}, {AILanguage::no, "no"}, {AILanguage::pl, "pl"},
  };
  // Asserted before the loop, which indexes kAILanguages by the table's length and would otherwise
  // run past the end of a shorter list.
  ASSERT_EQ(kAILanguages.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(kAILanguages[i], table[i].first) << "order at " << i;
    EXPECT_EQ(rawValue(table[i].first), table[i].second);
    EXPECT_EQ(aiLanguageFromRawValue(table[i].second), table[i].first);
  }
  // Parsing is exact: no case folding, no trimming, no cutting of a region as in "en-US", and no
  // neighbouring code such as "nb" for Norwegian.
  for (const char* other : {"", "EN", "en ", "en-US", "ja", "nb"}) {
    EXPECT_EQ(aiLanguageFromRawValue(other), std::nullopt) << other;
  }
}

TEST(AILanguageTest, DisplayNamesAndInstruction) {
  EXPECT_EQ(displayName(AILanguage::en), "English");
  EXPECT_EQ(displayName(AILanguage::fr), "Français");
  EXPECT_EQ(displayName(AILanguage::pt), "Português");
  EXPECT_EQ(displayName(AILanguage::no), "Norsk");
  // The sentence carries the language's own display name, not its code or its English name.
  EXPECT_EQ(LanguageSettings::instruction(AILanguage::de), "Please respond in Deutsch.");
  EXPECT_EQ(LanguageSettings::instruction(AILanguage::es), "Please respond in Español.");
}

TEST(LanguageSettingsKeyTest, SetIdIsTrimmedAndLowerCased) {
  EXPECT_EQ(LanguageSettings::userDefaultsKey("abc"), "set.abc.aiLanguage");
  EXPECT_EQ(LanguageSettings::userDefaultsKey("  ABC-Def\n"), "set.abc-def.aiLanguage");
  // Lower-casing has to reach beyond ASCII, or one Set could end up with two keys.
  EXPECT_EQ(LanguageSettings::userDefaultsKey("ÄBC"), "set.äbc.aiLanguage");
}

TEST_F(LanguageSettingsTest, NothingStoredReadsEnglish) {
  EXPECT_EQ(LanguageSettings::current(defaults), AILanguage::en);
  EXPECT_EQ(LanguageSettings::language("S1", defaults), AILanguage::en);
}

// Each row stores up to three values and asks for the current language. For "  s1 " the id is
// trimmed to "s1", the key becomes "set.s1.aiLanguage" and its "fr" wins over the legacy "de".
TEST_F(LanguageSettingsTest, CurrentResolvesPerSetThenLegacyThenEnglish) {
  struct Case {
    const char* name;
    std::optional<std::string> currentSetId;
    std::optional<std::string> perSetValue;  // under "set.s1.aiLanguage"
    std::optional<std::string> legacyValue;
    AILanguage expected;
  };
  // Two rows are easily confused. A blank id such as " \n" counts as no Set, so the stored "fr" is
  // passed over for the legacy "de". An unknown code such as "xx" does count as a value: it ends
  // the search and reads as English, although a legacy "de" is there.
  const std::vector<Case> cases = {
      {"no Set, legacy de", std::nullopt, std::nullopt, "de", AILanguage::de},
      {"blank Set id uses legacy", " \n", "fr", "de", AILanguage::de},
      {"Set value wins", "S1", "fr", "de", AILanguage::fr},
      {"Set id trimmed and case-folded", "  s1 ", "fr", "de", AILanguage::fr},
      {"Set without value falls back to legacy", "S1", std::nullopt, "it", AILanguage::it},
      {"Set without any value", "S1", std::nullopt, std::nullopt, AILanguage::en},
      {"unknown Set code reads English, not legacy", "S1", "xx", "de", AILanguage::en},
      {"unknown legacy code", std::nullopt, std::nullopt, "German", AILanguage::en},
  };
  for (const Case& c : cases) {
    // All rows share one settings object, so values of the row before must go first; a field left
    // empty means that its key is absent.
    for (const char* key : {"dataSets.currentSetId", "set.s1.aiLanguage", "aiLanguage"}) defaults.remove(key);
    if (c.currentSetId) defaults.setString("dataSets.currentSetId", *c.currentSetId);
    if (c.perSetValue) defaults.setString("set.s1.aiLanguage", *c.perSetValue);
    if (c.legacyValue) defaults.setString("aiLanguage", *c.legacyValue);
    EXPECT_EQ(LanguageSettings::current(defaults), c.expected) << c.name;
  }
}

TEST_F(LanguageSettingsTest, ACodeStoredAsAnotherTypeCountsAsMissing) {
  defaults.setString("aiLanguage", "pl");
  // The number 3 is not text, so the lookup moves on to the legacy "pl", unlike an unknown text
  // code, which would end it with English.
  defaults.setInteger("set.s1.aiLanguage", 3);
  EXPECT_EQ(LanguageSettings::language("S1", defaults), AILanguage::pl);
}

TEST_F(LanguageSettingsTest, BlankSetIdAsksForTheCurrentSet) {
  defaults.setString("dataSets.currentSetId", "S2");
  defaults.setString("set.s2.aiLanguage", "sv");
  // The blank argument is replaced by the stored current id "S2", which is then lower-cased like
  // any other to reach "set.s2.aiLanguage".
  EXPECT_EQ(LanguageSettings::language("   ", defaults), AILanguage::sv);
}

TEST_F(LanguageSettingsTest, SetWritesPerSetKeyOrLegacyKeyForBlankId) {
  LanguageSettings::set(AILanguage::da, " MySet ", defaults);
  EXPECT_EQ(defaults.string("set.myset.aiLanguage"), "da");
  // Writing for a named Set must leave the legacy key absent, because other Sets without a value
  // of their own fall back to it.
  EXPECT_FALSE(defaults.contains("aiLanguage"));
  EXPECT_EQ(LanguageSettings::language("myset", defaults), AILanguage::da);

  // A tab alone trims to nothing, so the choice goes to the legacy key.
  LanguageSettings::set(AILanguage::nl, "\t", defaults);
  EXPECT_EQ(defaults.string("aiLanguage"), "nl");
}

TEST_F(LanguageSettingsTest, SetCurrentFollowsTheCurrentSet) {
  // No current Set is stored yet, so this choice lands under the legacy key.
  LanguageSettings::setCurrent(AILanguage::fr, defaults);
  EXPECT_EQ(defaults.string("aiLanguage"), "fr");

  defaults.setString("dataSets.currentSetId", " S3 ");
  LanguageSettings::setCurrent(AILanguage::no, defaults);
  EXPECT_EQ(defaults.string("set.s3.aiLanguage"), "no");
  // The earlier legacy choice stays as it was once a Set takes the writes.
  EXPECT_EQ(defaults.string("aiLanguage"), "fr");
  EXPECT_EQ(LanguageSettings::current(defaults), AILanguage::no);
}

TEST_F(LanguageSettingsTest, ChoiceSurvivesReloadingTheSettingsFile) {
  defaults.setString("dataSets.currentSetId", "S1");
  LanguageSettings::setCurrent(AILanguage::pt, defaults);
  // Written as at the program's quit.
  ASSERT_TRUE(defaults.synchronize());
  // A second settings object on the same path can know the choice only from the file.
  platform::UserDefaults reloaded(dir / "settings.json");
  EXPECT_EQ(LanguageSettings::current(reloaded), AILanguage::pt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
