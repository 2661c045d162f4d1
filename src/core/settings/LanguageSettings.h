// Folder core/settings/: settings and switches read across the libraries: languages, source configurations,
// performance flags, the environment and launch arguments, the back-end services' configuration. It includes
// only platform/ and core/.
//
// The output languages of the AI features and the choice of one per Set, kept in the settings
// store. It lives in core/ because the database reads the current language as the language of its
// full-text summaries, and ai/ builds on the database.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

// The case names are the raw values: two-letter language codes.
enum class AILanguage { en, de, fr, es, it, pt, nl, sv, da, no, pl };

inline constexpr std::array<AILanguage, 11> kAILanguages = {
    AILanguage::en, AILanguage::de, AILanguage::fr, AILanguage::es, AILanguage::it, AILanguage::pt,
    AILanguage::nl, AILanguage::sv, AILanguage::da, AILanguage::no, AILanguage::pl,
};

// "en", "de", ...; the same text as the case name.
std::string_view rawValue(AILanguage language);
std::string_view toString(AILanguage language);
// Exactly the eleven codes; nothing for any other text.
std::optional<AILanguage> aiLanguageFromRawValue(std::string_view raw);
// The language's own name ("English", "Deutsch", "Français").
std::string_view displayName(AILanguage language);
// The localized headings of the aggregate summaries: the section of starred items ("Starred
// Items", "Markierte Elemente") and the section of minor themes ("Other Topics", "Weitere Themen").
std::string_view starredItemsSectionTitle(AILanguage language);
std::string_view otherTopicsSectionTitle(AILanguage language);

// "set.<id>.<setting>", the form of every per-Set settings key: the id trimmed of white space and
// line breaks and lower-cased (Unicode), so that any spelling of one Set id names the same key.
std::string perSetDefaultsKey(std::string_view setId, std::string_view setting);
// The current Set's id as the per-Set settings read it: the value of "dataSets.currentSetId"
// trimmed of white space and line breaks, empty when there is none.
std::string currentSetIdSetting(const platform::UserDefaults& defaults);

class LanguageSettings {
 public:
  static constexpr std::string_view kLegacyKey = "aiLanguage";
  static constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";
  static constexpr AILanguage kDefaultLanguage = AILanguage::en;

  // The language of the current Set; without a current Set the legacy global value. A missing or
  // unknown code reads as English.
  static AILanguage current(const platform::UserDefaults& defaults);
  // The language stored for one Set, else the legacy global value, else English; a blank Set id
  // means the current Set.
  static AILanguage language(std::string_view setId, const platform::UserDefaults& defaults);
  // "set.<id>.aiLanguage" with the id trimmed and lower-cased.
  static std::string userDefaultsKey(std::string_view setId);
  // Stores the code under the Set's key, or under the legacy key when the id is blank.
  static void set(AILanguage language, std::string_view setId, platform::UserDefaults& defaults);
  // Stores the code for the current Set, or under the legacy key when there is none.
  static void setCurrent(AILanguage language, platform::UserDefaults& defaults);
  // "Please respond in <display name>."
  static std::string instruction(AILanguage language);
};

}  // namespace quorvel
