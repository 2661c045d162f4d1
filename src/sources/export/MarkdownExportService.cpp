/*
 * Runs Markdown exports as worker coroutines on a separate executor while a main-queue coroutine
 * awaits them. Each export, name suggestion, count or listing goes through one of two wrappers and
 * resumes its caller with a value or an exception. The folder export uses the wrapper that carries
 * a shared cancel flag; the single export, the name suggestion, the counts and the listing use the
 * one that runs to the end. A folder export reads rows in batches, writes one file at a time and
 * sends progress back to the main queue. Unusable destinations are thrown, while failed writes are
 * counted in the result.
 */
#include "sources/export/MarkdownExportService.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/AtomicFile.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/export/MarkdownExportError.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Set when the task that awaits a worker is cancelled; the worker reads it between its steps.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the worker hands back to the task awaiting it.
template <class T>
struct WorkerOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// Catches whatever the worker throws, so the spawned task itself ends normally and the error
// travels in the outcome instead. When it ends, either the value or the error is set.
template <class T>
asio::awaitable<void> runCapturing(asio::awaitable<T> worker, std::shared_ptr<WorkerOutcome<T>> outcome) {
  try {
    outcome->value.emplace(co_await std::move(worker));
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

// Starts the worker on its executor as a task of its own (a cancellation of the caller does not
// interrupt its waits) and resumes the caller with its value or error once it has ended. A
// cancellation of the caller meanwhile only sets the flag, which the worker checks itself.
template <class T>
asio::awaitable<T> awaitIndependentWorker(asio::any_io_executor workerExecutor, asio::awaitable<T> worker,
                                          CancelFlag cancelled) {
  auto outcome = std::make_shared<WorkerOutcome<T>>();
  // The captures are references into this coroutine's frame, which stays suspended at the co_await
  // below until the worker has ended.
  auto initiation = [&workerExecutor, &worker, &outcome, &cancelled](auto handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The flag is captured by copy, so the slot's handler keeps it alive by itself.
      slot.assign([flag = cancelled](asio::cancellation_type) { flag->store(true); });
    }
    // The caller resumes on its own executor, never inside the worker's.
    asio::co_spawn(workerExecutor, runCapturing(std::move(worker), outcome),
                   [resume = platform::resumptionOf(std::move(handler))](std::exception_ptr) { resume(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

// A worker that nothing cancels: it runs to its end, whatever happens to the caller meanwhile, as
// a single file written halfway or a count cut short helps nobody.
template <class T>
asio::awaitable<T> awaitUncancellableWorker(asio::any_io_executor workerExecutor, asio::awaitable<T> worker) {
  return platform::detachedFromCancellation(platform::awaitOn(std::move(workerExecutor), std::move(worker)));
}

// What a worker needs, copied in, so that it refers to nothing of the service's.
struct WorkerContext {
  SourcesDatabase* database = nullptr;
  platform::MainQueue* mainQueue = nullptr;
  const DateStringCache* dates = nullptr;
};

// Reads the rows of the given ids. Callers match the rows by itemId rather than by position and
// deal with an absent id themselves.
asio::awaitable<std::vector<MarkdownExportRow>> loadRows(SourcesDatabase& database,
                                                         std::vector<std::int64_t> ids) {
  auto reading = database.performRead(
      [ids = std::move(ids)](SourcesDatabase& db) { return db.items().loadMarkdownExportRows(ids); });
  co_return co_await std::move(reading);
}

// An empty identifier counts as none, so the later dereferences of stableUUID are reached only
// with a non-empty value.
bool hasStableUUID(const MarkdownExportRow& row) { return row.stableUUID && !row.stableUUID->empty(); }

// Throws for an empty path, an absent row or an absent identifier, but reports a failed write as a
// result with failed at 1, so a caller has to look at both. The checks come before the write, so
// these throws leave an existing file untouched.
asio::awaitable<MarkdownExportResult> runSingleExport(WorkerContext context, std::int64_t itemId,
                                                      fs::path to) {
  if (to.empty()) throw MarkdownExportError::invalidFile();
  auto loading = loadRows(*context.database, {itemId});
  const std::vector<MarkdownExportRow> rows = co_await std::move(loading);
  const MarkdownExportRow* row = nullptr;
  for (const MarkdownExportRow& candidate : rows) {
    if (candidate.itemId == itemId) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) throw MarkdownExportError::itemNotFound();
  if (!hasStableUUID(*row)) throw MarkdownExportError::missingStableUUID();

  MarkdownExportResult result;
  const std::string body = trimWhitespaceAndNewlines(MarkdownExport::markdownExportResolvedContent(*row));
  // An item with nothing but whitespace is a normal result, not an error: skippedEmpty becomes 1
  // and no file is created or replaced.
  if (body.empty()) {
    result.skippedEmpty = 1;
    co_return result;
  }
  const std::string document =
      MarkdownExport::markdownExportMarkdown(*row->stableUUID, row->originalURL, body);
  try {
    // The user chose this file in a save panel, which already asked about replacing it.
    platform::writeFileAtomically(to, document, MarkdownExportService::kFileMode);
    result.exported = 1;
  } catch (...) {
    result.failed = 1;
    result.failureDetails.push_back("Failed writing " + to.filename().string() + ": " +
                                    describeFailureCause(std::current_exception()));
  }
  co_return result;
}

asio::awaitable<std::optional<std::string>> suggestName(WorkerContext context, std::int64_t itemId,
                                                        MarkdownExportFilenameContext filenameContext) {
  auto loading = loadRows(*context.database, {itemId});
  const std::vector<MarkdownExportRow> rows = co_await std::move(loading);
  for (const MarkdownExportRow& row : rows) {
    if (row.itemId == itemId) {
      co_return MarkdownExport::markdownExportFileName(row, filenameContext, std::nullopt,
                                                       MarkdownExport::kMaxFileNameBytes, *context.dates);
    }
  }
  co_return std::nullopt;
}

// One folder export; its counts and details grow as it goes.
class FolderExport {
 public:
  FolderExport(WorkerContext context, std::vector<std::int64_t> ids, fs::path folder,
               MarkdownExportFilenameContext filenameContext, MarkdownExportService::ProgressHandler progress,
               CancelFlag cancelled)
      : context_(context),
        ids_(std::move(ids)),
        folder_(std::move(folder)),
        filenameContext_(std::move(filenameContext)),
        progress_(std::move(progress)),
        cancelled_(std::move(cancelled)) {}

  asio::awaitable<MarkdownExportResult> run() {
    // A symbolic link to a folder is a folder the user chose.
    std::error_code error;
    // The error_code overload keeps is_directory from throwing: a path that cannot be examined
    // gives false and ends as invalidFolder. With an empty id list this check still runs, then an
    // all-zero result is returned.
    if (folder_.empty() || !fs::is_directory(folder_, error)) throw MarkdownExportError::invalidFolder();
    const auto total = static_cast<std::int64_t>(ids_.size());
    // With 450 ids and a batch size of 200, the ranges are 0 to 200, 200 to 400 and 400 to 450,
    // end excluded.
    for (std::size_t start = 0; start < ids_.size(); start += MarkdownExportService::kBatchSize) {
      // Checked here to spare a database read and again before each item, so a file being written
      // is finished first.
      if (isCancelled()) co_return canceledResult();
      const std::size_t end = std::min(ids_.size(), start + MarkdownExportService::kBatchSize);
      std::vector<std::int64_t> batch(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                                      ids_.begin() + static_cast<std::ptrdiff_t>(end));
      auto loading = loadRows(*context_.database, batch);
      std::vector<MarkdownExportRow> rows = co_await std::move(loading);
      // Keyed by id so that the files follow the order of ids_ whatever order the rows come in;
      // when two items want the same name, the earlier id gets to claim it first.
      std::map<std::int64_t, MarkdownExportRow> rowsById;
      for (MarkdownExportRow& row : rows) rowsById.emplace(row.itemId, std::move(row));
      for (std::size_t index = start; index < end; ++index) {
        if (isCancelled()) co_return canceledResult();
        const std::int64_t id = ids_[index];
        const auto found = rowsById.find(id);
        if (found == rowsById.end()) {
          fail("Item " + std::to_string(id) + " could not be loaded for export.");
          continue;
        }
        std::optional<std::string> fileName;
        if (!exportRow(found->second, fileName)) continue;
        // completed is the position in the id list, not the number of files written. Of five ids
        // with the third absent from the database, the reports say 1, 2, 4 and 5 of 5. An empty
        // item is reported too, without a file name.
        auto reporting =
            report(MarkdownExportProgress{static_cast<std::int64_t>(index) + 1, total, fileName});
        co_await std::move(reporting);
      }
    }
    co_return result_;
  }

 private:
  bool isCancelled() const { return cancelled_->load(); }

  MarkdownExportResult canceledResult() {
    result_.canceled = true;
    return result_;
  }

  // The count grows with every failure while the details stop at the cap: 15 failures give failed
  // = 15 and 12 details.
  void fail(std::string detail) {
    ++result_.failed;
    if (result_.failureDetails.size() < MarkdownExportService::kMaxFailureDetails) {
      result_.failureDetails.push_back(std::move(detail));
    }
  }

  // Writes the row's file, or counts it as empty (no name) or failed; false when it is to send no
  // progress report.
  bool exportRow(const MarkdownExportRow& row, std::optional<std::string>& fileName) {
    // Checked before the content, so an item without an identifier counts as failed even when it
    // is also empty.
    if (!hasStableUUID(row)) {
      fail("Item " + std::to_string(row.itemId) +
           " is missing a stable identifier and could not be exported.");
      return false;
    }
    const std::string body = trimWhitespaceAndNewlines(MarkdownExport::markdownExportResolvedContent(row));
    if (body.empty()) {
      ++result_.skippedEmpty;
      return true;
    }
    const std::string document =
        MarkdownExport::markdownExportMarkdown(*row.stableUUID, row.originalURL, body);
    MarkdownExportFileNameChoice choice = MarkdownExport::freeMarkdownExportFileName(
        row, filenameContext_, folder_, std::nullopt, MarkdownExport::kMaxFileNameBytes, *context_.dates);
    while (true) {
      try {
        // Claimed only while free: a file that took the name since it was found free stays.
        platform::writeFileAtomically(folder_ / choice.name, document, MarkdownExportService::kFileMode,
                                      platform::AtomicFilePlacement::noReplace);
        ++result_.exported;
        break;
      } catch (const std::system_error& error) {
        // Another file took the name between the search and the write. The search starts again
        // from the suffix after the one just tried, so the loop moves on rather than meeting the
        // same name again. Nothing is counted until a write succeeds or fails for another reason.
        if (error.code() == std::errc::file_exists) {
          choice = MarkdownExport::freeMarkdownExportFileName(
              row, filenameContext_, folder_, MarkdownExport::nextCollisionSuffix(choice.suffix),
              MarkdownExport::kMaxFileNameBytes, *context_.dates);
          continue;
        }
        // An error on one file is recorded and the export goes on with the next item.
        fail("Failed writing " + choice.name + ": " + describeFailureCause(std::current_exception()));
        break;
      } catch (...) {
        fail("Failed writing " + choice.name + ": " + describeFailureCause(std::current_exception()));
        break;
      }
    }
    // Set after a failed write too, so the progress shows the name that was tried last.
    fileName = choice.name;
    return true;
  }

  // Hands the report to the main queue and returns once the handler has run there.
  asio::awaitable<void> report(MarkdownExportProgress progress) {
    if (!progress_) co_return;
    // The captured this stays valid, since run awaits the delivery before it goes on and the
    // export object outlives run. A slow handler therefore slows the export.
    auto delivery = [this, progress = std::move(progress)] { progress_(progress); };
    auto delivering = platform::runOn(context_.mainQueue->executor(), std::move(delivery));
    co_await std::move(delivering);
  }

  WorkerContext context_;
  std::vector<std::int64_t> ids_;
  fs::path folder_;
  MarkdownExportFilenameContext filenameContext_;
  MarkdownExportService::ProgressHandler progress_;
  // Written by the cancellation handler of the awaiting task and read here on the worker, hence
  // atomic.
  CancelFlag cancelled_;
  MarkdownExportResult result_;
};

// Owns the export in its own frame, because run is a member coroutine that keeps using the object
// across its suspensions.
asio::awaitable<MarkdownExportResult> runFolderExport(std::unique_ptr<FolderExport> folderExport) {
  auto running = folderExport->run();
  co_return co_await std::move(running);
}

}  // namespace

MarkdownExportService::MarkdownExportService(SourcesDatabase& database, platform::MainQueue& mainQueue,
                                             asio::any_io_executor workerExecutor,
                                             const DateStringCache& dates)
    : database_(database), mainQueue_(mainQueue), workerExecutor_(std::move(workerExecutor)), dates_(dates) {}

// Ends the program when called elsewhere. An asio awaitable starts its body only when awaited, so
// in the operations below the check tests the queue of the awaiting coroutine, not of the code
// that created the awaitable.
void MarkdownExportService::assertOnMain(const char* operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError(std::string("MarkdownExportService.") + operation + " must run on the main queue");
  }
}

asio::awaitable<MarkdownExportResult> MarkdownExportService::exportItemAsMarkdown(
    std::int64_t itemId, fs::path to, MarkdownExportFilenameContext /*filenameContext*/) const {
  assertOnMain("exportItemAsMarkdown");
  const WorkerContext context{&database_, &mainQueue_, &dates_};
  auto exporting = awaitUncancellableWorker(workerExecutor_, runSingleExport(context, itemId, std::move(to)));
  co_return co_await std::move(exporting);
}

asio::awaitable<MarkdownExportResult> MarkdownExportService::exportItemsAsMarkdown(
    std::vector<std::int64_t> itemIds, fs::path to, MarkdownExportFilenameContext filenameContext,
    ProgressHandler progress) const {
  assertOnMain("exportItemsAsMarkdown");
  const WorkerContext context{&database_, &mainQueue_, &dates_};
  // One flag per export with two holders: awaitIndependentWorker sets it when the caller is
  // cancelled, and the FolderExport reads it. Cancelling one export thus leaves others running.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Repeated ids are dropped first, so 7, 3, 7 gives at most two files and a progress total of 2.
  auto folderExport = std::make_unique<FolderExport>(
      context, SourcesCoordinator::dedupePreservingOrder(itemIds), std::move(to), std::move(filenameContext),
      std::move(progress), cancelled);
  auto exporting =
      awaitIndependentWorker(workerExecutor_, runFolderExport(std::move(folderExport)), cancelled);
  co_return co_await std::move(exporting);
}

asio::awaitable<MarkdownExportResult> MarkdownExportService::exportAllItemsAsMarkdown(
    fs::path to, ProgressHandler progress) const {
  assertOnMain("exportAllItemsAsMarkdown");
  // The ids are listed once, up front: an item added later is not exported, and one whose row is
  // gone when its batch is read counts as failed.
  auto listing = listAllItemIdsForMarkdownExport();
  std::vector<std::int64_t> ids = co_await std::move(listing);
  auto exporting = exportItemsAsMarkdown(std::move(ids), std::move(to),
                                         MarkdownExportFilenameContext::dateAndTitle(), std::move(progress));
  co_return co_await std::move(exporting);
}

asio::awaitable<std::optional<std::string>> MarkdownExportService::suggestedMarkdownExportFileName(
    std::int64_t itemId, MarkdownExportFilenameContext filenameContext) const {
  assertOnMain("suggestedMarkdownExportFileName");
  auto naming = awaitUncancellableWorker(
      workerExecutor_,
      suggestName(WorkerContext{&database_, &mainQueue_, &dates_}, itemId, std::move(filenameContext)));
  co_return co_await std::move(naming);
}

asio::awaitable<MarkdownExportCounts> MarkdownExportService::markdownExportCounts() const {
  assertOnMain("markdownExportCounts");
  auto counting = awaitUncancellableWorker(workerExecutor_, database_.performRead([](SourcesDatabase& db) {
    return db.items().getMarkdownExportCounts();
  }));
  co_return co_await std::move(counting);
}

asio::awaitable<std::vector<std::int64_t>> MarkdownExportService::listAllItemIdsForMarkdownExport() const {
  assertOnMain("listAllItemIdsForMarkdownExport");
  // This wrapper shields the read, so a cancellation during exportAllItemsAsMarkdown does not cut
  // the list short.
  auto listing = awaitUncancellableWorker(workerExecutor_, database_.performRead([](SourcesDatabase& db) {
    return db.items().listAllItemIdsForMarkdownExport();
  }));
  co_return co_await std::move(listing);
}

}  // namespace quorvel
