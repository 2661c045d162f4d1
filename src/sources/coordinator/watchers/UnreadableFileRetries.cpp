/*
 * Keeps one pending retry for each pair of namespace and path, with a count of its failures in a
 * row. Refused reads and failed writes both go through schedule, which replaces the pair's
 * sleeping task and lengthens its pause; the task then hands the change to the callback. The entry
 * outlives the task, so the count goes on growing until settle finds the path read without a
 * refusal and erases it.
 */
#include "sources/coordinator/watchers/UnreadableFileRetries.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"

namespace quorvel {

namespace {

constexpr auto kFirstRetry = std::chrono::seconds(30);
constexpr auto kLongestRetry = std::chrono::minutes(30);

// Sleeps, then reads the file again. The read starts a batch of its own, so that a retry noted by
// that batch never cancels the task that is applying it.
asio::awaitable<void> readLater(platform::Clock& clock, std::chrono::nanoseconds delay,
                                UnreadableFileRetries::ReadAgain readAgain, std::string sourceNamespace,
                                SourceChange change) {
  try {
    co_await clock.sleep(delay);
  } catch (const std::system_error&) {
    co_return;  // cancelled: a newer read settled the file
  }
  readAgain(sourceNamespace, std::move(change));
}

}  // namespace

UnreadableFileRetries::UnreadableFileRetries(asio::any_io_executor main, platform::Clock& clock,
                                             ReadAgain readAgain)
    : main_(std::move(main)), clock_(clock), readAgain_(std::move(readAgain)) {}

// The tasks hold a copy of the callback and no pointer to this object, so destroying the map's
// owner must cancel them explicitly.
UnreadableFileRetries::~UnreadableFileRetries() {
  for (const auto& [key, retry] : retries_) retry.pause.cancel();
}

std::chrono::nanoseconds UnreadableFileRetries::retryDelay(std::int64_t failures) {
  std::chrono::nanoseconds delay = kFirstRetry;
  // Three failures double the pause twice: 30, 60, 120 s. The seventh reaches 1920 s and is cut to
  // 1800. Stopping at the limit also keeps a large count from overflowing the delay.
  for (std::int64_t failure = 1; failure < failures && delay < kLongestRetry; ++failure) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, kLongestRetry);
}

void UnreadableFileRetries::settle(const std::string& sourceNamespace,
                                   const std::vector<std::string>& readPaths,
                                   const std::vector<std::string>& unreadablePaths) {
  for (const std::string& path : readPaths) {
    // A path in both lists keeps its entry: erasing it here would restart its count in the loop
    // below.
    if (std::find(unreadablePaths.begin(), unreadablePaths.end(), path) != unreadablePaths.end()) continue;
    const auto entry = retries_.find(std::make_pair(sourceNamespace, path));
    if (entry == retries_.end()) continue;
    entry->second.pause.cancel();
    retries_.erase(entry);
  }
  for (const std::string& path : unreadablePaths) {
    schedule(sourceNamespace,
             SourceChange{SourceChangeType::modified(), path, clock_.wallNow(), std::nullopt},
             "Could not read " + path + "; reading it again in ");
  }
}

void UnreadableFileRetries::retryFailedChanges(const std::string& sourceNamespace,
                                               const std::vector<SourceChange>& changes) {
  for (const SourceChange& change : changes) {
    schedule(sourceNamespace, change,
             "Could not store the " + std::string(toString(change.type.kind)) + " change of " + change.path +
                 "; trying it again in ");
  }
}

void UnreadableFileRetries::schedule(const std::string& sourceNamespace, SourceChange change,
                                     std::string_view what) {
  // A first failure creates the entry with a count of zero, raised to one below. Cancelling the
  // old pause leaves one waiting task per path, carrying the newest change.
  Retry& entry = retries_[std::make_pair(sourceNamespace, change.path)];
  entry.pause.cancel();
  ++entry.failures;
  const std::chrono::nanoseconds delay = retryDelay(entry.failures);
  LogWarning(std::string(what) +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s",
             LogCategory::fileWatcher);
  // The coroutine takes its strings, callback and change by value because it outlasts this call;
  // the clock is a reference and must outlive it.
  entry.pause =
      platform::coSpawn(main_, readLater(clock_, delay, readAgain_, sourceNamespace, std::move(change)));
}

UnreadableFileRetries::Waiting UnreadableFileRetries::waiting() const {
  Waiting files;
  for (const auto& [key, entry] : retries_) files.emplace(key, entry.failures);
  return files;
}

}  // namespace quorvel
