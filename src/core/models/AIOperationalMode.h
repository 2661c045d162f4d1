// Folder core/models/: what the AI features run with: the operational and background modes, the model
// options, roles and their resolution, the provider routing, embedding purposes, amounts in dollars and the
// clean view's request. It includes only platform/ and core/.
//
// Where a Set's automatic AI work runs, kept per Set in the settings store, and the notice that
// tells the program it changed. In core/ because the database reads the current Set's mode, and
// ai/ builds on the database.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

namespace platform {
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

// online: all AI work goes to the online service (the default everywhere). mixed: automatic work
// goes to the local AI helper, which refuses it, so such a Set processes nothing until switched
// back.
enum class AIOperationalMode { online, mixed };

inline constexpr std::array<AIOperationalMode, 2> kAllAIOperationalModes = {AIOperationalMode::online,
                                                                            AIOperationalMode::mixed};

// "online", "mixed"; the same text as the case name.
std::string_view rawValue(AIOperationalMode mode);
std::string_view toString(AIOperationalMode mode);
// Exact and case-sensitive; nothing for any other text.
std::optional<AIOperationalMode> aiOperationalModeFromRawValue(std::string_view raw);

// Where the change notice goes: after every write a job on the main queue posts
// kChangedNotification (no payload) on the centre, so observers see it on the main thread once the
// new value is readable, and then runs the change hook.
struct AIOperationalModeChangeNotice {
  platform::MainQueue& mainQueue;
  platform::NotificationCenter& center;

  // The program's main queue and notification centre.
  static AIOperationalModeChangeNotice shared();
};

// Runs on the main queue in the notice's job, right after the post, with the mode just written: the
// runtime governor's reaction (leaving its pause when a Set goes online), which lives above core/
// and is installed at program start. Nothing runs until then.
using AIOperationalModeChangeHook = std::function<void(AIOperationalMode)>;

struct AIOperationalModeSettings {
  static constexpr std::string_view kLegacyKey = "aiOperationalMode";
  static constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";
  static constexpr std::string_view kChangedNotification = "quorvelAIOperationalModeChanged";

  // "set.<trimmed lower-cased id>.aiOperationalMode".
  static std::string userDefaultsKey(std::string_view setId);

  // online for a blank id, without reading any key. Otherwise the per-Set value, or the legacy value
  // when the Set has none: mixed only for exactly "mixed", online for anything else (an unknown
  // per-Set value does not fall back to the legacy value).
  static AIOperationalMode mode(std::string_view setId, const platform::UserDefaults& defaults);
  // The mode of the current Set of these defaults; without a current Set, mixed only when the
  // legacy value is "mixed".
  static AIOperationalMode current(const platform::UserDefaults& defaults);
  // The same over the standard settings store.
  static AIOperationalMode current();

  // Stores the raw value under the Set's key (under the legacy key for a blank id) and schedules
  // the change notice, also when the value did not change.
  static void set(AIOperationalMode mode, std::string_view setId, platform::UserDefaults& defaults,
                  const AIOperationalModeChangeNotice& notice = AIOperationalModeChangeNotice::shared());
  // The same for the current Set of these defaults, or the legacy key without one.
  static void setCurrent(
      AIOperationalMode mode, platform::UserDefaults& defaults,
      const AIOperationalModeChangeNotice& notice = AIOperationalModeChangeNotice::shared());
  // setCurrent over the standard settings store.
  static void set(AIOperationalMode mode);

  // Schedules one change notice for a write of mode.
  static void scheduleChangeNotice(AIOperationalMode mode, const AIOperationalModeChangeNotice& notice);

  // Replaces the process-wide change hook; an empty function removes it. Thread-safe; a notice
  // job runs the hook installed when it runs.
  static void installChangeHook(AIOperationalModeChangeHook hook);
};

}  // namespace quorvel
