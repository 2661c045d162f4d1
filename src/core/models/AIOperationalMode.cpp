/*
 * Keeps a two-valued mode as a word in the settings store and announces writes to it. A read looks
 * under the Set's own key first and the legacy key second, and any text it finds becomes a mode
 * without failing. A write stores the word before it queues the notice, so the queued job finds
 * the new value in place. That job runs on the main queue, posts the notification and then calls
 * the process-wide hook, which a mutex guards because it can be replaced from another thread.
 */
#include "core/models/AIOperationalMode.h"

#include <mutex>
#include <utility>

#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

std::mutex& changeHookMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold changeHookMutex() for as long as it uses the returned reference; this
// function takes no lock itself.
AIOperationalModeChangeHook& changeHookLocked() {
  static AIOperationalModeChangeHook hook;
  return hook;
}

// Returns a copy, so the lock is released before the hook runs. A hook that calls
// installChangeHook() would otherwise deadlock on this non-recursive mutex.
AIOperationalModeChangeHook installedChangeHook() {
  std::lock_guard lock(changeHookMutex());
  return changeHookLocked();
}

AIOperationalMode parseOrOnline(const std::optional<std::string>& raw) {
  return raw && *raw == rawValue(AIOperationalMode::mixed) ? AIOperationalMode::mixed
                                                           : AIOperationalMode::online;
}

void setLegacy(AIOperationalMode mode, platform::UserDefaults& defaults,
               const AIOperationalModeChangeNotice& notice) {
  defaults.setString(AIOperationalModeSettings::kLegacyKey, rawValue(mode));
  AIOperationalModeSettings::scheduleChangeNotice(mode, notice);
}

}  // namespace

std::string_view rawValue(AIOperationalMode mode) {
  switch (mode) {
    case AIOperationalMode::online:
      return "online";
    case AIOperationalMode::mixed:
      return "mixed";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "online";
}

std::string_view toString(AIOperationalMode mode) { return rawValue(mode); }

std::optional<AIOperationalMode> aiOperationalModeFromRawValue(std::string_view raw) {
  for (AIOperationalMode mode : kAllAIOperationalModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

AIOperationalModeChangeNotice AIOperationalModeChangeNotice::shared() {
  return {platform::MainQueue::shared(), platform::NotificationCenter::shared()};
}

std::string AIOperationalModeSettings::userDefaultsKey(std::string_view setId) {
  return perSetDefaultsKey(setId, "aiOperationalMode");
}

AIOperationalMode AIOperationalModeSettings::mode(std::string_view setId,
                                                  const platform::UserDefaults& defaults) {
  if (isBlank(setId)) return AIOperationalMode::online;
  std::optional<std::string> raw = defaults.string(userDefaultsKey(setId));
  // Only a missing value falls through: a Set that stores "Mixed" reads as online even while the
  // legacy value is "mixed".
  if (!raw) raw = defaults.string(kLegacyKey);
  return parseOrOnline(raw);
}

AIOperationalMode AIOperationalModeSettings::current(const platform::UserDefaults& defaults) {
  const std::string setId = currentSetIdSetting(defaults);
  if (!setId.empty()) return mode(setId, defaults);
  return parseOrOnline(defaults.string(kLegacyKey));
}

AIOperationalMode AIOperationalModeSettings::current() { return current(platform::UserDefaults::standard()); }

void AIOperationalModeSettings::set(AIOperationalMode mode, std::string_view setId,
                                    platform::UserDefaults& defaults,
                                    const AIOperationalModeChangeNotice& notice) {
  if (isBlank(setId)) {
    setLegacy(mode, defaults, notice);
    return;
  }
  defaults.setString(userDefaultsKey(setId), rawValue(mode));
  scheduleChangeNotice(mode, notice);
}

void AIOperationalModeSettings::setCurrent(AIOperationalMode mode, platform::UserDefaults& defaults,
                                           const AIOperationalModeChangeNotice& notice) {
  const std::string setId = currentSetIdSetting(defaults);
  if (setId.empty()) {
    setLegacy(mode, defaults, notice);
    return;
  }
  set(mode, setId, defaults, notice);
}

void AIOperationalModeSettings::set(AIOperationalMode mode) {
  setCurrent(mode, platform::UserDefaults::standard());
}

void AIOperationalModeSettings::scheduleChangeNotice(AIOperationalMode mode,
                                                     const AIOperationalModeChangeNotice& notice) {
  // The job outlives this call and notice may be a temporary default argument, so the job captures
  // the centre's address and not a reference to notice. The centre must still exist when the job
  // runs.
  platform::NotificationCenter* center = &notice.center;
  notice.mainQueue.post([center, mode] {
    center->post(kChangedNotification);
    // An empty hook tests false and is skipped; calling it would throw std::bad_function_call.
    if (const AIOperationalModeChangeHook hook = installedChangeHook()) hook(mode);
  });
}

void AIOperationalModeSettings::installChangeHook(AIOperationalModeChangeHook hook) {
  std::lock_guard lock(changeHookMutex());
  changeHookLocked() = std::move(hook);
}

}  // namespace quorvel
