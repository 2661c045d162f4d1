#include "database/sources/SetManager.h"

#include <algorithm>

#include "platform/UserDefaults.h"

namespace quorvel {

std::recursive_mutex& SetManager::currentSetMutationLock() {
  // Leaked on purpose: a thread still holding or taking it during exit must not find it destroyed.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::string SetManager::currentSetId(const platform::UserDefaults& defaults) {
  return defaults.string(kCurrentSetIdKey).value_or("");
}

bool SetManager::persistCurrentSetId(std::string_view id, platform::UserDefaults& defaults) {
  std::lock_guard lock(currentSetMutationLock());
  defaults.setString(kCurrentSetIdKey, id);
  return defaults.synchronize();
}

bool SetManager::removeCurrentSetId(platform::UserDefaults& defaults) {
  std::lock_guard lock(currentSetMutationLock());
  defaults.remove(kCurrentSetIdKey);
  return defaults.synchronize();
}

SetManager::CurrentSetRepairDecision SetManager::currentSetRepairDecision(
    std::optional<std::string_view> currentRaw, const std::vector<std::string>& validSetIds,
    std::string_view fallbackId) {
  const std::string current = trimWhitespaceAndNewlines(currentRaw.value_or(""));
  using Kind = CurrentSetRepairDecision::Kind;
  if (current.empty()) return {Kind::fillMissing, "", std::string(fallbackId)};
  if (std::find(validSetIds.begin(), validSetIds.end(), current) != validSetIds.end()) {
    return {Kind::keep, current, ""};
  }
  return {Kind::replaceInvalid, current, std::string(fallbackId)};
}

}  // namespace quorvel
