/*
 * Turns a role and a stored model choice into everything one request needs. resolveCurrent() picks
 * which stored text applies and hands it to resolve(), which parses it, checks that the named
 * entry may serve the role and otherwise swaps in the role's default. current() and model() go
 * through resolve() too and keep just the entry. Nothing here writes to the defaults, so a refused
 * choice stays stored and is judged again on the next call.
 */
#include "core/models/RemoteModelResolution.h"

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// The clean reading view has no stored choice and always uses DeepSeek V4 Flash.
const RemoteModelOption& roleDefault(RemoteModelRole role) {
  const std::optional<RemoteModelSelectionKind> kind = selectionKind(role);
  return kind ? RemoteModelOption::defaultOption(*kind) : RemoteModelOption::deepSeekHigh();
}

RemoteModelResolution::FallbackReason fallbackReason(const std::optional<RemoteModelOption>& parsed,
                                                     const std::optional<std::string>& stored,
                                                     const RemoteModelOption& requested,
                                                     RemoteModelRole role) {
  using Reason = RemoteModelResolution::FallbackReason;
  // Has to come first: for an unrecognised value, requested is already the role's default, and the
  // later tests would judge that instead. A missing or blank value is not a fallback; it simply
  // means the default.
  if (!parsed && !RemoteModelOption::normalizedStoredValue(stored).empty()) return Reason::unknownStoredValue;
  // The flag alone refuses the entry; its exposure merely selects the reason reported.
  if (!requested.enabledForGeneration) {
    return requested.uiExposure == RemoteModelUIExposure::disabledLegacy ? Reason::disabledLegacy
                                                                         : Reason::disabledForGeneration;
  }
  if (requested.allowedRoles.count(role) == 0) return Reason::roleNotAllowed;
  return Reason::none;
}

}  // namespace

std::string_view toString(RemoteModelResolution::FallbackReason reason) {
  using Reason = RemoteModelResolution::FallbackReason;
  switch (reason) {
    case Reason::none:
      return "none";
    case Reason::disabledLegacy:
      return "disabledLegacy";
    case Reason::disabledForGeneration:
      return "disabledForGeneration";
    case Reason::roleNotAllowed:
      return "roleNotAllowed";
    case Reason::unknownStoredValue:
      return "unknownStoredValue";
  }
  return "none";
}

std::optional<OpenRouterReasoningConfig> RemoteModelOption::reasoningConfig(
    RemoteModelRole role, bool /*requestedReasoningEnabled*/) const {
  // Chat answers ask for reasoning with its text on every entry that reasons by default; every
  // other role switches it off, so pipeline work pays for no reasoning tokens.
  if (role == RemoteModelRole::chat && defaultChatReasoningEnabled()) {
    // DeepSeek entries get here in either variant, others only as high: a balanced Gemini entry in
    // chat takes the switched-off object below.
    return OpenRouterReasoningConfig{true, false};
  }
  return OpenRouterReasoningConfig{false, std::nullopt};
}

RemoteModelResolution RemoteModelOption::resolve(const std::optional<std::string>& stored,
                                                 RemoteModelRole role, bool requestedReasoningEnabled) {
  const RemoteModelOption& fallback = roleDefault(role);
  const std::optional<RemoteModelOption> parsed = role == RemoteModelRole::htmlCleanView
                                                      ? std::optional<RemoteModelOption>(deepSeekHigh())
                                                      : option(stored);

  RemoteModelResolution resolution;
  resolution.requestedOption = parsed.value_or(fallback);
  resolution.fallbackReason = fallbackReason(parsed, stored, resolution.requestedOption, role);
  resolution.didFallback = resolution.fallbackReason != RemoteModelResolution::FallbackReason::none;
  // The fallback is not tested against the role again, so a role's default has to stay enabled and
  // allowed for that role.
  resolution.generationOption = resolution.didFallback ? fallback : resolution.requestedOption;
  resolution.role = role;
  // The rest derives from generationOption, not requestedOption, and in this order: the routing
  // policy reads the model id and reasoning object set before it.
  resolution.modelId = resolution.generationOption.modelId;
  resolution.capabilities = resolution.generationOption.capabilities;
  resolution.reasoningConfig = resolution.generationOption.reasoningConfig(role, requestedReasoningEnabled);
  resolution.providerRouting =
      OpenRouterProviderRouting::policy(resolution.modelId, role, resolution.reasoningConfig);
  return resolution;
}

RemoteModelResolution RemoteModelOption::resolveCurrent(RemoteModelRole role,
                                                        const platform::UserDefaults& defaults,
                                                        const std::optional<std::string>& storedOverride,
                                                        bool requestedReasoningEnabled) {
  // An override that is present but blank still wins over the Set's choice; resolve() then reads
  // it as no choice and uses the role's default.
  std::optional<std::string> stored;
  if (role == RemoteModelRole::htmlCleanView) {
    stored = deepSeekHigh().storageId;
  } else if (storedOverride) {
    // An "openrouter:" identifier is read as it is: normalising drops the prefix.
    stored = storedOverride;
  } else if (const std::optional<RemoteModelSelectionKind> kind = selectionKind(role)) {
    stored = currentStoredValue(*kind, defaults);
  }
  return resolve(stored, role, requestedReasoningEnabled);
}

RemoteModelOption RemoteModelOption::current(RemoteModelSelection selection,
                                             const platform::UserDefaults& defaults) {
  const std::string setId =
      trimWhitespaceAndNewlines(defaults.string(LanguageSettings::kCurrentSetIdKey).value_or(""));
  // model() sends a blank id back here, so this return keeps the two from calling each other
  // without end.
  if (setId.empty()) return defaultOption(selection);
  return model(setId, selection, defaults);
}

RemoteModelOption RemoteModelOption::model(std::string_view setId, RemoteModelSelection selection,
                                           const platform::UserDefaults& defaults) {
  const std::string_view trimmed = trimmedView(setId);
  if (trimmed.empty()) return current(selection, defaults);
  // An entry may be allowed for some roles of a kind and not for others. One role stands for the
  // whole kind here, so resolveCurrent() can give another role a different entry.
  const RemoteModelRole role =
      selection == RemoteModelSelection::automatic ? RemoteModelRole::microSummary : RemoteModelRole::chat;
  return resolve(defaults.string(userDefaultsKey(selection, trimmed)), role).generationOption;
}

}  // namespace quorvel
