// The steps both index runners give a session: a batch moves its cursor, wakes the pipeline for the
// items already stored as pending and reports progress; the finalisation records the scan's
// completion (and a Mail source's last sync) and drops the touched days' summaries in one write
// under the session's run token.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/MailSourceConfig.h"
#include "core/time/CurrentCalendar.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/indexing/SourcesCoordinatorIndexRunSteps.h"
#include "sources/mail/MailPermissionProbe.h"

namespace quorvel {

namespace {

constexpr std::string_view kFinalizeOperation = "index.finalize";
constexpr std::string_view kMailType = "mail";

// What the finalisation writes for a source: the completion time and the Mail configuration, or
// neither when a Mail session found nothing it could read.
struct FinalizePlan {
  std::optional<DbDate> completedAt;
  std::optional<MailSourceConfig> mailConfig;
  bool isWarning() const { return !completedAt; }
};

}  // namespace

asio::awaitable<bool> SourcesCoordinator::processIndexSessionBatch(IndexSession& session, std::int64_t count,
                                                                   std::int64_t generation,
                                                                   std::int64_t epoch,
                                                                   std::string setIdSnapshot) {
  if (!lifecycleRegistry_.isCurrent(session.runToken)) co_return true;
  const auto size = static_cast<std::int64_t>(session.items.size());
  if (size == 0) co_return true;
  const std::int64_t end = std::min(size, session.nextIndex + count);
  if (end <= session.nextIndex) co_return true;

  // The items were stored as pending work with the session; the kick only makes the pipeline look now.
  pipeline().kick();
  session.nextIndex = end;
  const std::int64_t total = std::max<std::int64_t>(size, 1);
  auto report = [&, this] {
    if (!IndexRunSteps::isIndexTaskGenerationCurrent(*this, generation) ||
        !IndexRunSteps::isIndexQueueRunCurrent(*this, epoch, setIdSnapshot) ||
        !lifecycleRegistry_.isCurrent(session.runToken)) {
      return;
    }
    indexProgress_ = static_cast<double>(end) / static_cast<double>(total);
    // The session's items were stored and announced as it was prepared; this step only kicked the
    // pipeline, whose changes to them come item by item.
    postIndexingProgressLeavingItemsUnchanged(session.sourceNamespace, currentSetIdentifier(), *center_);
  };
  auto reporting = platform::runOn(mainQueue_->executor(), std::move(report));
  co_await std::move(reporting);
  co_return end >= size;
}

asio::awaitable<bool> SourcesCoordinator::finalizeIndexSession(std::string sourceNamespace,
                                                               IndexSession session, std::int64_t generation,
                                                               std::int64_t epoch,
                                                               std::string setIdSnapshot) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const SourceRunToken token = session.runToken;
  IndexSessionFinalizeResult result;
  for (;;) {
    auto persisting = IndexRunSteps::finalizeIndexSessionPersistence(*this, sourceNamespace, session);
    result = co_await std::move(persisting);
    if (result.persisted) break;
    auto waiting = IndexRunSteps::waitForWritableLibrary(*this, generation, epoch, setIdSnapshot);
    if (!co_await std::move(waiting)) break;
  }

  auto announce = [&, this] {
    if (!IndexRunSteps::isIndexTaskGenerationCurrent(*this, generation) ||
        !IndexRunSteps::isIndexQueueRunCurrent(*this, epoch, setIdSnapshot) ||
        !lifecycleRegistry_.isCurrent(token)) {
      return;
    }
    finishSourceTimelineLoad(token);
    if (!result.persisted) return;
    center_->post(kSourceIndexingEnded, nlohmann::json{{"namespace", sourceNamespace}});
    if (pendingActivationFor_.contains(sourceNamespace) &&
        activeSourceNamespaces_.contains(sourceNamespace)) {
      pendingActivationFor_.erase(sourceNamespace);
      center_->post(kSourceActivated, nlohmann::json{{"namespace", sourceNamespace}});
    }
  };
  auto announcing = platform::runOn(mainQueue_->executor(), std::move(announce));
  co_await std::move(announcing);
  co_return result.persisted;
}

asio::awaitable<SourcesCoordinator::IndexSessionFinalizeResult>
SourcesCoordinator::IndexRunSteps::finalizeIndexSessionPersistence(SourcesCoordinator& self,
                                                                   std::string sourceNamespace,
                                                                   const IndexSession& session) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const DbDate now = self.clock_->wallNow();
  std::vector<DbDate> affectedDays(session.affectedDays.begin(), session.affectedDays.end());
  if (affectedDays.empty()) {
    const std::unique_ptr<icu::Calendar> calendar =
        self.options_.makeCalendar ? self.options_.makeCalendar() : makeCurrentCalendar();
    affectedDays.push_back(startOfLocalDay(*calendar, now));
  }

  FinalizePlan plan{now, std::nullopt};
  if (session.sourceType == kMailType) {
    auto readConfig = [sourceNamespace](SourcesDatabase& db) {
      return db.sources().getMailConfig(sourceNamespace);
    };
    std::optional<MailSourceConfig> config = co_await self.read(std::move(readConfig));
    bool readable = false;
    if (config) {
      auto probe = [&self, accountPath = config->accountPath] {
        return self.options_.mailPermissionProbe ? self.options_.mailPermissionProbe(accountPath)
                                                 : mailPermissionProbe(accountPath);
      };
      auto probing = platform::runOn(self.utilityExecutor(), std::move(probe));
      readable = (co_await std::move(probing)).isReadable();
    }
    const bool hasItems = !session.items.empty();
    if (!hasItems && !readable) {
      plan = FinalizePlan{};
    } else if (config && (readable || hasItems)) {
      config->lastSyncAt = now;
      plan.mailConfig = std::move(config);
    }
  }

  auto store = [&db = self.database_, &registry = self.lifecycleRegistry_, token = session.runToken,
                sourceNamespace, affectedDays = std::move(affectedDays), plan] {
    return db.performSourceMutation(
        token, registry, std::nullopt, /*requireActive=*/true, kFinalizeOperation, [&] {
          db.sources().finalizeIndexSessionAtomically(token.sourceId, sourceNamespace, affectedDays,
                                                      plan.completedAt, plan.mailConfig, kFinalizeOperation);
        });
  };
  std::exception_ptr failure;
  bool applied = false;
  try {
    auto storing = self.writeThrowing(std::move(store));
    applied = (co_await std::move(storing)).isApplied();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogError("Index finalization persistence failed namespace=" + sourceNamespace + ": " +
                 describeException(failure),
             LogCategory::indexing);
    co_return IndexSessionFinalizeResult{false};
  }
  if (!applied) co_return IndexSessionFinalizeResult{false};
  if (plan.isWarning()) {
    LogWarning("Mail index session produced 0 items and no permission; not updating last sync for " +
                   sourceNamespace,
               LogCategory::mail);
  } else {
    LogInfo("Completed index session for " + sourceNamespace, LogCategory::indexing);
    printLine("✅ Recorded scan completion time for: " + sourceNamespace);
  }
  co_return IndexSessionFinalizeResult{true};
}

asio::awaitable<bool> SourcesCoordinator::IndexRunSteps::waitForWritableLibrary(SourcesCoordinator& self,
                                                                                std::int64_t generation,
                                                                                std::int64_t epoch,
                                                                                std::string setIdSnapshot) {
  self.assertOnMain("waitForWritableLibrary");
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  LibraryStorageHealth& health = self.database_.storageHealth();
  // The file layer reports a refused write within the write that met it, before the failure comes
  // back here: no fault now means the failure was not the disk's.
  if (!health.fault()) co_return false;
  LogWarning("Index run waits until the library's disk takes writes again", LogCategory::indexing);
  auto waiting = health.waitUntilWritable();
  const bool writable = co_await std::move(waiting);
  const bool current = isIndexTaskGenerationCurrent(self, generation) &&
                       isIndexQueueRunCurrent(self, epoch, setIdSnapshot) &&
                       !(co_await platform::isCancelled());
  if (writable && current)
    LogInfo("Index run goes on: the library's disk takes writes again", LogCategory::indexing);
  co_return writable&& current;
}

}  // namespace quorvel
