// Turning a role and a stored model choice into the model, reasoning object and provider object of
// one request, and reading the entry a Set actually uses.
#include "core/models/RemoteModelResolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;
using Option = RemoteModelOption;
using Reason = RemoteModelResolution::FallbackReason;
using Routing = OpenRouterProviderRouting;
using Role = RemoteModelRole;
using Kind = RemoteModelSelectionKind;

// Keeps a resolution without a reasoning object apart from one whose object has no fields set,
// which would print as "{}".
std::string reasoningJson(const RemoteModelResolution& resolution) {
  return resolution.reasoningConfig ? resolution.reasoningConfig->toJson().dump() : "(absent)";
}

// Each row is one request as the routers will send it; the JSON is compared byte for byte because
// request bodies are.
TEST(RemoteModelResolutionTest, StoredValuesResolvePerRole) {
  struct Case {
    std::optional<std::string> stored;
    Role role;
    // The entry the stored value reads as. It can differ from the generation entry, whose model is
    // the one sent: a legacy Grok choice is still reported here while Gemini 3.1 does the work.
    const Option& requested;
    const Option& generation;
    Reason reason;
    const char* reasoning;
    const char* provider;
  };
  // dump() writes no spaces, so neither do these texts. In the provider texts zdr comes first,
  // which is not alphabetical; a plain nlohmann::json object sorts its keys by name, so the
  // encoding must keep insertion order to match.
  const char* kOn = R"({"enabled":true,"exclude":false})";
  const char* kOff = R"({"enabled":false})";
  const char* kStrict = R"({"zdr":true,"require_parameters":true})";
  const char* kDeepSeekBulk =
      R"({"zdr":true,"quantizations":["fp8"],"require_parameters":true,"sort":"throughput"})";
  const char* kDeepSeekStrict = R"({"zdr":true,"quantizations":["fp8"],"require_parameters":true})";
  const char* kCleanView =
      R"({"zdr":true,"allow_fallbacks":true,"quantizations":["fp8"],"require_parameters":true,"sort":"latency"})";
  // The role decides which default steps in. "google/gemini-2.5-flash-lite|balanced" for
  // microSummary is read as its own entry, found disabled and replaced by the automatic default,
  // DeepSeek; the same model for longSummary gives way to the manual default, Gemini 3.1. Missing
  // and blank values take the default with no reason given, while an unknown one takes it and says
  // so. The clean view is DeepSeek whatever is stored.
  const Case cases[] = {
      {std::nullopt, Role::chat, Option::gemini31FlashLiteHigh(), Option::gemini31FlashLiteHigh(),
       Reason::none, kOn, kStrict},
      {"x-ai/grok-4.1-fast|max", Role::chat, Option::grokHigh(), Option::gemini31FlashLiteHigh(),
       Reason::disabledLegacy, kOn, kStrict},
      {"google/gemini-2.5-flash-lite|balanced", Role::microSummary, Option::geminiBalanced(),
       Option::deepSeekHigh(), Reason::disabledForGeneration, kOff, kDeepSeekBulk},
      {"mistralai/mixtral-8x7b", Role::aiTags, Option::deepSeekHigh(), Option::deepSeekHigh(),
       Reason::unknownStoredValue, kOff, kDeepSeekBulk},
      {"   ", Role::chat, Option::gemini31FlashLiteHigh(), Option::gemini31FlashLiteHigh(), Reason::none, kOn,
       kStrict},
      {"openai/gpt-5.4|max", Role::htmlCleanView, Option::deepSeekHigh(), Option::deepSeekHigh(),
       Reason::none, kOff, kCleanView},
      {std::nullopt, Role::htmlCleanView, Option::deepSeekHigh(), Option::deepSeekHigh(), Reason::none, kOff,
       kCleanView},
      {"openai/gpt-5.4|max", Role::chat, Option::gpt54High(), Option::gpt54High(), Reason::none, kOn,
       kStrict},
      {"openai/gpt-5.4|max", Role::tagConsolidation, Option::gpt54High(), Option::gpt54High(), Reason::none,
       kOff, kStrict},
      {"openai/gpt-5.4|max", Role::aiTitle, Option::gpt54High(), Option::gpt54High(), Reason::none, kOff,
       R"({"zdr":true,"require_parameters":true,"sort":"throughput"})"},
      {"openrouter:deepseek/deepseek-v4-flash|max", Role::chat, Option::deepSeekHigh(),
       Option::deepSeekHigh(), Reason::none, kOn, kDeepSeekStrict},
      {"deepseek/deepseek-v4-flash|max", Role::longSummary, Option::deepSeekHigh(), Option::deepSeekHigh(),
       Reason::none, kOff, kDeepSeekStrict},
      {"x-ai/grok-4.3|max", Role::chatTemporalIntent, Option::grok43High(), Option::grok43High(),
       Reason::none, kOff, kStrict},
      {"google/gemini-2.5-flash-lite", Role::longSummary, Option::geminiHigh(),
       Option::gemini31FlashLiteHigh(), Reason::disabledForGeneration, kOff, kStrict},
      {"someone/else", Role::chat, Option::gemini31FlashLiteHigh(), Option::gemini31FlashLiteHigh(),
       Reason::unknownStoredValue, kOn, kStrict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " / " + std::string(toString(c.role)));
    const RemoteModelResolution resolution = Option::resolve(c.stored, c.role);
    EXPECT_EQ(resolution.requestedOption, c.requested);
    EXPECT_EQ(resolution.generationOption, c.generation);
    EXPECT_EQ(resolution.role, c.role);
    // Model id and capabilities must come from the entry that generates. Taken from the requested
    // one, a replaced legacy choice would still send its old model.
    EXPECT_EQ(resolution.modelId, c.generation.modelId);
    EXPECT_EQ(resolution.capabilities, c.generation.capabilities);
    EXPECT_EQ(resolution.fallbackReason, c.reason) << toString(resolution.fallbackReason);
    // Not the same as comparing the two entries: for "someone/else" both are Gemini 3.1, yet it
    // counts as a fallback because the stored value could not be used.
    EXPECT_EQ(resolution.didFallback, c.reason != Reason::none);
    EXPECT_EQ(reasoningJson(resolution), c.reasoning);
    EXPECT_EQ(resolution.providerRouting.toJson().dump(), c.provider);
    // The caller's reasoning wish plays no part.
    EXPECT_EQ(Option::resolve(c.stored, c.role, true), resolution);
  }
}

TEST(RemoteModelResolutionTest, ReasoningObjectPerRoleAndEntry) {
  for (Role role : kAllRemoteModelRoles) {
    SCOPED_TRACE(toString(role));
    // Chat is the only role in which this high entry reasons. When reasoning is off, exclude stays
    // absent and is not false, so the object encodes as {"enabled":false} alone.
    const OpenRouterReasoningConfig expected = role == Role::chat
                                                   ? OpenRouterReasoningConfig{true, false}
                                                   : OpenRouterReasoningConfig{false, std::nullopt};
    EXPECT_EQ(Option::gpt54High().reasoningConfig(role), expected);
    EXPECT_EQ(Option::gpt54High().reasoningConfig(role, true), expected);
  }
  // Balanced entries reason in chat only when their family always does.
  EXPECT_EQ(Option::grokBalanced().reasoningConfig(Role::chat),
            (OpenRouterReasoningConfig{false, std::nullopt}));
  // The catalog has no balanced DeepSeek entry, so one is made from a copy. A high entry reasons
  // in chat anyway; only a balanced one shows that the family rule overrides the variant.
  Option balancedDeepSeek = Option::deepSeekHigh();
  balancedDeepSeek.variant = RemoteModelVariant::balanced;
  EXPECT_EQ(balancedDeepSeek.reasoningConfig(Role::chat), (OpenRouterReasoningConfig{true, false}));
}

TEST(OpenRouterProviderRoutingTest, PresetsAndPolicy) {
  EXPECT_EQ(Routing::zeroDataRetention().toJson().dump(), R"({"zdr":true})");
  // The strict presets are their plain counterparts with require_parameters added, for requests
  // that carry a reasoning object.
  EXPECT_EQ(Routing::zeroDataRetentionStrict().toJson().dump(), R"({"zdr":true,"require_parameters":true})");
  EXPECT_EQ(Routing::deepSeek().toJson().dump(), R"({"zdr":true,"quantizations":["fp8"]})");
  EXPECT_EQ(Routing::deepSeekStrict().toJson().dump(),
            R"({"zdr":true,"quantizations":["fp8"],"require_parameters":true})");
  EXPECT_EQ(Routing::queryEmbedding().toJson().dump(),
            R"({"zdr":true,"order":["nebius","deepinfra","siliconflow/fp8"],"allow_fallbacks":true})");

  const std::optional<OpenRouterReasoningConfig> none;
  // The policy looks at whether a reasoning object is present, not at whether it turns reasoning
  // on: with this one, enabled is false and the strict preset is still chosen.
  const std::optional<OpenRouterReasoningConfig> off = OpenRouterReasoningConfig{false, std::nullopt};
  // The model id is matched without regard to case, and the "-exp" id below shows that a longer
  // name of the same family gets the same quantization rule.
  EXPECT_EQ(Routing::policy("DeepSeek/DeepSeek-V4-Flash", std::nullopt, none), Routing::deepSeek());
  EXPECT_EQ(Routing::policy("deepseek/deepseek-v4-flash", Role::htmlCleanView, none),
            Routing::deepSeekCleanView());
  EXPECT_EQ(Routing::policy("deepseek/deepseek-v4-flash-exp", Role::chat, off), Routing::deepSeekStrict());
  EXPECT_EQ(Routing::policy("openai/gpt-5.4", Role::chat, none), Routing::zeroDataRetention());
  // The clean-view preset belongs to DeepSeek. Another model in the same role gets the ordinary
  // preset, here strict because a reasoning object is passed.
  EXPECT_EQ(Routing::policy("openai/gpt-5.4", Role::htmlCleanView, off), Routing::zeroDataRetentionStrict());
  // Sorting by throughput comes from the role and is added to whatever preset the model gets, so
  // it appears for both models here. Chat requests go without it.
  EXPECT_EQ(Routing::policy("openai/gpt-5.4", Role::aiTags, none).toJson().dump(),
            R"({"zdr":true,"sort":"throughput"})");
  EXPECT_EQ(Routing::policy("deepseek/deepseek-v4-flash", Role::microSummary, none).toJson().dump(),
            R"({"zdr":true,"quantizations":["fp8"],"sort":"throughput"})");

  EXPECT_EQ(Routing::embeddingPolicy("any/model", EmbeddingPurpose::document).toJson().dump(),
            R"({"zdr":true,"sort":"throughput"})");
  // The purpose alone separates these two calls: a query takes the preset with its fixed provider
  // order, a document is sorted by throughput.
  EXPECT_EQ(Routing::embeddingPolicy("any/model", EmbeddingPurpose::query), Routing::queryEmbedding());
}

TEST(OpenRouterProviderRoutingTest, EncodingLeavesAbsentFieldsOut) {
  EXPECT_EQ(OpenRouterReasoningConfig{}.toJson().dump(), "{}");
  EXPECT_EQ((OpenRouterReasoningConfig{std::nullopt, true}).toJson().dump(), R"({"exclude":true})");
  EXPECT_EQ(Routing{}.toJson().dump(), "{}");
  Routing onlyZdr;
  // A false value is a statement of its own and must be written; only a field that was never set
  // is left out.
  onlyZdr.zdr = false;
  EXPECT_EQ(onlyZdr.toJson().dump(), R"({"zdr":false})");
  // Filled by position, so the order of the struct's fields matters: two fields of the same type
  // that changed places would still compile. The empty quantizations list must come out as [],
  // because present and empty is not the same as absent.
  const Routing all{true, std::vector<std::string>{"a"}, false, std::vector<std::string>{}, false, "price"};
  EXPECT_EQ(
      all.toJson().dump(),
      R"({"zdr":true,"order":["a"],"allow_fallbacks":false,"quantizations":[],"require_parameters":false,"sort":"price"})");
}

// Set ids and choices are stored anew in every test, so "no current Set" at the start of each one
// really means an empty store.
class RemoteModelSetReadingTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST_F(RemoteModelSetReadingTest, ResolveCurrentPicksTheStoredValueOfTheRole) {
  // No current Set: the default without a fallback.
  EXPECT_EQ(Option::resolveCurrent(Role::chat, defaults), Option::resolve(std::nullopt, Role::chat));

  // Trimmed and lower-cased to "work" for the keys below.
  defaults.setString("dataSets.currentSetId", " Work ");
  defaults.setString("set.work.manualOpenRouterModel", "openai/gpt-5.4|max");
  defaults.setString("set.work.automaticOpenRouterModel", "x-ai/grok-4.3|max");
  // Two different stored models make the kind behind each role visible: longSummary and
  // chatTemporalIntent read the manual key, aiTitle and tagConsolidation the automatic one.
  EXPECT_EQ(Option::resolveCurrent(Role::longSummary, defaults).generationOption, Option::gpt54High());
  EXPECT_EQ(Option::resolveCurrent(Role::chatTemporalIntent, defaults).generationOption, Option::gpt54High());
  EXPECT_EQ(Option::resolveCurrent(Role::aiTitle, defaults).generationOption, Option::grok43High());
  EXPECT_EQ(Option::resolveCurrent(Role::tagConsolidation, defaults).generationOption, Option::grok43High());
  // A chat's own identifier overrides the Set's choice, prefix and all.
  EXPECT_EQ(Option::resolveCurrent(Role::chat, defaults, "openrouter:deepseek/deepseek-v4-flash|max")
                .generationOption,
            Option::deepSeekHigh());
  // The clean view ignores both.
  const RemoteModelResolution clean =
      Option::resolveCurrent(Role::htmlCleanView, defaults, "openai/gpt-5.4|max", true);
  EXPECT_EQ(clean.generationOption, Option::deepSeekHigh());
  EXPECT_EQ(clean.providerRouting, Routing::deepSeekCleanView());
  // Passing over both the Set's choice and the chat's identifier is the rule for this role, so it
  // is not reported as a fallback.
  EXPECT_FALSE(clean.didFallback);
}

TEST_F(RemoteModelSetReadingTest, EffectiveEntryOfASet) {
  EXPECT_EQ(Option::current(Kind::manual, defaults), Option::gemini31FlashLiteHigh());
  EXPECT_EQ(Option::current(Kind::automatic, defaults), Option::deepSeekHigh());
  // With no id given and no current Set to stand in, the default of the kind is the answer.
  EXPECT_EQ(Option::model("", Kind::manual, defaults), Option::gemini31FlashLiteHigh());

  defaults.setString("set.a.automaticOpenRouterModel", "x-ai/grok-4.1-fast|balanced");
  defaults.setString("set.a.manualOpenRouterModel", "x-ai/grok-4.3|max");
  defaults.setString("set.b.automaticOpenRouterModel", "openai/gpt-5.4|max");
  defaults.setString("set.b.manualOpenRouterModel", "unknown/model");
  // " A " reads the key of "a", which names the balanced Grok 4.1. That entry is disabled, so the
  // automatic default comes back. This is where model() differs from fromStored(), which would
  // return the Grok entry itself.
  EXPECT_EQ(Option::model(" A ", Kind::automatic, defaults), Option::deepSeekHigh());
  EXPECT_EQ(Option::model("a", Kind::manual, defaults), Option::grok43High());
  EXPECT_EQ(Option::model("b", Kind::automatic, defaults), Option::gpt54High());
  // An unknown value ends at the manual default, just like the Set below that has nothing stored;
  // the result does not tell the two cases apart.
  EXPECT_EQ(Option::model("b", Kind::manual, defaults), Option::gemini31FlashLiteHigh());
  EXPECT_EQ(Option::model("never-written", Kind::manual, defaults), Option::gemini31FlashLiteHigh());

  // An empty Set id answers for the current Set.
  defaults.setString("dataSets.currentSetId", "B\n");
  // Here a blank id does mean the current Set, unlike in set(), which writes nothing for one.
  // "B\n" becomes "b", whose automatic choice is GPT-5.4.
  EXPECT_EQ(Option::model("  ", Kind::automatic, defaults), Option::gpt54High());
  EXPECT_EQ(Option::current(Kind::automatic, defaults), Option::gpt54High());
  // The same rule for unusable values holds on this path: the current Set stores "unknown/model",
  // so the manual default is returned.
  EXPECT_EQ(Option::current(Kind::manual, defaults), Option::gemini31FlashLiteHigh());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
