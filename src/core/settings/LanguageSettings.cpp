/*
 * Keeps the output language of the AI features: one table holds the code, name and section titles
 * of every language, and the settings store holds the choice. A read tries the Set's own key, then
 * the legacy global key, and ends at English; a write touches one key and leaves the other as it
 * was. current() and language() hand over to each other, the first when a current Set exists, the
 * second when its id is blank.
 */
#include "core/settings/LanguageSettings.h"

#include "core/text/TextUtils.h"
#include "platform/UserDefaults.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quorvel {

namespace {

struct LanguageInfo {
  AILanguage language;
  std::string_view code;
  std::string_view displayName;
  std::string_view starredItemsTitle;
  std::string_view otherTopicsTitle;
};

// A new enum case needs a row here. Without one infoFor falls back to the first row, so rawValue
// would give "en" and set() would store the choice as English.
constexpr std::array<LanguageInfo, 11> kLanguageTable = {{
    {AILanguage::en, "en", "English", "Starred Items", "Other Topics"},
    {AILanguage::de, "de", "Deutsch", "Markierte Elemente", "Weitere Themen"},
    {AILanguage::fr, "fr", "Français", "Éléments favoris", "Autres thèmes"},
    {AILanguage::es, "es", "Español", "Elementos marcados", "Otros temas"},
    {AILanguage::it, "it", "Italiano", "Elementi contrassegnati", "Altri temi"},
    {AILanguage::pt, "pt", "Português", "Itens marcados", "Outros temas"},
    {AILanguage::nl, "nl", "Nederlands", "Gemarkeerde items", "Overige onderwerpen"},
    {AILanguage::sv, "sv", "Svenska", "Markerade objekt", "Övriga teman"},
    {AILanguage::da, "da", "Dansk", "Markerede elementer", "Øvrige emner"},
    {AILanguage::no, "no", "Norsk", "Merkede elementer", "Andre temaer"},
    {AILanguage::pl, "pl", "Polski", "Oznaczone elementy", "Inne tematy"},
}};

const LanguageInfo& infoFor(AILanguage language) {
  for (const LanguageInfo& info : kLanguageTable) {
    if (info.language == language) return info;
  }
  // Reached only for a value without a row; English has to stay first so that this agrees with
  // kDefaultLanguage.
  return kLanguageTable.front();
}

// Set ids reach the key in one spelling whatever case the caller used (Unicode lower case, as
// the ids may come from outside).
std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the key independent of the user's locale. Under Turkish rules "ID" would
  // become "ıd", and the same Set would then read and write a different key.
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

AILanguage parseOrDefault(const std::optional<std::string>& code) {
  if (!code) return LanguageSettings::kDefaultLanguage;
  return aiLanguageFromRawValue(*code).value_or(LanguageSettings::kDefaultLanguage);
}

}  // namespace

std::string currentSetIdSetting(const platform::UserDefaults& defaults) {
  return trimWhitespaceAndNewlines(defaults.string(LanguageSettings::kCurrentSetIdKey).value_or(""));
}

std::string_view rawValue(AILanguage language) { return infoFor(language).code; }

std::string_view toString(AILanguage language) { return infoFor(language).code; }

std::optional<AILanguage> aiLanguageFromRawValue(std::string_view raw) {
  for (const LanguageInfo& info : kLanguageTable) {
    if (info.code == raw) return info.language;
  }
  return std::nullopt;
}

std::string_view displayName(AILanguage language) { return infoFor(language).displayName; }

std::string_view starredItemsSectionTitle(AILanguage language) { return infoFor(language).starredItemsTitle; }

std::string_view otherTopicsSectionTitle(AILanguage language) { return infoFor(language).otherTopicsTitle; }

AILanguage LanguageSettings::current(const platform::UserDefaults& defaults) {
  const std::string setId = currentSetIdSetting(defaults);
  if (!setId.empty()) return language(setId, defaults);
  return parseOrDefault(defaults.string(kLegacyKey));
}

AILanguage LanguageSettings::language(std::string_view setId, const platform::UserDefaults& defaults) {
  const std::string_view trimmed = trimmedView(setId);
  // current() only comes back here with a non-blank id, so the two never loop.
  if (trimmed.empty()) return current(defaults);
  std::optional<std::string> code = defaults.string(userDefaultsKey(trimmed));
  // Only a missing value falls through to the legacy key. If the Set holds the unknown code "xx"
  // and the legacy value is "de", the result is English, not German.
  if (!code) code = defaults.string(kLegacyKey);
  return parseOrDefault(code);
}

std::string perSetDefaultsKey(std::string_view setId, std::string_view setting) {
  // The id " Work " with the setting "aiLanguage" gives "set.work.aiLanguage". Changing this form
  // would orphan the values already stored under it.
  return "set." + lowercased(trimmedView(setId)) + "." + std::string(setting);
}

std::string LanguageSettings::userDefaultsKey(std::string_view setId) {
  return perSetDefaultsKey(setId, "aiLanguage");
}

void LanguageSettings::set(AILanguage language, std::string_view setId, platform::UserDefaults& defaults) {
  // A blank id writes the global value, whereas language() with a blank id first looks at the
  // current Set. To write where current() reads first, go through setCurrent.
  if (isBlank(setId)) {
    defaults.setString(kLegacyKey, rawValue(language));
  } else {
    defaults.setString(userDefaultsKey(setId), rawValue(language));
  }
}

void LanguageSettings::setCurrent(AILanguage language, platform::UserDefaults& defaults) {
  set(language, currentSetIdSetting(defaults), defaults);
}

std::string LanguageSettings::instruction(AILanguage language) {
  return "Please respond in " + std::string(displayName(language)) + ".";
}

}  // namespace quorvel
