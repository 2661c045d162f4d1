// The Set manager. For now it holds the process-wide rules of the current-Set setting: the lock
// every write of it takes, its raw read, its write and removal, the guard that runs an operation
// only while a given Set is current, and the repair decision of the launch. The store reads the
// setting through these; the Set manager's own queue and Set operations grow here later.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/TextUtils.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

class SetManager {
 public:
  static constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";

  // The outcome of checking the stored current Set id against the ids of the existing Sets.
  struct CurrentSetRepairDecision {
    enum class Kind {
      keep,            // currentId names an existing Set
      replaceInvalid,  // currentId (trimmed) names no Set; store fallbackId instead
      fillMissing,     // nothing (or only white space) is stored; store fallbackId
    };
    Kind kind = Kind::keep;
    std::string currentId;   // the trimmed stored id; empty for fillMissing
    std::string fallbackId;  // the id to store; empty for keep
    bool operator==(const CurrentSetRepairDecision&) const = default;
  };

  // Held by every write and removal of the setting, and by guarded operations for their whole
  // run. Recursive, so a guarded operation may itself persist the setting. Created on first use
  // and never destroyed.
  static std::recursive_mutex& currentSetMutationLock();

  // Any thread: the setting exactly as stored (no trimming, no check against the table), or ""
  // when the key is missing or holds no text.
  static std::string currentSetId(const platform::UserDefaults& defaults);

  // Any thread: under the lock, writes (or removes) the setting and synchronizes; returns the
  // synchronize result. A failed synchronize leaves the new value in memory.
  static bool persistCurrentSetId(std::string_view id, platform::UserDefaults& defaults);
  static bool removeCurrentSetId(platform::UserDefaults& defaults);

  // Any thread: holding the lock, runs operation when the stored id, trimmed, equals matching
  // exactly; otherwise returns onMismatch() and runs nothing. The lock is released on every path;
  // an error of operation (or onMismatch) propagates after the release. A caller on the database
  // write queue takes the queue first and the lock second; operation must never wait for the
  // write queue.
  template <class OnMismatch, class Operation>
  static auto withCurrentSetIdMutationGuard(std::string_view matching, const platform::UserDefaults& defaults,
                                            OnMismatch&& onMismatch, Operation&& operation)
      -> std::remove_cvref_t<std::invoke_result_t<Operation&>>;

  // Pure: keep a trimmed id that is one of validSetIds, replace one that is not, fill a missing or
  // blank one; the caller stores fallbackId and logs.
  static CurrentSetRepairDecision currentSetRepairDecision(std::optional<std::string_view> currentRaw,
                                                           const std::vector<std::string>& validSetIds,
                                                           std::string_view fallbackId);
};

template <class OnMismatch, class Operation>
auto SetManager::withCurrentSetIdMutationGuard(std::string_view matching,
                                               const platform::UserDefaults& defaults,
                                               OnMismatch&& onMismatch, Operation&& operation)
    -> std::remove_cvref_t<std::invoke_result_t<Operation&>> {
  std::lock_guard lock(currentSetMutationLock());
  if (trimWhitespaceAndNewlines(currentSetId(defaults)) != matching) {
    return std::forward<OnMismatch>(onMismatch)();
  }
  return std::forward<Operation>(operation)();
}

}  // namespace quorvel
