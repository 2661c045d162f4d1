/*
 * Stores and reads a three-valued mode as a word, with the same order of keys as the AI
 * operational mode: the Set's key, then the legacy key. Reads end in one parser that supplies the
 * default, so they return a valid mode whatever the store holds. Writes only store the word and
 * tell nobody, so code that needs the new value has to read it again.
 */
#include "core/models/BackgroundProcessingMode.h"

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

BackgroundProcessingMode parseOrDefault(const std::optional<std::string>& raw) {
  if (!raw) return BackgroundProcessingModeSettings::kDefaultMode;
  // "full" gives full, while "Full" matches no raw value and gives throttled.
  return backgroundProcessingModeFromRawValue(*raw).value_or(BackgroundProcessingModeSettings::kDefaultMode);
}

}  // namespace

std::string_view rawValue(BackgroundProcessingMode mode) {
  switch (mode) {
    case BackgroundProcessingMode::stop:
      return "stop";
    case BackgroundProcessingMode::throttled:
      return "throttled";
    case BackgroundProcessingMode::full:
      return "full";
  }
  return "throttled";
}

std::string_view toString(BackgroundProcessingMode mode) { return rawValue(mode); }

std::optional<BackgroundProcessingMode> backgroundProcessingModeFromRawValue(std::string_view raw) {
  for (BackgroundProcessingMode mode : kAllBackgroundProcessingModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

std::string BackgroundProcessingModeSettings::userDefaultsKey(std::string_view setId) {
  return perSetDefaultsKey(setId, "backgroundProcessingMode");
}

BackgroundProcessingMode BackgroundProcessingModeSettings::mode(std::string_view setId,
                                                                const platform::UserDefaults& defaults) {
  if (isBlank(setId)) return parseOrDefault(defaults.string(kLegacyKey));
  std::optional<std::string> raw = defaults.string(userDefaultsKey(setId));
  if (!raw) raw = defaults.string(kLegacyKey);
  return parseOrDefault(raw);
}

BackgroundProcessingMode BackgroundProcessingModeSettings::current(const platform::UserDefaults& defaults) {
  // Needs no test for a missing current Set, because mode() sends a blank id to the legacy key.
  return mode(currentSetIdSetting(defaults), defaults);
}

void BackgroundProcessingModeSettings::set(BackgroundProcessingMode mode, std::string_view setId,
                                           platform::UserDefaults& defaults) {
  // The same blank test as in mode() picks the key, so a value written for a blank id is the one a
  // blank id reads back.
  defaults.setString(isBlank(setId) ? std::string(kLegacyKey) : userDefaultsKey(setId), rawValue(mode));
}

void BackgroundProcessingModeSettings::setCurrent(BackgroundProcessingMode mode,
                                                  platform::UserDefaults& defaults) {
  set(mode, currentSetIdSetting(defaults), defaults);
}

}  // namespace quorvel
