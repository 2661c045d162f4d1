/*
 * Turns model choices into the text kept in the settings and supplies the defaults for a Set.
 * initializeMissingSelections() ties the parts together: for each selection it builds the key with
 * userDefaultsKey(), takes defaultOption() and writes that option's storageId(). The raw-value
 * functions are separate from the stored form, which spells the high variant differently.
 */
#include "core/RemoteModelOption.h"

#include "core/LanguageSettings.h"
#include "core/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

std::string_view toString(RemoteModelSelection selection) {
  return selection == RemoteModelSelection::automatic ? "automatic" : "manual";
}

std::string_view rawValue(RemoteModelProvider provider) {
  switch (provider) {
    case RemoteModelProvider::gemini:
      return "gemini";
    case RemoteModelProvider::deepseek:
      return "deepseek";
    case RemoteModelProvider::grok:
      return "grok";
    case RemoteModelProvider::openai:
      return "openai";
  }
  // Reached only for a value outside the enumerators; the switch has no default label, so
  // compilers can warn when a new provider is not handled.
  return "deepseek";
}

std::optional<RemoteModelProvider> remoteModelProviderFromRawValue(std::string_view raw) {
  // The lookup goes through rawValue(), so both directions share one spelling. A new provider must
  // be added to this list too, or its text reads as nothing.
  for (RemoteModelProvider provider : {RemoteModelProvider::gemini, RemoteModelProvider::deepseek,
                                       RemoteModelProvider::grok, RemoteModelProvider::openai}) {
    if (rawValue(provider) == raw) return provider;
  }
  return std::nullopt;
}

std::string_view rawValue(RemoteModelVariant variant) {
  return variant == RemoteModelVariant::high ? "high" : "balanced";
}

// The word "max" that storageId() writes for the high variant is not a raw value and gives nothing
// here.
std::optional<RemoteModelVariant> remoteModelVariantFromRawValue(std::string_view raw) {
  if (raw == "balanced") return RemoteModelVariant::balanced;
  if (raw == "high") return RemoteModelVariant::high;
  return std::nullopt;
}

std::string RemoteModelOption::storageId() const {
  // The stored word of the high variant is "max", not its raw value: stored choices rely on it.
  return modelId + (variant == RemoteModelVariant::high ? "|max" : "|balanced");
}

namespace {

// The budget of every current option.
constexpr RemoteModelOption::ContextBudget kCurrentOptionBudget{140, 90, 90000, 700000};

}  // namespace

const RemoteModelOption& RemoteModelOption::deepSeekHigh() {
  // A function-local static is built once, on the first call, even with several threads, so the
  // returned reference stays valid for the callers that keep it.
  static const RemoteModelOption option{RemoteModelProvider::deepseek, RemoteModelVariant::high,
                                        "deepseek/deepseek-v4-flash", kCurrentOptionBudget};
  return option;
}

const RemoteModelOption& RemoteModelOption::gemini31FlashLiteHigh() {
  static const RemoteModelOption option{RemoteModelProvider::gemini, RemoteModelVariant::high,
                                        "google/gemini-3.1-flash-lite", kCurrentOptionBudget};
  return option;
}

const RemoteModelOption& RemoteModelOption::manualDefault() { return gemini31FlashLiteHigh(); }

const RemoteModelOption& RemoteModelOption::defaultOption(RemoteModelSelection selection) {
  // Names the manual option directly instead of calling manualDefault(), so a new manual default
  // has to be changed in both places.
  return selection == RemoteModelSelection::automatic ? deepSeekHigh() : gemini31FlashLiteHigh();
}

std::string RemoteModelOption::userDefaultsKey(RemoteModelSelection selection, std::string_view setId) {
  return perSetDefaultsKey(setId, selection == RemoteModelSelection::automatic ? "automaticOpenRouterModel"
                                                                               : "manualOpenRouterModel");
}

bool RemoteModelOption::initializeMissingSelections(std::string_view setId,
                                                    platform::UserDefaults& defaults) {
  // Tested before any key is built, so a blank id never leaves settings that belong to no Set.
  if (isBlank(setId)) return false;
  bool wrote = false;
  for (RemoteModelSelection selection : kAllRemoteModelSelections) {
    const std::string key = userDefaultsKey(selection, setId);
    // The two keys are judged separately: with only the manual key filled, the automatic default
    // is still written and the result is true. A second call then finds both and returns false.
    if (defaults.object(key)) continue;
    defaults.setString(key, defaultOption(selection).storageId());
    wrote = true;
  }
  return wrote;
}

}  // namespace quorvel
