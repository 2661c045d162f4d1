// Files of folders and vaults that are there but could not be read: each is read again later by a
// batch of its own, with a pause that grows while the reads keep failing, so that a file a failing
// disk, a permission or a half-finished copy kept from the first read still gets its item, with
// its text, once it can be read.
#include "sources/coordinator/SourcesCoordinator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

namespace {

constexpr auto kFirstUnreadableRetry = std::chrono::seconds(30);
constexpr auto kLongestUnreadableRetry = std::chrono::minutes(30);

// Sleeps, then hands the file to a batch of its own on the main queue; the batch settles it again.
// The batch runs as a task of its own, so that a retry noted by that batch never cancels the task
// that is applying it.
asio::awaitable<void> readUnreadableFileLater(std::weak_ptr<SourcesCoordinator> weak, platform::Clock& clock,
                                              std::chrono::nanoseconds delay, std::string sourceNamespace,
                                              std::string path) {
  try {
    co_await clock.sleep(delay);
  } catch (const std::system_error&) {
    co_return;  // cancelled: a newer read settled the file
  }
  const std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  if (!self->activeSourceNamespaces().contains(sourceNamespace)) {
    self->settleUnreadableFiles(sourceNamespace, {path}, {});
    co_return;
  }
  std::vector<SourceChange> changes{
      SourceChange{SourceChangeType::modified(), path, clock.wallNow(), std::nullopt}};
  platform::coSpawn(self->mainQueue().executor(),
                    self->processFileChanges(std::move(changes), std::move(sourceNamespace), std::nullopt));
}

}  // namespace

std::chrono::nanoseconds SourcesCoordinatorRules::unreadableFileRetryDelay(std::int64_t failures) {
  std::chrono::nanoseconds delay = kFirstUnreadableRetry;
  for (std::int64_t failure = 1; failure < failures && delay < kLongestUnreadableRetry; ++failure) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, kLongestUnreadableRetry);
}

void SourcesCoordinator::settleUnreadableFiles(const std::string& sourceNamespace,
                                               const std::vector<std::string>& readPaths,
                                               const std::vector<std::string>& unreadablePaths) {
  assertOnMain("settleUnreadableFiles");
  for (const std::string& path : readPaths) {
    const auto key = std::make_pair(sourceNamespace, path);
    if (std::find(unreadablePaths.begin(), unreadablePaths.end(), path) != unreadablePaths.end()) continue;
    const auto entry = unreadableFileRetries_.find(key);
    if (entry == unreadableFileRetries_.end()) continue;
    entry->second.retry.cancel();
    unreadableFileRetries_.erase(entry);
  }
  for (const std::string& path : unreadablePaths) {
    UnreadableFileRetry& entry = unreadableFileRetries_[std::make_pair(sourceNamespace, path)];
    entry.retry.cancel();
    ++entry.failures;
    const std::chrono::nanoseconds delay = unreadableFileRetryDelay(entry.failures);
    LogWarning("Could not read " + path + "; reading it again in " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s",
               LogCategory::fileWatcher);
    entry.retry =
        platform::coSpawn(mainQueue_->executor(),
                          readUnreadableFileLater(weak_from_this(), *clock_, delay, sourceNamespace, path));
  }
}

std::map<std::pair<std::string, std::string>, std::int64_t> SourcesCoordinator::unreadableFilesForTesting()
    const {
  std::map<std::pair<std::string, std::string>, std::int64_t> files;
  for (const auto& [key, entry] : unreadableFileRetries_) files.emplace(key, entry.failures);
  return files;
}

}  // namespace quorvel
