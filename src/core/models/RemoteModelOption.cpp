/*
 * Holds the fixed catalog of remote models and translates between its entries and the text kept in
 * the settings store. The catalog is built once and never changed; named accessors reach into it
 * by position, and the selectable list is a filtered copy of it. Stored text is normalised,
 * matched exactly against the storage ids and then by looser rules for older forms, and text that
 * still matches nothing gives the default of its selection. Choices are kept per Set and per
 * selection, so without a Set nothing is read or written. Each kind of enum also has a word form
 * with an exact, case-sensitive way back.
 */
#include "core/models/RemoteModelOption.h"

#include "core/net/Url.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

std::string_view toString(RemoteModelSelection selection) {
  return selection == RemoteModelSelection::automatic ? "automatic" : "manual";
}

std::optional<RemoteModelSelection> remoteModelSelectionFromString(std::string_view raw) {
  for (RemoteModelSelection selection : kAllRemoteModelSelections) {
    // Compares against toString(), so each word is spelled in one place and both directions stay
    // in step.
    if (toString(selection) == raw) return selection;
  }
  return std::nullopt;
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
  return "deepseek";
}

std::string_view toString(RemoteModelProvider provider) { return rawValue(provider); }

std::optional<RemoteModelProvider> remoteModelProviderFromRawValue(std::string_view raw) {
  // The providers are listed by hand: one added to the enum but not here would have a raw value
  // that cannot be read back.
  for (RemoteModelProvider provider : {RemoteModelProvider::gemini, RemoteModelProvider::deepseek,
                                       RemoteModelProvider::grok, RemoteModelProvider::openai}) {
    if (rawValue(provider) == raw) return provider;
  }
  return std::nullopt;
}

std::optional<RemoteModelProvider> remoteModelProviderFromString(std::string_view raw) {
  return remoteModelProviderFromRawValue(raw);
}

std::string_view rawValue(RemoteModelVariant variant) {
  return variant == RemoteModelVariant::high ? "high" : "balanced";
}

std::string_view toString(RemoteModelVariant variant) { return rawValue(variant); }

std::optional<RemoteModelVariant> remoteModelVariantFromRawValue(std::string_view raw) {
  if (raw == "balanced") return RemoteModelVariant::balanced;
  if (raw == "high") return RemoteModelVariant::high;
  return std::nullopt;
}

std::optional<RemoteModelVariant> remoteModelVariantFromString(std::string_view raw) {
  return remoteModelVariantFromRawValue(raw);
}

std::string_view toString(RemoteModelUIExposure exposure) {
  switch (exposure) {
    case RemoteModelUIExposure::selectable:
      return "selectable";
    case RemoteModelUIExposure::disabledLegacy:
      return "disabledLegacy";
    case RemoteModelUIExposure::hiddenInternal:
      return "hiddenInternal";
  }
  return "selectable";
}

std::optional<RemoteModelUIExposure> remoteModelUIExposureFromString(std::string_view raw) {
  // Also a hand-written list, which has to grow together with the enum and toString().
  for (RemoteModelUIExposure exposure :
       {RemoteModelUIExposure::selectable, RemoteModelUIExposure::disabledLegacy,
        RemoteModelUIExposure::hiddenInternal}) {
    if (toString(exposure) == raw) return exposure;
  }
  return std::nullopt;
}

std::optional<RemoteModelCapability> remoteModelCapabilityFromString(std::string_view raw) {
  for (RemoteModelCapability capability : kAllRemoteModelCapabilities) {
    if (toString(capability) == raw) return capability;
  }
  return std::nullopt;
}

namespace {

// Positions in the vector that buildCatalog() returns, from 0 for kDeepSeekHigh to 7 for
// kGrokHigh. The enum is unscoped so that a value can index the vector without a cast.
enum CatalogIndex : std::size_t {
  kDeepSeekHigh,
  kGemini31FlashLiteHigh,
  kGrok43High,
  kGpt54High,
  kGeminiBalanced,
  kGeminiHigh,
  kGrokBalanced,
  kGrokHigh,
};

// Shared by the four selectable entries and the hidden Gemini 2.5 high entry, so a change here
// alters all five.
constexpr RemoteModelOption::ContextBudget kCurrentOptionBudget{140, 90, 90000, 700000};

RemoteModelOption makeOption(RemoteModelProvider provider, RemoteModelVariant variant, std::string modelId,
                             std::string displayName, RemoteModelOption::ContextBudget budget,
                             RemoteModelUIExposure exposure, bool structuredOutput,
                             bool allowsProfileToggle) {
  RemoteModelOption option;
  option.provider = provider;
  option.variant = variant;
  // The stored word of the high variant is "max", not its raw value: stored choices rely on it.
  option.storageId = modelId + (variant == RemoteModelVariant::high ? "|max" : "|balanced");
  // Moved only after storageId has been built from it; in the other order storageId would be made
  // from a moved-from string.
  option.modelId = std::move(modelId);
  option.displayName = std::move(displayName);
  option.contextBudget = budget;
  option.uiExposure = exposure;
  // Follows from the exposure, so hidden and legacy entries are in the catalog but not enabled for
  // generation.
  option.enabledForGeneration = exposure == RemoteModelUIExposure::selectable;
  option.allowedRoles.insert(kAllRemoteModelRoles.begin(), kAllRemoteModelRoles.end());
  // Every option starts with all roles and all capabilities; a false flag then takes away
  // structured output alone.
  option.capabilities.insert(kAllRemoteModelCapabilities.begin(), kAllRemoteModelCapabilities.end());
  if (!structuredOutput) option.capabilities.erase(RemoteModelCapability::structuredOutput);
  option.allowsProfileToggle = allowsProfileToggle;
  option.profileLabel = variant == RemoteModelVariant::high ? "High" : "Balanced";
  return option;
}

// The order of the entries must match CatalogIndex. An entry inserted in the middle without a
// matching enumerator would make the accessors after it return the wrong model, with no error. The
// two flags that end each entry are structured output and the profile toggle.
std::vector<RemoteModelOption> buildCatalog() {
  using P = RemoteModelProvider;
  using V = RemoteModelVariant;
  using E = RemoteModelUIExposure;
  return {
      makeOption(P::deepseek, V::high, "deepseek/deepseek-v4-flash", "DeepSeek V4 Flash",
                 kCurrentOptionBudget, E::selectable, true, false),
      makeOption(P::gemini, V::high, "google/gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite",
                 kCurrentOptionBudget, E::selectable, true, false),
      makeOption(P::grok, V::high, "x-ai/grok-4.3", "Grok 4.3", kCurrentOptionBudget, E::selectable, true,
                 false),
      makeOption(P::openai, V::high, "openai/gpt-5.4", "GPT-5.4", kCurrentOptionBudget, E::selectable, true,
                 false),
      makeOption(P::gemini, V::balanced, "google/gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite - Balanced",
                 {100, 50, 60000, 300000}, E::hiddenInternal, true, true),
      makeOption(P::gemini, V::high, "google/gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite - High",
                 kCurrentOptionBudget, E::hiddenInternal, true, true),
      makeOption(P::grok, V::balanced, "x-ai/grok-4.1-fast", "Grok 4.1 Fast - Balanced (legacy, unavailable)",
                 {250, 150, 120000, 1000000}, E::disabledLegacy, false, false),
      makeOption(P::grok, V::high, "x-ai/grok-4.1-fast", "Grok 4.1 Fast - High (legacy, unavailable)",
                 {900, 600, 200000, 1500000}, E::disabledLegacy, false, false),
  };
}

// The index is not checked, so the enum must not run past the catalog. The reference stays valid
// until the program's statics are destroyed, because the vector never changes.
const RemoteModelOption& entry(CatalogIndex index) { return RemoteModelOption::all()[index]; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Function-local statics: built once on first use, safely even when threads ask at the same time.
const std::vector<RemoteModelOption>& RemoteModelOption::all() {
  static const std::vector<RemoteModelOption> catalog = buildCatalog();
  return catalog;
}

const std::vector<RemoteModelOption>& RemoteModelOption::selectableOptions() {
  // The lambda runs once, on first use, and keeps catalog order. The list holds copies, so an
  // option from here has another address than its entry in all(); compare options by storageId.
  static const std::vector<RemoteModelOption> options = [] {
    std::vector<RemoteModelOption> selectable;
    for (const RemoteModelOption& option : all()) {
      if (option.isSelectableInSettings()) selectable.push_back(option);
    }
    return selectable;
  }();
  return options;
}

const std::vector<RemoteModelOption>& RemoteModelOption::settingsOptions() { return selectableOptions(); }

const RemoteModelOption& RemoteModelOption::deepSeekHigh() { return entry(kDeepSeekHigh); }
const RemoteModelOption& RemoteModelOption::gemini31FlashLiteHigh() { return entry(kGemini31FlashLiteHigh); }
const RemoteModelOption& RemoteModelOption::grok43High() { return entry(kGrok43High); }
const RemoteModelOption& RemoteModelOption::gpt54High() { return entry(kGpt54High); }
const RemoteModelOption& RemoteModelOption::geminiBalanced() { return entry(kGeminiBalanced); }
const RemoteModelOption& RemoteModelOption::geminiHigh() { return entry(kGeminiHigh); }
const RemoteModelOption& RemoteModelOption::grokBalanced() { return entry(kGrokBalanced); }
const RemoteModelOption& RemoteModelOption::grokHigh() { return entry(kGrokHigh); }

// The two selections have different defaults. The "(default …)" wording in settingsDisplayName()
// is written out separately and has to change together with these two functions.
const RemoteModelOption& RemoteModelOption::automaticDefault() { return deepSeekHigh(); }
const RemoteModelOption& RemoteModelOption::manualDefault() { return gemini31FlashLiteHigh(); }

const RemoteModelOption& RemoteModelOption::defaultOption(RemoteModelSelection selection) {
  return selection == RemoteModelSelection::automatic ? automaticDefault() : manualDefault();
}

// normalizedStoredValue() removes this prefix again, so an identifier that was stored resolves
// just like a bare storage id.
std::string RemoteModelOption::identifier() const { return "openrouter:" + storageId; }

std::string_view RemoteModelOption::analyticsFamily() const { return rawValue(provider); }

std::string RemoteModelOption::settingsDisplayName(RemoteModelSelection selection) const {
  const bool automatic = selection == RemoteModelSelection::automatic;
  // Compared by storageId because options are handed around as copies. The model id would not do:
  // the two Gemini 2.5 entries share one, and so do the two Grok 4.1 entries.
  if (storageId == deepSeekHigh().storageId) {
    return automatic ? "DeepSeek V4 Flash (default, lowest cost)" : "DeepSeek V4 Flash (lowest cost)";
  }
  if (storageId == gemini31FlashLiteHigh().storageId) {
    return automatic ? "Gemini 3.1 Flash Lite (~2.6x in / ~7.7x out vs DeepSeek)"
                     : "Gemini 3.1 Flash Lite (default, ~2.6x in / ~7.7x out vs DeepSeek)";
  }
  if (storageId == grok43High().storageId) return "Grok 4.3 (~12.8x in / out vs DeepSeek)";
  if (storageId == gpt54High().storageId) return "GPT-5.4 (~25.5x in / ~76.5x out vs DeepSeek)";
  // The hidden and legacy entries end here and show their catalog name, which already says when
  // one is unavailable.
  return displayName;
}

std::string RemoteModelOption::settingsCostCaption() const {
  if (storageId == deepSeekHigh().storageId) return "Cheapest option.";
  if (storageId == gemini31FlashLiteHigh().storageId) return "Fast and strong.";
  if (storageId == grok43High().storageId) return "Higher cost.";
  if (storageId == gpt54High().storageId) return "Most expensive.";
  return "Legacy model value.";
}

std::string RemoteModelOption::userDefaultsKey(RemoteModelSelection selection, std::string_view setId) {
  // The one key function: the Set manager's writers and every reader go through it.
  return perSetDefaultsKey(setId, selection == RemoteModelSelection::automatic ? "automaticOpenRouterModel"
                                                                               : "manualOpenRouterModel");
}

// Gives an empty string for a missing or blank value. "openrouter:x-ai/Grok-4.3|MAX" loses its
// prefix and becomes "x-ai/grok-4.3|max", while "OpenRouter:x-ai/grok-4.3" keeps its prefix and is
// only lower-cased.
std::string RemoteModelOption::normalizedStoredValue(const std::optional<std::string>& stored) {
  if (!stored) return {};
  // This view points into the stored string; the return at the end makes an owned copy.
  std::string_view value = trimmedView(*stored);
  if (value.empty()) return {};
  // Case-sensitive, and before lower-casing: only the prefix this program writes is dropped.
  constexpr std::string_view kPrefix = "openrouter:";
  if (startsWith(value, kPrefix)) value.remove_prefix(kPrefix.size());
  return lowercasedIgnoringLocale(value);
}

// Goes from strict to loose: an exact storage id, then known model prefixes, then nothing. The
// result is a copy and may be an entry that is not enabled for generation.
std::optional<RemoteModelOption> RemoteModelOption::option(const std::optional<std::string>& stored) {
  const std::string value = normalizedStoredValue(stored);
  if (value.empty()) return std::nullopt;
  for (const RemoteModelOption& candidate : all()) {
    // The stored value is already lower-cased, so the candidate must be too. Exact matches come
    // first so that "google/gemini-2.5-flash-lite|balanced" finds its own entry before any prefix
    // rule applies.
    if (lowercasedIgnoringLocale(candidate.storageId) == value) return candidate;
  }
  // Older and variant-less forms come back to the entry of their model, so a refused entry is
  // reported as a refusal and not as an unknown value.
  if (startsWith(value, "deepseek/deepseek-v4-flash")) return deepSeekHigh();
  // The suffix is ignored: "google/gemini-3.1-flash-lite|balanced" also gives the high entry, the
  // only one this model has.
  if (startsWith(value, "google/gemini-3.1-flash-lite")) return gemini31FlashLiteHigh();
  // Must stay above the general "grok" test, which would turn a bare "x-ai/grok-4.3" into the
  // legacy balanced entry.
  if (startsWith(value, "x-ai/grok-4.3")) return grok43High();
  if (startsWith(value, "openai/gpt-5.4")) return gpt54High();
  // Any other text with "grok" in it lands on the legacy pair: "grok-3" gives the balanced entry
  // and "grok-3|max" the high one.
  if (startsWith(value, "x-ai/grok-4.1-fast") || contains(value, "grok")) {
    return contains(value, "|max") ? grokHigh() : grokBalanced();
  }
  if (startsWith(value, "google/gemini-2.5-flash-lite")) {
    // Without a suffix this model reads as high, the opposite of the Grok rule above, where a
    // missing suffix means balanced.
    return contains(value, "|balanced") ? geminiBalanced() : geminiHigh();
  }
  return std::nullopt;
}

RemoteModelOption RemoteModelOption::fromStored(const std::optional<std::string>& stored,
                                                RemoteModelSelection selection) {
  // Only missing or unrecognised text gets the default. A stored legacy choice such as
  // "x-ai/grok-4.1-fast|max" comes back as itself, with enabledForGeneration false.
  if (std::optional<RemoteModelOption> parsed = option(stored)) return *std::move(parsed);
  return defaultOption(selection);
}

std::optional<std::string> RemoteModelOption::currentStoredValue(RemoteModelSelection selection,
                                                                 const platform::UserDefaults& defaults) {
  const std::string setId = currentSetIdSetting(defaults);
  // No current Set and a Set without a stored choice both give nullopt, so a caller cannot tell
  // them apart; fromStored() turns either into the default.
  if (setId.empty()) return std::nullopt;
  return defaults.string(userDefaultsKey(selection, setId));
}

void RemoteModelOption::set(const RemoteModelOption& option, RemoteModelSelection selection,
                            std::string_view setId, platform::UserDefaults& defaults) {
  const std::string_view trimmed = trimmedView(setId);
  // A blank id is silently ignored. Unlike the two mode settings, a model choice has no legacy key
  // to take the value.
  if (trimmed.empty()) return;
  defaults.setString(userDefaultsKey(selection, trimmed), option.storageId);
}

void RemoteModelOption::setCurrent(const RemoteModelOption& option, RemoteModelSelection selection,
                                   platform::UserDefaults& defaults) {
  const std::string setId = currentSetIdSetting(defaults);
  if (setId.empty()) return;
  set(option, selection, setId, defaults);
}

// Returns true when at least one choice was written, and false for a blank id or a Set that
// already has them all.
bool RemoteModelOption::initializeMissingSelections(std::string_view setId,
                                                    platform::UserDefaults& defaults) {
  if (isBlank(setId)) return false;
  bool wrote = false;
  for (RemoteModelSelection selection : kAllRemoteModelSelections) {
    const std::string key = userDefaultsKey(selection, setId);
    // Tests for the presence of any stored object, not for a valid model, so even a value that
    // option() cannot recognise is left alone.
    if (defaults.object(key)) continue;
    // A Set with neither choice gets "deepseek/deepseek-v4-flash|max" for automatic and
    // "google/gemini-3.1-flash-lite|max" for manual. Because the text is stored, a later change of
    // the defaults does not move this Set.
    defaults.setString(key, defaultOption(selection).storageId);
    wrote = true;
  }
  return wrote;
}

}  // namespace quorvel
