// The fixed catalog of online models: one entry per model and routing variant, the stored form of
// a choice and how any stored value (older forms included) maps back to an entry, the two choices
// every Set carries, and the texts the AI settings show for each entry. In core/ because Set
// creation writes the defaults, search reads the chat budget, and ai/ builds on the database.
// Everything here is immutable once built and may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/OpenRouterProviderRouting.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

struct RemoteModelResolution;

enum class RemoteModelProvider { gemini, deepseek, grok, openai };
enum class RemoteModelVariant { balanced, high };
// Selectable entries may be listed in the settings pickers; the other two never are and differ
// only in the reason a refused request reports.
enum class RemoteModelUIExposure { selectable, disabledLegacy, hiddenInternal };

// The case names; reading any other text gives nothing.
std::string_view rawValue(RemoteModelProvider provider);
std::string_view toString(RemoteModelProvider provider);
std::optional<RemoteModelProvider> remoteModelProviderFromRawValue(std::string_view raw);
std::optional<RemoteModelProvider> remoteModelProviderFromString(std::string_view raw);
std::string_view rawValue(RemoteModelVariant variant);
std::string_view toString(RemoteModelVariant variant);
std::optional<RemoteModelVariant> remoteModelVariantFromRawValue(std::string_view raw);
std::optional<RemoteModelVariant> remoteModelVariantFromString(std::string_view raw);
std::string_view toString(RemoteModelUIExposure exposure);
std::optional<RemoteModelUIExposure> remoteModelUIExposureFromString(std::string_view raw);
std::optional<RemoteModelSelection> remoteModelSelectionFromString(std::string_view raw);
std::optional<RemoteModelCapability> remoteModelCapabilityFromString(std::string_view raw);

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

  // Model family: the chat reasoning rule and usage analytics read it.
  RemoteModelProvider provider = RemoteModelProvider::deepseek;
  RemoteModelVariant variant = RemoteModelVariant::high;
  // The OpenRouter model id sent as the request's model.
  std::string modelId;
  // The stored form: the model id, "|", then "max" for the high variant or "balanced".
  std::string storageId;
  std::string displayName;
  ContextBudget contextBudget;
  RemoteModelUIExposure uiExposure = RemoteModelUIExposure::selectable;
  // Whether new requests may use the entry.
  bool enabledForGeneration = true;
  std::set<RemoteModelRole> allowedRoles;
  std::set<RemoteModelCapability> capabilities;
  // Carried for the settings; nothing here reads it.
  bool allowsProfileToggle = false;
  // "Balanced" or "High".
  std::string profileLabel;

  // The eight entries, in catalog order.
  static const RemoteModelOption& deepSeekHigh();
  static const RemoteModelOption& gemini31FlashLiteHigh();
  static const RemoteModelOption& grok43High();
  static const RemoteModelOption& gpt54High();
  static const RemoteModelOption& geminiBalanced();
  static const RemoteModelOption& geminiHigh();
  static const RemoteModelOption& grokBalanced();
  static const RemoteModelOption& grokHigh();

  static const std::vector<RemoteModelOption>& all();
  // The entries of all() that may be listed in the settings, in catalog order.
  static const std::vector<RemoteModelOption>& selectableOptions();
  // What the settings pickers list: selectableOptions().
  static const std::vector<RemoteModelOption>& settingsOptions();
  // deepSeekHigh(): the automatic default.
  static const RemoteModelOption& automaticDefault();
  // gemini31FlashLiteHigh(): the manual default, whose budget the chat retrieval settings start from.
  static const RemoteModelOption& manualDefault();
  static const RemoteModelOption& defaultOption(RemoteModelSelection selection);

  // "openrouter:" then storageId: the model identifier stamped on chats and used by the web chat.
  std::string identifier() const;
  // The provider's raw value.
  std::string_view analyticsFamily() const;
  bool isHigh() const { return variant == RemoteModelVariant::high; }
  bool usesAlwaysOnChatReasoning() const { return provider == RemoteModelProvider::deepseek; }
  bool defaultChatReasoningEnabled() const { return usesAlwaysOnChatReasoning() || isHigh(); }
  bool isSelectableInSettings() const {
    return uiExposure == RemoteModelUIExposure::selectable && enabledForGeneration;
  }
  // The picker title of the entry in the picker of one kind; "default" marks the kind's default.
  std::string settingsDisplayName(RemoteModelSelection selection) const;
  // The caption shown under a picker for the chosen entry.
  std::string settingsCostCaption() const;

  // "set.<trimmed lower-cased id>.automaticOpenRouterModel" / ".manualOpenRouterModel".
  static std::string userDefaultsKey(RemoteModelSelection selection, std::string_view setId);
  // The comparable form of a stored value: trimmed, a leading "openrouter:" (exactly so spelt)
  // dropped, lower-cased; empty for a missing or blank value.
  static std::string normalizedStoredValue(const std::optional<std::string>& stored);
  // The entry a stored value names, older and variant-less forms included; nothing for a missing,
  // blank or unrecognised value.
  static std::optional<RemoteModelOption> option(const std::optional<std::string>& stored);
  // option(stored), else the kind's default.
  static RemoteModelOption fromStored(const std::optional<std::string>& stored,
                                      RemoteModelSelection selection);
  // The raw value stored for the current Set's choice; nothing without a current Set.
  static std::optional<std::string> currentStoredValue(RemoteModelSelection selection,
                                                       const platform::UserDefaults& defaults);
  // Stores the option's storageId under the Set's key; nothing for a blank Set id.
  static void set(const RemoteModelOption& option, RemoteModelSelection selection, std::string_view setId,
                  platform::UserDefaults& defaults);
  // set() for the current Set; nothing without one. The option is not checked.
  static void setCurrent(const RemoteModelOption& option, RemoteModelSelection selection,
                         platform::UserDefaults& defaults);
  // For a non-blank Set id, writes the default's stored form under each of the two keys that holds
  // nothing at all; a key holding any value, even one naming no model, is left alone. True when
  // something was written; false for a blank id.
  static bool initializeMissingSelections(std::string_view setId, platform::UserDefaults& defaults);

  // Role resolution (RemoteModelResolution.cpp). The reasoning flag is accepted and plays no part.
  static RemoteModelResolution resolve(const std::optional<std::string>& stored, RemoteModelRole role,
                                       bool requestedReasoningEnabled = false);
  // Resolves the role's stored value: the clean view's fixed model, else the override (a chat's
  // identifier, a stage run's storage id), else the current Set's choice of the role's kind.
  static RemoteModelResolution resolveCurrent(RemoteModelRole role, const platform::UserDefaults& defaults,
                                              const std::optional<std::string>& storedOverride = std::nullopt,
                                              bool requestedReasoningEnabled = false);
  // The entry the current Set actually uses for a kind; the kind's default without a current Set.
  static RemoteModelOption current(RemoteModelSelection selection, const platform::UserDefaults& defaults);
  // The entry a Set actually uses for a kind (refused or unknown values read as the default); the
  // current Set's for a blank id.
  static RemoteModelOption model(std::string_view setId, RemoteModelSelection selection,
                                 const platform::UserDefaults& defaults);
  // The request's reasoning object for a role; always present. The flag plays no part.
  std::optional<OpenRouterReasoningConfig> reasoningConfig(RemoteModelRole role,
                                                           bool requestedReasoningEnabled = false) const;

  friend bool operator==(const RemoteModelOption&, const RemoteModelOption&) = default;
};

// The default option of a selection kind.
inline const RemoteModelOption& defaultOption(RemoteModelSelection selection) {
  return RemoteModelOption::defaultOption(selection);
}

}  // namespace quorvel
