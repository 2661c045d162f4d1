// The stored forms of the two default online-model choices, their per-Set keys, and how a new Set
// gets its missing choices filled in.
#include "core/RemoteModelOption.h"

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {

using testing_support::TempDir;

class RemoteModelOptionTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST(RemoteModelOptionStoredFormTest, DefaultsAndTheirStoredForms) {
  EXPECT_EQ(RemoteModelOption::defaultOption(RemoteModelSelection::automatic),
            RemoteModelOption::deepSeekHigh());
  EXPECT_EQ(RemoteModelOption::defaultOption(RemoteModelSelection::manual),
            RemoteModelOption::gemini31FlashLiteHigh());
  EXPECT_EQ(RemoteModelOption::deepSeekHigh().storageId(), "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(RemoteModelOption::gemini31FlashLiteHigh().storageId(), "google/gemini-3.1-flash-lite|max");
  EXPECT_EQ(RemoteModelOption::deepSeekHigh().provider, RemoteModelProvider::deepseek);
  EXPECT_EQ(RemoteModelOption::gemini31FlashLiteHigh().provider, RemoteModelProvider::gemini);

  const RemoteModelOption balanced{RemoteModelProvider::gemini, RemoteModelVariant::balanced,
                                   "google/gemini-2.5-flash-lite"};
  EXPECT_EQ(balanced.storageId(), "google/gemini-2.5-flash-lite|balanced");
}

TEST(RemoteModelOptionStoredFormTest, ProviderAndVariantRawValues) {
  EXPECT_EQ(remoteModelProviderFromRawValue("openai"), RemoteModelProvider::openai);
  EXPECT_EQ(rawValue(RemoteModelProvider::grok), "grok");
  EXPECT_EQ(remoteModelProviderFromRawValue("OpenAI"), std::nullopt);
  EXPECT_EQ(remoteModelVariantFromRawValue("high"), RemoteModelVariant::high);
  EXPECT_EQ(remoteModelVariantFromRawValue("max"), std::nullopt);
  EXPECT_EQ(rawValue(RemoteModelVariant::balanced), "balanced");
}

TEST(RemoteModelOptionKeyTest, SetIdIsTrimmedAndLowerCased) {
  EXPECT_EQ(RemoteModelOption::userDefaultsKey(RemoteModelSelection::manual, " AB12-CD "),
            "set.ab12-cd.manualOpenRouterModel");
  EXPECT_EQ(RemoteModelOption::userDefaultsKey(RemoteModelSelection::automatic, "Work\n"),
            "set.work.automaticOpenRouterModel");
}

TEST_F(RemoteModelOptionTest, InitializeFillsBothMissingKeysOnce) {
  EXPECT_TRUE(RemoteModelOption::initializeMissingSelections(" AB12-CD ", defaults));
  EXPECT_EQ(defaults.string("set.ab12-cd.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(defaults.string("set.ab12-cd.manualOpenRouterModel"), "google/gemini-3.1-flash-lite|max");

  EXPECT_FALSE(RemoteModelOption::initializeMissingSelections("ab12-cd", defaults));
  EXPECT_EQ(defaults.string("set.ab12-cd.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
}

TEST_F(RemoteModelOptionTest, InitializeKeepsAnyStoredValue) {
  defaults.setString("set.s1.manualOpenRouterModel", "x-ai/grok-4.1-fast|max");
  EXPECT_TRUE(RemoteModelOption::initializeMissingSelections("S1", defaults));
  EXPECT_EQ(defaults.string("set.s1.manualOpenRouterModel"), "x-ai/grok-4.1-fast|max");
  EXPECT_EQ(defaults.string("set.s1.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");

  // A value naming no model, or not even text, is still a value.
  defaults.setString("set.s2.automaticOpenRouterModel", "someone/else");
  defaults.setInteger("set.s2.manualOpenRouterModel", 7);
  EXPECT_FALSE(RemoteModelOption::initializeMissingSelections("s2", defaults));
  EXPECT_EQ(defaults.string("set.s2.automaticOpenRouterModel"), "someone/else");
  EXPECT_EQ(defaults.integer("set.s2.manualOpenRouterModel"), 7);
}

TEST_F(RemoteModelOptionTest, InitializeWithABlankSetIdWritesNothing) {
  for (const char* blank : {"", "   ", "\n\t"}) {
    EXPECT_FALSE(RemoteModelOption::initializeMissingSelections(blank, defaults)) << blank;
  }
  EXPECT_TRUE(defaults.storedValues().empty());
}

}  // namespace
}  // namespace quorvel
