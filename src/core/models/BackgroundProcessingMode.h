// How much processing a Set allows while the program is not the active one, kept per Set in the
// settings store. In core/ because Set creation stores the initial value, and the controller that
// acts on it builds on the database.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

// stop: pause in the background; throttled: battery pace (the default); full: full pace.
enum class BackgroundProcessingMode { stop, throttled, full };

inline constexpr std::array<BackgroundProcessingMode, 3> kAllBackgroundProcessingModes = {
    BackgroundProcessingMode::stop, BackgroundProcessingMode::throttled, BackgroundProcessingMode::full};

// "stop", "throttled", "full"; the same text as the case name.
std::string_view rawValue(BackgroundProcessingMode mode);
std::string_view toString(BackgroundProcessingMode mode);
// Exact and case-sensitive; nothing for any other text.
std::optional<BackgroundProcessingMode> backgroundProcessingModeFromRawValue(std::string_view raw);

struct BackgroundProcessingModeSettings {
  static constexpr std::string_view kLegacyKey = "backgroundProcessingMode";
  static constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";
  static constexpr BackgroundProcessingMode kDefaultMode = BackgroundProcessingMode::throttled;

  // "set.<trimmed lower-cased id>.backgroundProcessingMode".
  static std::string userDefaultsKey(std::string_view setId);
  // The legacy value for a blank id; otherwise the Set's value, or the legacy value when the Set
  // has none. A missing or unknown value reads as throttled (an unknown per-Set value does not fall
  // back to the legacy value).
  static BackgroundProcessingMode mode(std::string_view setId, const platform::UserDefaults& defaults);
  // The mode of the current Set of these defaults, or the legacy value without one.
  static BackgroundProcessingMode current(const platform::UserDefaults& defaults);
  // Stores the raw value under the Set's key, or under the legacy key for a blank id. No notice.
  static void set(BackgroundProcessingMode mode, std::string_view setId, platform::UserDefaults& defaults);
  // The same for the current Set of these defaults.
  static void setCurrent(BackgroundProcessingMode mode, platform::UserDefaults& defaults);
};

}  // namespace quorvel
