// The online model catalog: its entries, how stored values map back to them, the picker texts, and
// the per-Set keys with how a new Set gets its missing choices filled in.
#include "core/models/RemoteModelOption.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Googletest builds a new fixture object for each test, so every test using it starts with its own
// folder and an empty settings store, and values written by one test never reach the next.
class RemoteModelOptionTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because members are initialised in declaration order and this path is built
  // from it. Destruction runs the other way round, so the store goes before its folder.
  platform::UserDefaults defaults{dir / "settings.json"};
};

using Option = RemoteModelOption;
using Budget = RemoteModelOption::ContextBudget;
using Kind = RemoteModelSelectionKind;

// First in this file, so that it usually is the catalog's first use in the program.
TEST(RemoteModelCatalogTest, StaticsAreBuiltOnceUnderConcurrentFirstUse) {
  // The threads race through the list, the lookup by stored value and a named entry together, so
  // the first construction of the catalog's statics can happen on several threads at once.
  std::vector<std::thread> threads;
  // Sized before a thread starts and never resized, so the elements stay where they are. Each
  // thread writes only its own slot, which is why no lock is needed.
  std::vector<const Option*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; seen is
    // captured by reference so that the results land in the shared vector.
    threads.emplace_back([&seen, i] {
      seen[i] = &Option::selectableOptions().front();
      EXPECT_EQ(Option::option("openai/gpt-5.4"), Option::gpt54High());
    });
  }
  // Joining has to come before the slots are read, and before the vector goes away: destroying a
  // std::thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  // These are pointers, so the check is for one and the same object. Equal entries in separately
  // built lists would fail.
  for (const Option* option : seen) EXPECT_EQ(option, seen.front());
}

// The whole catalog row by row, in its order: a changed model id, stored form, budget or exposure
// changes what users' stored choices and chats resolve to.
TEST(RemoteModelCatalogTest, EntriesInCatalogOrder) {
  using P = RemoteModelProvider;
  using V = RemoteModelVariant;
  using E = RemoteModelUIExposure;
  struct Row {
    // Has to stay a reference: the loop compares its address with the catalog's element, and a
    // copy held in the row would fail for every entry.
    const Option& option;
    P provider;
    V variant;
    const char* modelId;
    // The suffix is not the variant's own name: a high entry is stored with "|max", a balanced one
    // with "|balanced". Settings already on disk hold this form, so renaming the variant must not
    // change it.
    const char* storageId;
    const char* displayName;
    Budget budget;
    E exposure;
    // Also the expected answer of isSelectableInSettings(), so a row that can generate but is kept
    // out of the picker would need a column of its own.
    bool enabled;
    bool structuredOutput;
    bool toggle;
    const char* label;
  };
  // The budget of five rows: the four selectable entries and Gemini 2.5 High. The other three
  // spell out their own numbers.
  const Budget current{140, 90, 90000, 700000};
  const Row rows[] = {
      {Option::deepSeekHigh(), P::deepseek, V::high, "deepseek/deepseek-v4-flash",
       "deepseek/deepseek-v4-flash|max", "DeepSeek V4 Flash", current, E::selectable, true, true, false,
       "High"},
      {Option::gemini31FlashLiteHigh(), P::gemini, V::high, "google/gemini-3.1-flash-lite",
       "google/gemini-3.1-flash-lite|max", "Gemini 3.1 Flash Lite", current, E::selectable, true, true, false,
       "High"},
      {Option::grok43High(), P::grok, V::high, "x-ai/grok-4.3", "x-ai/grok-4.3|max", "Grok 4.3", current,
       E::selectable, true, true, false, "High"},
      {Option::gpt54High(), P::openai, V::high, "openai/gpt-5.4", "openai/gpt-5.4|max", "GPT-5.4", current,
       E::selectable, true, true, false, "High"},
      {Option::geminiBalanced(),
       P::gemini,
       V::balanced,
       "google/gemini-2.5-flash-lite",
       "google/gemini-2.5-flash-lite|balanced",
       "Gemini 2.5 Flash Lite - Balanced",
       {100, 50, 60000, 300000},
       E::hiddenInternal,
       false,
       true,
       true,
       "Balanced"},
      {Option::geminiHigh(), P::gemini, V::high, "google/gemini-2.5-flash-lite",
       "google/gemini-2.5-flash-lite|max", "Gemini 2.5 Flash Lite - High", current, E::hiddenInternal, false,
       true, true, "High"},
      {Option::grokBalanced(),
       P::grok,
       V::balanced,
       "x-ai/grok-4.1-fast",
       "x-ai/grok-4.1-fast|balanced",
       "Grok 4.1 Fast - Balanced (legacy, unavailable)",
       {250, 150, 120000, 1000000},
       E::disabledLegacy,
       false,
       false,
       false,
       "Balanced"},
      {Option::grokHigh(),
       P::grok,
       V::high,
       "x-ai/grok-4.1-fast",
       "x-ai/grok-4.1-fast|max",
       "Grok 4.1 Fast - High (legacy, unavailable)",
       {900, 600, 200000, 1500000},
       E::disabledLegacy,
       false,
       false,
       false,
       "High"},
  };
  const std::vector<Option>& all = Option::all();
  // An assertion that ends the test, because the loop below indexes the catalog by row number and
  // would read past the end of a shorter one.
  ASSERT_EQ(all.size(), std::size(rows));
  // The same full set is expected of every row: even disabled entries allow each role, so what
  // stops them from generating is enabledForGeneration and not their roles.
  const std::set<RemoteModelRole> allRoles(kAllRemoteModelRoles.begin(), kAllRemoteModelRoles.end());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.storageId);
    // The named statics are the catalog's own entries, not copies built again.
    EXPECT_EQ(&row.option, &all[i]);
    EXPECT_EQ(row.option.provider, row.provider);
    EXPECT_EQ(row.option.variant, row.variant);
    EXPECT_EQ(row.option.modelId, row.modelId);
    EXPECT_EQ(row.option.storageId, row.storageId);
    EXPECT_EQ(row.option.displayName, row.displayName);
    EXPECT_EQ(row.option.contextBudget, row.budget);
    EXPECT_EQ(row.option.uiExposure, row.exposure);
    EXPECT_EQ(row.option.enabledForGeneration, row.enabled);
    EXPECT_EQ(row.option.allowedRoles, allRoles);
    // Four capabilities are common to all rows; structured output is the only one that varies, and
    // the two Grok 4.1 rows lack it.
    std::set<RemoteModelCapability> capabilities = {
        RemoteModelCapability::citations, RemoteModelCapability::reasoning, RemoteModelCapability::streaming,
        RemoteModelCapability::largeContext};
    if (row.structuredOutput) capabilities.insert(RemoteModelCapability::structuredOutput);
    EXPECT_EQ(row.option.capabilities, capabilities);
    EXPECT_EQ(row.option.allowsProfileToggle, row.toggle);
    EXPECT_EQ(row.option.profileLabel, row.label);
    EXPECT_EQ(row.option.isSelectableInSettings(), row.enabled);
    // The identifier is the stored form with "openrouter:" in front. Normalising a stored value
    // takes that prefix off again, so both forms lead to the same entry.
    EXPECT_EQ(row.option.identifier(), std::string("openrouter:") + row.storageId);
    EXPECT_EQ(row.option.analyticsFamily(), rawValue(row.provider));
    EXPECT_EQ(row.option.isHigh(), row.variant == V::high);
    EXPECT_EQ(row.option.usesAlwaysOnChatReasoning(), row.provider == P::deepseek);
    // With these rows only the balanced Gemini and the balanced Grok expect false. The provider
    // half of the condition would matter only for a balanced DeepSeek entry, which the catalog
    // does not hold.
    EXPECT_EQ(row.option.defaultChatReasoningEnabled(),
              row.variant == V::high || row.provider == P::deepseek);
  }
  EXPECT_EQ(Option::deepSeekHigh().identifier(), "openrouter:deepseek/deepseek-v4-flash|max");
  // Two entries of one model differ in their other fields, so equality sees them apart.
  EXPECT_NE(Option::geminiHigh(), Option::geminiBalanced());
  // A copy, so the shared catalog entry keeps its label. Only this one field differs, which shows
  // that equality looks at more than the model id or the stored form.
  Option changed = Option::deepSeekHigh();
  changed.profileLabel = "Balanced";
  EXPECT_NE(changed, Option::deepSeekHigh());
}

TEST(RemoteModelCatalogTest, PickerListsAndDefaults) {
  // Vector equality also compares positions, so this fixes the order shown to the user: the four
  // enabled entries as they stand in the catalog.
  const std::vector<Option> expected = {Option::deepSeekHigh(), Option::gemini31FlashLiteHigh(),
                                        Option::grok43High(), Option::gpt54High()};
  EXPECT_EQ(Option::selectableOptions(), expected);
  EXPECT_EQ(Option::settingsOptions(), expected);

  // Addresses again: the defaults must be the catalog's own elements. They depend on the kind of
  // selection, DeepSeek for automatic and Gemini 3.1 for manual, and the free function must agree
  // with the member.
  EXPECT_EQ(&Option::automaticDefault(), &Option::deepSeekHigh());
  EXPECT_EQ(&Option::manualDefault(), &Option::gemini31FlashLiteHigh());
  EXPECT_EQ(&Option::defaultOption(Kind::automatic), &Option::deepSeekHigh());
  EXPECT_EQ(&defaultOption(Kind::manual), &Option::gemini31FlashLiteHigh());
}

TEST(RemoteModelCatalogTest, EnumerationRawValues) {
  EXPECT_EQ(remoteModelProviderFromRawValue("openai"), RemoteModelProvider::openai);
  EXPECT_EQ(toString(RemoteModelProvider::grok), "grok");
  EXPECT_EQ(remoteModelProviderFromString("gemini"), RemoteModelProvider::gemini);
  // Raw values are matched exactly, so a difference in case alone gives no result.
  EXPECT_EQ(remoteModelProviderFromString("OpenAI"), std::nullopt);
  EXPECT_EQ(remoteModelVariantFromString("high"), RemoteModelVariant::high);
  // "max" belongs to the stored suffix of a high entry and is not a variant name, so the suffix
  // cannot be read with this function.
  EXPECT_EQ(remoteModelVariantFromString("max"), std::nullopt);
  EXPECT_EQ(toString(RemoteModelVariant::balanced), "balanced");
  // A round trip over the whole role list: a role whose text cannot be read back fails here under
  // its own value.
  for (RemoteModelRole role : kAllRemoteModelRoles) {
    EXPECT_EQ(remoteModelRoleFromString(toString(role)), role);
  }
  EXPECT_EQ(remoteModelRoleFromString("Chat"), std::nullopt);
  for (RemoteModelCapability capability : kAllRemoteModelCapabilities) {
    EXPECT_EQ(remoteModelCapabilityFromString(toString(capability)), capability);
  }
  EXPECT_EQ(remoteModelUIExposureFromString(toString(RemoteModelUIExposure::disabledLegacy)),
            RemoteModelUIExposure::disabledLegacy);
  EXPECT_EQ(remoteModelSelectionFromString("manual"), Kind::manual);
  EXPECT_EQ(remoteModelSelectionFromString("both"), std::nullopt);
}

// ---- Reading stored values ----------------------------------------------------------------------

TEST(RemoteModelStoredValueTest, NormalisedForm) {
  // A missing value and one of nothing but white space both become the empty string, so later
  // steps need to handle just one case of "nothing stored".
  EXPECT_EQ(Option::normalizedStoredValue(std::nullopt), "");
  EXPECT_EQ(Option::normalizedStoredValue(" \n\t"), "");
  // The steps in order: trimming gives "openrouter:X-AI/Grok-4.3|MAX", removing the prefix gives
  // "X-AI/Grok-4.3|MAX", and lower-casing comes last. Without the trim first, the prefix would not
  // be at the start.
  EXPECT_EQ(Option::normalizedStoredValue("  openrouter:X-AI/Grok-4.3|MAX\n"), "x-ai/grok-4.3|max");
  // The prefix test is case-sensitive and comes before lower-casing.
  EXPECT_EQ(Option::normalizedStoredValue(" OPENROUTER:A|MAX "), "openrouter:a|max");
  // Root-locale lower-casing: "I" becomes "i" whatever the user's locale.
  EXPECT_EQ(Option::normalizedStoredValue("IDEA/\xC3\x84"), "idea/\xC3\xA4");
}

TEST(RemoteModelStoredValueTest, StoredValuesMapToEntries) {
  struct Case {
    std::optional<std::string> stored;
    // Null means that the value names no entry, which is different from naming a disabled one:
    // legacy values still point at their entry.
    const Option* expected;
  };
  // Matching goes by family, not by exact id. "x-ai/grok-4.3-mini" lands on Grok 4.3, while other
  // Grok values fall to the 4.1 pair, where "|max" picks High and no suffix picks Balanced. Gemini
  // 2.5 is the other way round: no suffix means High. The first row fails because its upper-case
  // prefix is not removed, so the value still begins with "openrouter:" when it is compared.
  const Case cases[] = {
      {" OPENROUTER:DeepSeek/DeepSeek-V4-Flash|MAX ", nullptr},
      {"openrouter:DeepSeek/DeepSeek-V4-Flash|MAX", &Option::deepSeekHigh()},
      {"deepseek/deepseek-v4-flash", &Option::deepSeekHigh()},
      {"deepseek/deepseek-v4-flash|balanced", &Option::deepSeekHigh()},
      {"GOOGLE/GEMINI-3.1-FLASH-LITE|MAX", &Option::gemini31FlashLiteHigh()},
      {"x-ai/grok-4.3-mini", &Option::grok43High()},
      {"x-ai/grok-4.3|balanced", &Option::grok43High()},
      {"openai/gpt-5.4-pro", &Option::gpt54High()},
      {"x-ai/grok-4", &Option::grokBalanced()},
      {"x-ai/grok-4.1-fast|max", &Option::grokHigh()},
      {"x-ai/grok-4.1-fast|balanced", &Option::grokBalanced()},
      {"openrouter:x-ai/grok-4.1-fast", &Option::grokBalanced()},
      {"someone/grok-clone|max", &Option::grokHigh()},
      {"google/gemini-2.5-flash-lite", &Option::geminiHigh()},
      {"google/gemini-2.5-flash-lite|max", &Option::geminiHigh()},
      {"google/gemini-2.5-flash-lite|balanced", &Option::geminiBalanced()},
      {"mistralai/mixtral-8x7b", nullptr},
      {"openai/gpt-4o", nullptr},
      {"   ", nullptr},
      {"", nullptr},
      {std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    const std::optional<Option> option = Option::option(c.stored);
    if (c.expected) {
      EXPECT_EQ(option, *c.expected);
    } else {
      EXPECT_EQ(option, std::nullopt);
    }
  }
  // Where option() gives nothing, fromStored() fills in the default of the kind asked for, so its
  // result always depends on both arguments in that case.
  EXPECT_EQ(Option::fromStored("mistralai/mixtral-8x7b", Kind::manual), Option::gemini31FlashLiteHigh());
  EXPECT_EQ(Option::fromStored(std::nullopt, Kind::automatic), Option::deepSeekHigh());
  // A refused entry still reads back as itself: the picker shows what the Set holds.
  EXPECT_EQ(Option::fromStored("x-ai/grok-4.1-fast|max", Kind::automatic), Option::grokHigh());
}

// ---- Picker texts ---------------------------------------------------------------------------------

TEST(RemoteModelSettingsTextTest, TitlesAndCaptions) {
  struct Case {
    const Option& option;
    const char* automatic;
    const char* manual;
    const char* caption;
  };
  // The word "default" follows the kind: DeepSeek carries it under automatic and Gemini 3.1 under
  // manual, while the other titles are the same for both. The last two rows have no price text and
  // show their display name with a shared caption.
  const Case cases[] = {
      {Option::deepSeekHigh(), "DeepSeek V4 Flash (default, lowest cost)", "DeepSeek V4 Flash (lowest cost)",
       "Cheapest option."},
      {Option::gemini31FlashLiteHigh(), "Gemini 3.1 Flash Lite (~2.6x in / ~7.7x out vs DeepSeek)",
       "Gemini 3.1 Flash Lite (default, ~2.6x in / ~7.7x out vs DeepSeek)", "Fast and strong."},
      {Option::grok43High(), "Grok 4.3 (~12.8x in / out vs DeepSeek)",
       "Grok 4.3 (~12.8x in / out vs DeepSeek)", "Higher cost."},
      {Option::gpt54High(), "GPT-5.4 (~25.5x in / ~76.5x out vs DeepSeek)",
       "GPT-5.4 (~25.5x in / ~76.5x out vs DeepSeek)", "Most expensive."},
      {Option::grokHigh(), "Grok 4.1 Fast - High (legacy, unavailable)",
       "Grok 4.1 Fast - High (legacy, unavailable)", "Legacy model value."},
      {Option::geminiBalanced(), "Gemini 2.5 Flash Lite - Balanced", "Gemini 2.5 Flash Lite - Balanced",
       "Legacy model value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.storageId);
    EXPECT_EQ(c.option.settingsDisplayName(Kind::automatic), c.automatic);
    EXPECT_EQ(c.option.settingsDisplayName(Kind::manual), c.manual);
    EXPECT_EQ(c.option.settingsCostCaption(), c.caption);
  }
}

// ---- Per-Set keys ---------------------------------------------------------------------------------

TEST(RemoteModelOptionKeyTest, SetIdIsTrimmedAndLowerCased) {
  // Trimming and lower-casing make " AB12-CD " and "ab12-cd" share one key; otherwise the same Set
  // could hold two separate choices.
  EXPECT_EQ(RemoteModelOption::userDefaultsKey(RemoteModelSelection::manual, " AB12-CD "),
            "set.ab12-cd.manualOpenRouterModel");
  EXPECT_EQ(RemoteModelOption::userDefaultsKey(RemoteModelSelection::automatic, "Work\n"),
            "set.work.automaticOpenRouterModel");
}

TEST_F(RemoteModelOptionTest, InitializeFillsBothMissingKeysOnce) {
  // True reports that something was written.
  EXPECT_TRUE(RemoteModelOption::initializeMissingSelections(" AB12-CD ", defaults));
  EXPECT_EQ(defaults.string("set.ab12-cd.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
  EXPECT_EQ(defaults.string("set.ab12-cd.manualOpenRouterModel"), "google/gemini-3.1-flash-lite|max");

  // The other spelling leads to the same keys, both now filled, so nothing is written and the
  // result is false.
  EXPECT_FALSE(RemoteModelOption::initializeMissingSelections("ab12-cd", defaults));
  EXPECT_EQ(defaults.string("set.ab12-cd.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");
}

TEST_F(RemoteModelOptionTest, InitializeKeepsAnyStoredValue) {
  defaults.setString("set.s1.manualOpenRouterModel", "x-ai/grok-4.1-fast|max");
  // Only the automatic key is missing, so one write is enough for true. The manual value stays
  // although its entry can no longer generate; replacing it is left to resolving a request.
  EXPECT_TRUE(RemoteModelOption::initializeMissingSelections("S1", defaults));
  EXPECT_EQ(defaults.string("set.s1.manualOpenRouterModel"), "x-ai/grok-4.1-fast|max");
  EXPECT_EQ(defaults.string("set.s1.automaticOpenRouterModel"), "deepseek/deepseek-v4-flash|max");

  // A value naming no model, or not even text, is still a value.
  defaults.setString("set.s2.automaticOpenRouterModel", "someone/else");
  // A number cannot be read as a model, so this tells a test for presence from a test for readable
  // text: the latter would overwrite the 7.
  defaults.setInteger("set.s2.manualOpenRouterModel", 7);
  EXPECT_FALSE(RemoteModelOption::initializeMissingSelections("s2", defaults));
  EXPECT_EQ(defaults.string("set.s2.automaticOpenRouterModel"), "someone/else");
  EXPECT_EQ(defaults.integer("set.s2.manualOpenRouterModel"), 7);
}

TEST_F(RemoteModelOptionTest, CurrentSetReadsAndWrites) {
  // No current Set: nothing read, nothing written.
  EXPECT_EQ(Option::currentStoredValue(Kind::manual, defaults), std::nullopt);
  // Has no Set to write to and must leave the store alone; the comparison of the whole store below
  // covers this call as well as the one with a blank id.
  Option::setCurrent(Option::gpt54High(), Kind::manual, defaults);
  defaults.setString("dataSets.currentSetId", " \n ");
  Option::setCurrent(Option::gpt54High(), Kind::manual, defaults);
  EXPECT_EQ(Option::currentStoredValue(Kind::manual, defaults), std::nullopt);
  // Comparing everything stored, and not just one key, would also reveal a value written under a
  // key with an empty id, such as "set..manualOpenRouterModel".
  EXPECT_EQ(defaults.storedValues(), (nlohmann::json{{"dataSets.currentSetId", " \n "}}));

  // The current id is trimmed and read, never rewritten.
  defaults.setString("dataSets.currentSetId", "  Work-1\n");
  Option::setCurrent(Option::gpt54High(), Kind::manual, defaults);
  // "  Work-1\n" becomes "work-1" in the key. The value is the stored form, without the
  // "openrouter:" prefix.
  EXPECT_EQ(defaults.string("set.work-1.manualOpenRouterModel"), "openai/gpt-5.4|max");
  EXPECT_EQ(defaults.string("dataSets.currentSetId"), "  Work-1\n");
  EXPECT_EQ(Option::currentStoredValue(Kind::manual, defaults), "openai/gpt-5.4|max");
  // The two kinds have separate keys, and reading does not fill in a default for the one that was
  // never written.
  EXPECT_EQ(Option::currentStoredValue(Kind::automatic, defaults), std::nullopt);
  // Whatever is stored comes back raw; reading it as an entry is option()'s work.
  defaults.setString("set.work-1.automaticOpenRouterModel", " Someone/Else ");
  EXPECT_EQ(Option::currentStoredValue(Kind::automatic, defaults), " Someone/Else ");

  // A Set named by the caller is written directly, although the current one is Work-1.
  Option::set(Option::grok43High(), Kind::automatic, " OTHER ", defaults);
  EXPECT_EQ(defaults.string("set.other.automaticOpenRouterModel"), "x-ai/grok-4.3|max");
  const nlohmann::json before = defaults.storedValues();
  // A blank id does not stand for the current Set when writing. If it did, the automatic choice of
  // work-1 would change from " Someone/Else " to Grok 4.3 and the comparison would fail.
  Option::set(Option::grok43High(), Kind::automatic, "  ", defaults);
  EXPECT_EQ(defaults.storedValues(), before);
}

TEST_F(RemoteModelOptionTest, InitializeWithABlankSetIdWritesNothing) {
  // Without this refusal, all blank ids would trim to the same empty one and share a pair of keys
  // that belongs to no Set.
  for (const char* blank : {"", "   ", "\n\t"}) {
    EXPECT_FALSE(RemoteModelOption::initializeMissingSelections(blank, defaults)) << blank;
  }
  EXPECT_TRUE(defaults.storedValues().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
