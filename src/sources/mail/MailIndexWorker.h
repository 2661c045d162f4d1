// Stores the messages of one Mail account as items for an index session. An actor on its own
// queue, so the main queue never waits for it: the Mail scan reads the account on a thread of its
// own and hands its batches over a short queue, and the worker stores each new or changed message
// under the source's run token while the scan reads on. The source coordinator creates one on
// first use and keeps it; it touches no coordinator state and keeps nothing between builds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "database/Statement.h"
#include "database/sources/SourceLifecycle.h"
#include "platform/SerialQueue.h"
#include "sources/indexing/IndexSession.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/SourceIndexer.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace quorvel {

class MailScanBatchQueue;
class SourceLifecycleRegistry;
class SourcesDatabase;

class MailIndexWorker {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.mail-index-worker";
  static constexpr std::int64_t kScanBatchSize = 50;
  // Batches read ahead of storing; the scan waits while this many wait.
  static constexpr std::size_t kMaxWaitingBatches = 4;
  static constexpr std::string_view kNewItemReason = "Index: new item";
  static constexpr std::string_view kContentChangedReason = "Index: content changed";

  // One stored message the processing pipeline still has to work on.
  using SessionItem = IndexSessionItem;

  struct SessionBuildResult {
    // In scan order; only items whose upsert asked for pipeline work.
    std::vector<SessionItem> items;
    // The start of the local day of every applied item's date.
    std::set<DbDate> affectedDays;
    // Applied upserts: new, changed and merely re-stamped items.
    std::int64_t appliedMutationCount = 0;
    bool operator==(const SessionBuildResult&) const = default;
  };

  // Why a build stopped of its own accord: a write refused the run token.
  class SessionBuildStop : public std::runtime_error {
   public:
    enum class Kind { stale };
    explicit SessionBuildStop(Kind kind);
    Kind kind;
  };

  // The one error a build throws: what was written before it stopped, and why it stopped.
  class SessionBuildFailure : public std::runtime_error {
   public:
    SessionBuildFailure(SessionBuildResult partial, std::exception_ptr underlying);
    SessionBuildResult partial;
    std::exception_ptr underlying;
  };

  // The store of one item, as upsertIngestionItem does it.
  using Upsert = std::function<SourceMutationResult<IngestionUpsertOutcome>(
      SourcesDatabase&, const Item&, std::string_view newContentHash,
      const std::optional<IngestionPipelineSnapshot>&, std::string_view reason, const SourceRunToken&,
      SourceLifecycleRegistry&)>;

  struct Options {
    // The worker's queue: a strand over the global queue when null.
    std::unique_ptr<platform::SerialQueue> queue;
    // Where scans run; they block a thread of it while the queue is full. The global queue when empty.
    asio::any_io_executor scanExecutor;
    // The calendar of the affected days: the user's current one when empty.
    std::function<std::unique_ptr<icu::Calendar>()> makeCalendar;
    // upsertIngestionItem when empty.
    Upsert upsert;
  };

  MailIndexWorker(SourceIndexer& indexer, SourcesDatabase& database,
                  SourceLifecycleRegistry& lifecycleRegistry, Options options = {});
  // Ends the waits of scans still running and waits for them to return: they read through the
  // indexer, which goes away after the worker.
  ~MailIndexWorker();
  MailIndexWorker(const MailIndexWorker&) = delete;
  MailIndexWorker& operator=(const MailIndexWorker&) = delete;

  // Scans the source and stores every new or changed message under runToken, on the worker's
  // queue; progress, when given, is called there after each batch. Throws only SessionBuildFailure:
  // everything stored before it stays stored. The bookmark is handed to the scan, which ignores it.
  asio::awaitable<SessionBuildResult> buildSession(std::string sourceNamespace,
                                                   std::optional<SourceIndexer::Bookmark> bookmark,
                                                   std::int64_t sourceId, SourceRunToken runToken,
                                                   std::function<void()> progress);

  platform::SerialQueue& queue() const { return *queue_; }

  // "path:" and the path when the file has no stable id.
  static std::string itemKey(const IndexedFile& file);
  // The item stored for a scanned file: its title, display name, word count and metadata.
  static Item buildItem(const IndexedFile& file, const std::string& sourceNamespace, std::int64_t sourceId);

 private:
  // Scans that have not returned yet, and the queues they feed.
  struct RunningScans {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::weak_ptr<MailScanBatchQueue>> queues;
    std::int64_t running = 0;
  };
  struct Build;

  asio::awaitable<SessionBuildResult> build(std::string sourceNamespace,
                                            std::optional<SourceIndexer::Bookmark> bookmark,
                                            std::int64_t sourceId, SourceRunToken runToken,
                                            std::function<void()> progress);
  // Stores one file, unless it is known and not newer than its last indexing.
  asio::awaitable<void> storeFile(Build& build, IndexedFile file);
  void startScan(const std::shared_ptr<MailScanBatchQueue>& batches, std::string sourceNamespace,
                 std::optional<SourceIndexer::Bookmark> bookmark);

  SourceIndexer& indexer_;
  SourcesDatabase& database_;
  SourceLifecycleRegistry& lifecycleRegistry_;
  asio::any_io_executor scanExecutor_;
  std::function<std::unique_ptr<icu::Calendar>()> makeCalendar_;
  Upsert upsert_;
  std::shared_ptr<RunningScans> scans_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorvel
