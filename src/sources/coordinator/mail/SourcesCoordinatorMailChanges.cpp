// One batch of the Apple Mail watcher brought into the item store, away from the main queue: message
// files that were added or changed become items (or purge the item of a message that turned into a
// draft or was deleted in Mail), deleted files take their items with them, and a batch that changed
// anything records the source's sync completion, wakes the pipeline and announces itself. Every step
// first asks on the main queue whether the batch still belongs to the watcher start, the Set and the
// source generation that produced it; the coordinator is held only weakly, so a batch whose
// coordinator is gone ends at its next step. Each message is its own strict write. A message whose
// Envelope Index cannot be read waits, and the batch's waiting messages are tried again later.
#include "sources/coordinator/SourcesCoordinator.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/settings/MailSourceConfig.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/mail/MailMessageParsing.h"
#include "sources/mail/MailSourceConfigResolver.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kLogPrefix = "processMailWatcherChanges: ";
constexpr std::string_view kUpsertReason = "Mail watcher: content changed";
constexpr std::string_view kPurgeOperation = "mail-watcher.purge";
constexpr std::string_view kDeleteOperation = "mail-watcher.delete";
constexpr std::string_view kCompletionOperation = "mail-watcher.completion";

// What the file's own attributes say. An unreadable attribute passes the size test and gives no
// date, so the message is dated when it is processed.
struct MessageFileFacts {
  bool isEmpty = false;
  std::optional<system_clock::time_point> modifiedAt;
};

MessageFileFacts readMessageFileFacts(const fs::path& file) {
  struct stat attributes {};
  if (::lstat(file.c_str(), &attributes) != 0) return {};
  MessageFileFacts facts;
  facts.isEmpty = attributes.st_size == 0;
  if (attributes.st_mtim.tv_sec != 0 || attributes.st_mtim.tv_nsec != 0) {
    facts.modifiedAt = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(attributes.st_mtim.tv_sec) +
        std::chrono::nanoseconds(attributes.st_mtim.tv_nsec)));
  }
  return facts;
}

bool isBeforeCutoff(system_clock::time_point date, const std::optional<system_clock::time_point>& cutoff) {
  return cutoff && date < *cutoff;
}

}  // namespace

// One batch, from its first run check to its publication. Built on the main queue while the
// coordinator is held; afterwards it keeps the coordinator's collaborators, which outlive it, and
// the coordinator itself only weakly.
class SourcesCoordinator::MailWatcherBatch {
 public:
  MailWatcherBatch(SourcesCoordinator& coordinator, asio::any_io_executor main, std::string sourceNamespace,
                   const std::string& setIdSnapshot, std::string watcherIdentityToken,
                   SourceRunToken runToken)
      : coordinator_(coordinator.weak_from_this()),
        main_(std::move(main)),
        database_(coordinator.database_),
        registry_(coordinator.lifecycleRegistry_),
        center_(*coordinator.center_),
        clock_(*coordinator.clock_),
        pipeline_(coordinator.pipeline()),
        parser_(coordinator.options_.mailMessageParser != nullptr ? *coordinator.options_.mailMessageParser
                                                                  : MailMessageParsing::programDefault()),
        namespace_(std::move(sourceNamespace)),
        setId_(trimWhitespaceAndNewlines(setIdSnapshot)),
        watcherIdentityToken_(std::move(watcherIdentityToken)),
        runToken_(std::move(runToken)) {}

  asio::awaitable<void> run(std::vector<SourceChange> changes) {
    if (!co_await isRunValid()) {
      logDroppedPreflight(namespace_);
      co_return;
    }
    auto lookup = [sourceNamespace = namespace_](SourcesDatabase& db) {
      return db.getSourceIdByNamespaceRead(sourceNamespace);
    };
    auto looking = database_.performRead(std::move(lookup));
    const std::optional<std::int64_t> sourceId = co_await std::move(looking);
    if (!sourceId) {
      LogError(std::string(kLogPrefix) + "Source not found for namespace: " + namespace_, LogCategory::mail);
      co_return;
    }
    sourceId_ = *sourceId;
    // Named before the await: the resolver reads it after suspending.
    const std::unique_ptr<icu::Calendar> calendar = makeCurrentCalendar();
    auto resolving = MailSourceConfigResolver::resolve(namespace_, database_, clock_.wallNow(), *calendar);
    const std::optional<ResolvedMailSourceConfig> resolved = co_await std::move(resolving);
    if (!resolved) {
      LogError(std::string(kLogPrefix) + "Missing mail config for " + namespace_, LogCategory::mail);
      co_return;
    }
    cutoff_ = resolved->cutoffDate;
    if (!co_await isRunValid()) co_return;

    std::vector<SourceChange> upserts;
    std::vector<SourceChange> deletions;
    for (SourceChange& change : changes) {
      switch (change.type.kind) {
        case SourceChangeType::Kind::added:
        case SourceChangeType::Kind::modified:
          upserts.push_back(std::move(change));
          break;
        case SourceChangeType::Kind::deleted:
          deletions.push_back(std::move(change));
          break;
        case SourceChangeType::Kind::renamed:
          // The Mail watcher reports moves as deletions and additions; a rename carries nothing to apply.
          break;
      }
    }
    if (upserts.empty() && deletions.empty()) {
      logNothingApplied();
      co_return;
    }

    for (const SourceChange& change : upserts) {
      if (co_await upsertMessage(change) == Step::end) co_return;
    }
    for (const SourceChange& change : deletions) {
      if (co_await deleteMessageItem(change) == Step::end) co_return;
    }
    if (appliedUpsertCount_ == 0 && deletionCount_ == 0 && purgeCount_ == 0) {
      logNothingApplied();
      co_return;
    }
    co_await recordSyncCompletion();
  }

  // The changes of messages that waited for a readable Envelope Index.
  std::vector<SourceChange> takeWaiting() { return std::move(waiting_); }
  platform::Clock& clock() const { return clock_; }

  static void logDroppedPreflight(const std::string& sourceNamespace) {
    LogInfo(std::string(kLogPrefix) + "dropped stale run for " + sourceNamespace + " (preflight)",
            LogCategory::mail);
  }

 private:
  // Whether the batch goes on with its next change.
  enum class Step { next, end };
  enum class Removal { applied, stale, failed };

  // Main queue: the namespace is active, the current Set is the batch's, the namespace's watcher is
  // the batch's watcher start under the same run token, and that token is still current.
  bool stillRuns(const SourcesCoordinator& coordinator) const {
    if (!coordinator.activeSourceNamespaces_.contains(namespace_)) return false;
    if (coordinator.currentSetIdentifier() != setId_) return false;
    const auto running = coordinator.sourceWatchers_.find(namespace_);
    if (running == coordinator.sourceWatchers_.end()) return false;
    if (running->second.identityToken != watcherIdentityToken_) return false;
    if (!(running->second.runToken == runToken_)) return false;
    const std::lock_guard guard(registry_.lock());
    return registry_.isCurrentLocked(runToken_);
  }

  // The run check of every step. A coordinator let go here is let go on the main queue.
  asio::awaitable<bool> isRunValid() const {
    auto check = [this] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      return coordinator != nullptr && stillRuns(*coordinator);
    };
    co_return co_await platform::runOn(main_, std::move(check));
  }

  // One hop to the main queue: the run check, then the pipeline's kick before the notice.
  asio::awaitable<void> publishAppliedOutcomes() {
    auto publish = [this] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      if (coordinator == nullptr || !stillRuns(*coordinator)) return;
      const std::int64_t changedCount = appliedUpsertCount_ + deletionCount_ + purgeCount_;
      if (pipelineItemCount_ > 0) pipeline_.kick();
      if (changedCount > 0) {
        postItemsMutated(namespace_, runToken_, ItemsMutationReason::delta, changedCount,
                         /*requiresSnapshotReload=*/true, coordinator->currentSetIdentifier(), registry_,
                         center_, coordinator->automationLog());
      }
    };
    co_await platform::runOn(main_, std::move(publish));
  }

  // After a fresh run check, on the main queue; false when the check failed and nothing was posted.
  asio::awaitable<bool> announceRemoval(std::string stableId, std::string filepath) {
    auto announce = [this, &stableId, &filepath] {
      const std::shared_ptr<SourcesCoordinator> coordinator = coordinator_.lock();
      if (coordinator == nullptr || !stillRuns(*coordinator)) return false;
      center_.post(quorvelItemDeleted, itemDeletedUserInfo(stableId, filepath, namespace_));
      return true;
    };
    co_return co_await platform::runOn(main_, std::move(announce));
  }

  asio::awaitable<Step> upsertMessage(const SourceChange& change) {
    if (!co_await isRunValid()) co_return Step::end;
    const fs::path file(change.path);
    const std::string fileName = file.filename().string();
    // ".partial.emlx" ends the same way.
    if (!asciiLowercased(fileName).ends_with(".emlx")) co_return Step::next;

    const std::optional<std::string> mailbox = MailSourceIndexer::mailboxName(file);
    if (mailbox) {
      // Whatever was stored for a message now in the bin or junk stays; the reconcile decides.
      if (MailSourceIndexer::isExcludedMailbox(*mailbox)) co_return Step::next;
      if (lowercasedIgnoringLocale(*mailbox).find("draft") != std::string::npos) {
        co_return co_await purgeExistingMailItem(change.path);
      }
    }
    std::error_code missing;
    if (!fs::exists(file, missing)) co_return Step::next;
    const MessageFileFacts facts = readMessageFileFacts(file);
    // Mail writes a message's file before its content; the change that fills it comes later.
    if (facts.isEmpty) co_return Step::next;
    const system_clock::time_point fileDate = facts.modifiedAt.value_or(clock_.wallNow());
    if (isBeforeCutoff(fileDate, cutoff_)) co_return Step::next;

    // A message the index does not list comes in; while the index cannot be read nobody knows
    // whether Mail deleted the message, so it waits rather than coming in unchecked.
    const EnvelopeIndexLookup lookup = parser_.lookUpEnvelopeIndexStatus(file);
    if (lookup.outcome == EnvelopeIndexLookup::Outcome::unreadable) {
      waiting_.push_back(change);
      co_return Step::next;
    }
    if (lookup.outcome == EnvelopeIndexLookup::Outcome::listed &&
        (lookup.status.isDraft || lookup.status.isDeleted)) {
      co_return co_await purgeExistingMailItem(change.path);
    }
    std::optional<ParsedMailMessage> parsed;
    try {
      parsed = parser_.parseEmlx(file, mailbox);
    } catch (...) {
      LogError(std::string(kLogPrefix) + "failed to parse " + fileName + ": " +
                   describeException(std::current_exception()),
               LogCategory::mail);
      co_return Step::next;
    }
    const system_clock::time_point messageDate = parsed->date.value_or(fileDate);
    if (isBeforeCutoff(messageDate, cutoff_)) co_return Step::next;

    Item item;
    item.sourceId = sourceId_;
    item.itemId = MailSourceIndexer::itemStableId(*parsed, file);
    item.displayName = parsed->subject;
    item.title = parsed->subject;
    item.createdAt = messageDate;
    item.modifiedAt = messageDate;
    item.wordCount = wordCount(parsed->body);
    item.metadata = MailSourceIndexer::itemMetadata(*parsed, file, messageDate, namespace_, item.itemId);
    item.content = std::move(parsed->body);
    const std::string contentHash = computeStoredContentHash(item.content);

    auto capture = [sourceId = sourceId_, stableId = item.itemId](SourcesDatabase& db) {
      return captureIngestionPipelineSnapshot(db, sourceId, stableId);
    };
    auto capturing = database_.performRead(std::move(capture));
    const std::optional<IngestionPipelineSnapshot> snapshot = co_await std::move(capturing);

    // The upsert checks the run token itself, inside the write.
    auto store = [this, &item, &contentHash, &snapshot] {
      return upsertIngestionItem(database_, item, contentHash, snapshot, kUpsertReason, runToken_, registry_);
    };
    std::exception_ptr failure;
    std::optional<SourceMutationResult<IngestionUpsertOutcome>> stored;
    try {
      auto storing = database_.performWriteThrowing(std::move(store));
      stored.emplace(co_await std::move(storing));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      LogError("Mail watcher persistence failed namespace=" + namespace_ + " stableId=" + item.itemId + ": " +
                   describeException(failure),
               LogCategory::database);
      co_await publishAppliedOutcomes();
      co_return Step::end;
    }
    if (stored->isStale()) {
      // Refused although the run stands (the source row went inactive or changed): only this
      // message is left out.
      co_return registry_.isCurrent(runToken_) ? Step::next : Step::end;
    }
    ++appliedUpsertCount_;
    if (stored->value().requiresPipelineProcessing) ++pipelineItemCount_;
    co_return Step::next;
  }

  // The item stored for the file's own path, in any source, goes; none stored lets the upsert phase
  // go on without a trace.
  asio::awaitable<Step> purgeExistingMailItem(const std::string& filepath) {
    auto find = [sourceId = sourceId_, filepath](SourcesDatabase& db) {
      return watcher_batch::findDeletionTarget(db, sourceId, std::nullopt, filepath);
    };
    auto finding = database_.performRead(std::move(find));
    const std::optional<watcher_batch::DeletionTarget> target = co_await std::move(finding);
    if (!target) co_return Step::next;
    if (!co_await isRunValid()) co_return Step::end;

    std::exception_ptr failure;
    const Removal removal = co_await removeItem(target->rowId, kPurgeOperation, failure);
    if (removal == Removal::failed) {
      LogError("Mail purge persistence failed namespace=" + namespace_ +
                   " itemId=" + std::to_string(target->rowId) + ": " + describeException(failure),
               LogCategory::database);
    }
    if (removal != Removal::applied) {
      co_await publishAppliedOutcomes();
      co_return Step::end;
    }
    ++purgeCount_;
    if (!co_await announceRemoval(target->stableId.value_or(std::string()), filepath)) co_return Step::end;
    co_return Step::next;
  }

  asio::awaitable<Step> deleteMessageItem(const SourceChange& change) {
    if (!co_await isRunValid()) co_return Step::end;
    // By the stable id the watcher knew, else by the path: an item whose stored path moved on is
    // still found by its id.
    auto find = [sourceId = sourceId_, stableId = watcher_batch::metadataItemId(change.metadata),
                 path = change.path](SourcesDatabase& db) {
      return watcher_batch::findDeletionTarget(db, sourceId, stableId, path);
    };
    auto finding = database_.performRead(std::move(find));
    const std::optional<watcher_batch::DeletionTarget> target = co_await std::move(finding);
    if (!target) {
      LogWarning(std::string(kLogPrefix) + "Could not find item to delete for path: " + change.path,
                 LogCategory::mail);
      co_return Step::next;
    }
    if (!co_await isRunValid()) co_return Step::end;

    std::exception_ptr failure;
    const Removal removal = co_await removeItem(target->rowId, kDeleteOperation, failure);
    if (removal == Removal::failed) {
      LogError("Mail watcher deletion persistence failed namespace=" + namespace_ +
                   " itemId=" + std::to_string(target->rowId) + ": " + describeException(failure),
               LogCategory::database);
    }
    if (removal != Removal::applied) {
      co_await publishAppliedOutcomes();
      co_return Step::end;
    }
    ++deletionCount_;
    LogSuccess("Deleted mail item " + std::to_string(target->rowId) + " for path: " + change.path,
               LogCategory::mail);
    if (!co_await announceRemoval(target->stableId.value_or(std::string()), change.path)) co_return Step::end;
    co_return Step::next;
  }

  // One strict single-item delete under the operation's name: refused as stale for a token that
  // is no longer current, a source row that no longer matches it or is inactive, and a row of
  // another source.
  asio::awaitable<Removal> removeItem(std::int64_t rowId, std::string_view operation,
                                      std::exception_ptr& failure) {
    auto remove = [this, rowId, operation] {
      return database_.performSourceMutation(
          runToken_, registry_, rowId, /*requireActive=*/true, operation, [&] {
            database_.withStrictMutationSavepoint(
                operation, [&] { database_.items().deleteItemWithArtifactsThrowing(rowId, operation); });
          });
    };
    std::optional<SourceMutationResult<void>> removed;
    try {
      auto removing = database_.performWriteThrowing(std::move(remove));
      removed.emplace(co_await std::move(removing));
    } catch (...) {
      failure = std::current_exception();
      co_return Removal::failed;
    }
    co_return removed->isApplied() ? Removal::applied : Removal::stale;
  }

  // "last_scan_completed" and the configuration's lastSyncAt in one write; whatever that write
  // comes to, what the batch applied is announced.
  asio::awaitable<void> recordSyncCompletion() {
    const system_clock::time_point completedAt = clock_.wallNow();
    if (!co_await isRunValid()) co_return;
    auto readConfig = [sourceNamespace = namespace_](SourcesDatabase& db) {
      return db.sources().getMailConfig(sourceNamespace);
    };
    auto reading = database_.performRead(std::move(readConfig));
    std::optional<MailSourceConfig> config = co_await std::move(reading);
    if (config) config->lastSyncAt = completedAt;
    if (!co_await isRunValid()) co_return;

    auto record = [this, completedAt, &config] {
      return database_.performSourceMutation(
          runToken_, registry_, std::nullopt, /*requireActive=*/true, kCompletionOperation, [&] {
            database_.withStrictMutationSavepoint(kCompletionOperation, [&] {
              database_.sources().recordSourceSyncCompletionAtomically(runToken_.sourceId, completedAt,
                                                                       config, kCompletionOperation);
            });
          });
    };
    try {
      auto recording = database_.performWriteThrowing(std::move(record));
      (void)co_await std::move(recording);
    } catch (...) {
      LogError("Mail watcher completion persistence failed namespace=" + namespace_ + ": " +
                   describeException(std::current_exception()),
               LogCategory::database);
    }
    co_await publishAppliedOutcomes();
  }

  void logNothingApplied() const {
    LogInfo(std::string(kLogPrefix) + "no applied changes; skipping lastSync update for " + namespace_,
            LogCategory::mail);
  }

  const std::weak_ptr<SourcesCoordinator> coordinator_;
  const asio::any_io_executor main_;
  SourcesDatabase& database_;
  SourceLifecycleRegistry& registry_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;
  ProcessingPipelineControl& pipeline_;
  const MailMessageParsing& parser_;
  const std::string namespace_;
  const std::string setId_;
  const std::string watcherIdentityToken_;
  const SourceRunToken runToken_;

  std::int64_t sourceId_ = 0;
  std::optional<system_clock::time_point> cutoff_;
  std::int64_t appliedUpsertCount_ = 0;
  std::int64_t pipelineItemCount_ = 0;
  std::int64_t purgeCount_ = 0;
  std::int64_t deletionCount_ = 0;
  std::vector<SourceChange> waiting_;
};

asio::awaitable<void> SourcesCoordinator::processMailWatcherChanges(
    std::weak_ptr<SourcesCoordinator> weak, asio::any_io_executor main, std::vector<SourceChange> changes,
    std::string sourceNamespace, std::string setIdSnapshot, std::string watcherIdentityToken,
    SourceRunToken runToken) {
  auto make = [&]() -> std::optional<MailWatcherBatch> {
    const std::shared_ptr<SourcesCoordinator> coordinator = weak.lock();
    if (coordinator == nullptr) return std::nullopt;
    return MailWatcherBatch(*coordinator, main, sourceNamespace, setIdSnapshot, watcherIdentityToken,
                            runToken);
  };
  std::optional<MailWatcherBatch> batch = co_await platform::runOn(main, std::move(make));
  if (!batch) {
    // The first run check would have found the coordinator gone.
    MailWatcherBatch::logDroppedPreflight(sourceNamespace);
    co_return;
  }
  co_await batch->run(std::move(changes));

  std::vector<SourceChange> waiting = batch->takeWaiting();
  if (waiting.empty()) co_return;
  LogWarning(std::string(kLogPrefix) + std::to_string(waiting.size()) +
                 " message files wait for a readable Envelope Index for " + sourceNamespace,
             LogCategory::mail);
  // A batch of their own, later and under the same checks: a watcher stopped meanwhile drops them,
  // and the watcher does not report a file again unless it changes.
  auto retry = [](std::weak_ptr<SourcesCoordinator> weak, asio::any_io_executor main, platform::Clock& clock,
                  std::vector<SourceChange> waiting, std::string sourceNamespace, std::string setIdSnapshot,
                  std::string watcherIdentityToken, SourceRunToken runToken) -> asio::awaitable<void> {
    co_await clock.sleep(main, kMailEnvelopeIndexRetryDelay);
    if (weak.expired()) co_return;
    auto again = processMailWatcherChanges(std::move(weak), main, std::move(waiting),
                                           std::move(sourceNamespace), std::move(setIdSnapshot),
                                           std::move(watcherIdentityToken), std::move(runToken));
    co_await std::move(again);
  };
  platform::coSpawn(main, retry(std::move(weak), main, batch->clock(), std::move(waiting), sourceNamespace,
                                setIdSnapshot, watcherIdentityToken, runToken));
}

}  // namespace quorvel
