// The two online-model choices every Set carries (automatic work, manual work), the stored form of a
// choice and the defaults a new Set starts with. In core/ because Set creation writes the defaults
// and ai/, which adds the rest of the model catalog, builds on the database.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

// Which of a Set's two stored choices: automatic (pipeline work, tag consolidation) or manual
// (chat, long summaries). Visited in this order wherever both are.
enum class RemoteModelSelection { automatic, manual };
using RemoteModelSelectionKind = RemoteModelSelection;

inline constexpr std::array<RemoteModelSelection, 2> kAllRemoteModelSelections = {
    RemoteModelSelection::automatic, RemoteModelSelection::manual};

std::string_view toString(RemoteModelSelection selection);

enum class RemoteModelProvider { gemini, deepseek, grok, openai };
enum class RemoteModelVariant { balanced, high };

// The case names; reading any other text gives nothing.
std::string_view rawValue(RemoteModelProvider provider);
std::optional<RemoteModelProvider> remoteModelProviderFromRawValue(std::string_view raw);
std::string_view rawValue(RemoteModelVariant variant);
std::optional<RemoteModelVariant> remoteModelVariantFromRawValue(std::string_view raw);

struct RemoteModelOption {
  // How much retrieved and attached text a chat on this option may use: the most seed and expansion
  // chunks, and the character budgets of the conversation history and of directly attached context.
  struct ContextBudget {
    std::int64_t seedLimit = 0;
    std::int64_t expansionLimit = 0;
    std::int64_t historyCharacters = 0;
    std::int64_t directContextCharacters = 0;

    friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
  };

  RemoteModelProvider provider = RemoteModelProvider::deepseek;
  RemoteModelVariant variant = RemoteModelVariant::high;
  // The OpenRouter model id sent as the request's model.
  std::string modelId;
  ContextBudget contextBudget;

  // The stored form: the model id, "|", then "max" for the high variant or "balanced".
  std::string storageId() const;

  // DeepSeek V4 Flash, high ("deepseek/deepseek-v4-flash|max"): the automatic default.
  static const RemoteModelOption& deepSeekHigh();
  // Gemini 3.1 Flash Lite, high ("google/gemini-3.1-flash-lite|max"): the manual default.
  static const RemoteModelOption& gemini31FlashLiteHigh();
  // The option a manual selection starts with: gemini31FlashLiteHigh(), whose budget is
  // (140, 90, 90000, 700000).
  static const RemoteModelOption& manualDefault();
  static const RemoteModelOption& defaultOption(RemoteModelSelection selection);

  // "set.<trimmed lower-cased id>.automaticOpenRouterModel" / ".manualOpenRouterModel".
  static std::string userDefaultsKey(RemoteModelSelection selection, std::string_view setId);
  // For a non-blank Set id, writes the default's stored form under each of the two keys that holds
  // nothing at all; a key holding any value, even one naming no model, is left alone. True when
  // something was written; false for a blank id.
  static bool initializeMissingSelections(std::string_view setId, platform::UserDefaults& defaults);

  friend bool operator==(const RemoteModelOption&, const RemoteModelOption&) = default;
};

}  // namespace quorvel
