#include "sources/mail/MailIndexWorker.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include <unicode/calendar.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/text/TextUtils.h"
#include "core/time/CurrentCalendar.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/mail/MailScanBatchQueue.h"

namespace quorvel {

namespace {

// A known message dated no later than this after its last indexing is taken as unchanged.
constexpr std::chrono::seconds kLastIndexedTolerance{1};

std::optional<std::string> metadataString(const nlohmann::json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

MailIndexWorker::SessionBuildStop::SessionBuildStop(Kind kind)
    : std::runtime_error("The Mail index run token is no longer current."), kind(kind) {}

MailIndexWorker::SessionBuildFailure::SessionBuildFailure(SessionBuildResult partial,
                                                          std::exception_ptr underlying)
    : std::runtime_error(describeException(underlying)),
      partial(std::move(partial)),
      underlying(std::move(underlying)) {}

// What one build gathers; lives in the build's frame.
struct MailIndexWorker::Build {
  std::string sourceNamespace;
  std::int64_t sourceId = 0;
  SourceRunToken runToken;
  std::set<std::string, std::less<>> knownKeys;
  std::unique_ptr<icu::Calendar> calendar;
  SessionBuildResult result;
};

MailIndexWorker::MailIndexWorker(SourceIndexer& indexer, SourcesDatabase& database,
                                 SourceLifecycleRegistry& lifecycleRegistry, Options options)
    : indexer_(indexer),
      database_(database),
      lifecycleRegistry_(lifecycleRegistry),
      scanExecutor_(options.scanExecutor ? options.scanExecutor : platform::GlobalQueue::shared().executor()),
      makeCalendar_(options.makeCalendar ? std::move(options.makeCalendar) : makeCurrentCalendar),
      upsert_(options.upsert ? std::move(options.upsert) : Upsert(upsertIngestionItem)),
      scans_(std::make_shared<RunningScans>()),
      queue_(options.queue ? std::move(options.queue)
                           : std::make_unique<platform::SerialQueue>(
                                 std::string(kQueueLabel), platform::GlobalQueue::shared().executor())) {}

MailIndexWorker::~MailIndexWorker() {
  std::unique_lock lock(scans_->mutex);
  for (const std::weak_ptr<MailScanBatchQueue>& weak : scans_->queues) {
    if (auto batches = weak.lock()) batches->close();
  }
  scans_->ended.wait(lock, [this] { return scans_->running == 0; });
}

asio::awaitable<MailIndexWorker::SessionBuildResult> MailIndexWorker::buildSession(
    std::string sourceNamespace, std::optional<SourceIndexer::Bookmark> bookmark, std::int64_t sourceId,
    SourceRunToken runToken, std::function<void()> progress) {
  auto building = build(std::move(sourceNamespace), std::move(bookmark), sourceId, std::move(runToken),
                        std::move(progress));
  // Detached: a build stops on a stale token only, and the index session looks at its task's
  // cancellation once the build is back.
  co_return co_await platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), std::move(building)));
}

asio::awaitable<MailIndexWorker::SessionBuildResult> MailIndexWorker::build(
    std::string sourceNamespace, std::optional<SourceIndexer::Bookmark> bookmark, std::int64_t sourceId,
    SourceRunToken runToken, std::function<void()> progress) {
  Build build;
  build.sourceNamespace = sourceNamespace;
  build.sourceId = sourceId;
  build.runToken = std::move(runToken);
  build.calendar = makeCalendar_();

  auto readKeys = [sourceId](SourcesDatabase& db) { return db.items().getAllItemIdsForSource(sourceId); };
  const std::vector<std::string> keys = co_await database_.performRead(std::move(readKeys));
  build.knownKeys.insert(keys.begin(), keys.end());

  auto batches = std::make_shared<MailScanBatchQueue>(kMaxWaitingBatches);
  startScan(batches, std::move(sourceNamespace), std::move(bookmark));

  std::exception_ptr failure;
  try {
    while (true) {
      auto taking = batches->next();
      std::optional<MailScanBatchQueue::Batch> batch = co_await std::move(taking);
      if (!batch) break;
      for (IndexedFile& file : *batch) {
        auto storing = storeFile(build, std::move(file));
        co_await std::move(storing);
      }
      if (progress) progress();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The scan may still be reading: its later batches are dropped without holding it up.
  batches->close();
  if (!failure) co_return std::move(build.result);
  try {
    std::rethrow_exception(failure);
  } catch (const SessionBuildFailure&) {
    throw;
  } catch (...) {
    throw SessionBuildFailure(std::move(build.result), failure);
  }
}

asio::awaitable<void> MailIndexWorker::storeFile(Build& build, IndexedFile file) {
  const std::string key = itemKey(file);
  std::string_view reason = kNewItemReason;
  if (build.knownKeys.contains(key)) {
    auto readLastIndexed = [path = file.path](SourcesDatabase& db) {
      return db.items().getLastIndexed(path);
    };
    const std::optional<DbDate> lastIndexed = co_await database_.performRead(std::move(readLastIndexed));
    if (lastIndexed && file.modifiedDate <= *lastIndexed + kLastIndexedTolerance) co_return;
    reason = kContentChangedReason;
  }

  Item item = buildItem(file, build.sourceNamespace, build.sourceId);
  auto capture = [sourceId = build.sourceId, key](SourcesDatabase& db) {
    return captureIngestionPipelineSnapshot(db, sourceId, key);
  };
  const std::optional<IngestionPipelineSnapshot> snapshot =
      co_await database_.performRead(std::move(capture));
  const std::string contentHash = computeStoredContentHash(item.content);

  auto store = [this, &item, &contentHash, &snapshot, reason, &token = build.runToken] {
    return upsert_(database_, item, contentHash, snapshot, reason, token, lifecycleRegistry_);
  };
  const SourceMutationResult<IngestionUpsertOutcome> stored =
      co_await database_.performWriteThrowing(std::move(store));
  if (stored.isStale()) throw SessionBuildStop(SessionBuildStop::Kind::stale);

  const IngestionUpsertOutcome& outcome = stored.value();
  build.knownKeys.insert(key);
  ++build.result.appliedMutationCount;
  build.result.affectedDays.insert(startOfLocalDay(*build.calendar, file.modifiedDate));
  if (outcome.requiresPipelineProcessing) {
    build.result.items.push_back(storedSessionItem(std::move(file), outcome.itemId));
  }
}

void MailIndexWorker::startScan(const std::shared_ptr<MailScanBatchQueue>& batches,
                                std::string sourceNamespace,
                                std::optional<SourceIndexer::Bookmark> bookmark) {
  {
    const std::lock_guard lock(scans_->mutex);
    std::erase_if(scans_->queues,
                  [](const std::weak_ptr<MailScanBatchQueue>& weak) { return weak.expired(); });
    scans_->queues.push_back(batches);
    ++scans_->running;
  }
  // The scan reads without suspending between files, so it gets a thread of its own to block.
  auto scan = [](SourceIndexer& indexer, std::shared_ptr<MailScanBatchQueue> batches,
                 std::string sourceNamespace, std::optional<SourceIndexer::Bookmark> bookmark,
                 std::shared_ptr<RunningScans> scans) -> asio::awaitable<void> {
    std::exception_ptr error;
    try {
      SourceIndexer::BatchHandler onBatch = [batches](const std::vector<IndexedFile>& batch) {
        (void)batches->push(batch);
      };
      auto scanning =
          indexer.scan(std::move(sourceNamespace), std::move(bookmark), kScanBatchSize, std::move(onBatch));
      // What the scan returns was delivered batch by batch already.
      (void)co_await std::move(scanning);
    } catch (...) {
      error = std::current_exception();
    }
    batches->finish(error);
    batches.reset();
    const std::lock_guard lock(scans->mutex);
    --scans->running;
    scans->ended.notify_all();
  };
  platform::coSpawn(scanExecutor_,
                    scan(indexer_, batches, std::move(sourceNamespace), std::move(bookmark), scans_));
}

std::string MailIndexWorker::itemKey(const IndexedFile& file) {
  return file.stableId ? *file.stableId : "path:" + file.path;
}

Item MailIndexWorker::buildItem(const IndexedFile& file, const std::string& sourceNamespace,
                                std::int64_t sourceId) {
  nlohmann::json metadata =
      file.metadata && file.metadata->is_object() ? *file.metadata : nlohmann::json::object();
  Item item;
  item.sourceId = sourceId;
  item.itemId = itemKey(file);
  const std::string title = trimWhitespaceAndNewlines(metadataString(metadata, "title").value_or(""));
  item.title = title.empty() ? std::filesystem::path(file.path).stem().string() : title;
  item.displayName =
      metadataString(metadata, "display_name").value_or(metadataString(metadata, "url").value_or(file.path));
  item.content = file.content;
  item.wordCount = wordCount(file.content);
  metadata["namespace"] = sourceNamespace;
  if (!metadata.contains("filepath")) metadata["filepath"] = file.path;
  item.metadata = std::move(metadata);
  item.createdAt = file.modifiedDate;
  item.modifiedAt = file.modifiedDate;
  return item;
}

}  // namespace quorvel
