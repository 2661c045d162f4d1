// One batch of the Feedbin watcher brought into the item store on the main queue: every newly starred
// entry becomes an item through one strict upsert, every entry no longer starred loses its item
// through one strict hard delete, new or changed items go to the front of the pipeline, the batch is
// announced once, and the source's item count is logged. A token that is no longer current ends the
// batch quietly; any other refusal or failure announces what was applied before it.
#include "sources/coordinator/SourcesCoordinator.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/indexing/IngestionUpsert.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/watchers/WatcherBatchStepSupport.h"

namespace quorvel {

namespace {

constexpr std::string_view kUpsertReason = "Feedbin: content changed";
constexpr std::string_view kDeleteOperation = "feedbin.delete";

// The value under the key when it is text; a value of any other type counts as absent.
std::optional<std::string> metadataText(const nlohmann::json& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const nlohmann::json* metadataValue(const nlohmann::json& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

}  // namespace

// One batch past its guard. Lives in one processFeedbinChanges call, on the main queue, which holds
// the coordinator meanwhile.
class SourcesCoordinator::FeedbinChangeBatch {
 public:
  FeedbinChangeBatch(SourcesCoordinator& coordinator, std::string sourceNamespace, SourceRunToken runToken,
                     std::int64_t sourceId)
      : coordinator_(coordinator),
        namespace_(std::move(sourceNamespace)),
        runToken_(std::move(runToken)),
        sourceId_(sourceId) {}

  asio::awaitable<void> run(std::vector<SourceChange> changes) {
    std::vector<SourceChange> upserts;
    std::vector<SourceChange> deletions;
    for (SourceChange& change : changes) {
      if (change.type.kind == SourceChangeType::Kind::added ||
          change.type.kind == SourceChangeType::Kind::modified) {
        upserts.push_back(std::move(change));
      } else if (change.type.kind == SourceChangeType::Kind::deleted) {
        deletions.push_back(std::move(change));
      }
    }
    for (const SourceChange& change : upserts) {
      if (co_await upsertEntry(change) == Step::end) co_return;
    }
    for (const SourceChange& change : deletions) {
      if (co_await deleteEntry(change) == Step::end) co_return;
    }
    publishAppliedOutcomes();

    auto count = [sourceNamespace = namespace_](SourcesDatabase& db) -> std::optional<std::int64_t> {
      const std::optional<std::int64_t> sourceId = db.getSourceIdByNamespaceRead(sourceNamespace);
      if (!sourceId) return std::nullopt;
      return db.sources().getItemCountForSource(*sourceId);
    };
    auto counting = coordinator_.read(std::move(count));
    if (const std::optional<std::int64_t> total = co_await std::move(counting)) {
      LogInfo("SourcesCoordinator: Feedbin total items now " + std::to_string(*total), LogCategory::sources);
    }
  }

  // A date itself; internet date-time text with fractional seconds; seconds since 1970 as a double
  // or an integer. Anything else, and text in any other form, is no date.
  static std::optional<DbDate> parseFeedbinDate(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return FeedbinSourceConfig::parseDate(value->get_ref<const std::string&>());
    if (value->is_number_float()) return dateFromSecondsSince1970(value->get<double>());
    if (value->is_number_integer())
      return dateFromSecondsSince1970(static_cast<double>(value->get<std::int64_t>()));
    return std::nullopt;
  }

 private:
  // Whether the batch goes on with its next change.
  enum class Step { next, end };

  Item makeItem(const SourceChange& change, const nlohmann::json& metadata) const {
    Item item;
    item.sourceId = sourceId_;
    item.itemId = metadataText(metadata, "itemId").value_or(change.path);

    std::optional<std::string> displayName;
    for (const std::string_view key : {"display_name", "title"}) {
      std::string trimmed = trimWhitespaceAndNewlines(metadataText(metadata, key).value_or(std::string()));
      if (!trimmed.empty()) {
        displayName = std::move(trimmed);
        break;
      }
    }
    // The address as the watcher gave it, even blank: the entry is still told apart from others.
    if (!displayName) displayName = metadataText(metadata, "original_url");
    item.displayName = displayName.value_or(item.itemId);
    const std::string title =
        trimWhitespaceAndNewlines(metadataText(metadata, "title").value_or(std::string()));
    item.title = title.empty() ? item.displayName : title;

    item.content = metadataText(metadata, "content").value_or(std::string());
    item.createdAt = parseFeedbinDate(metadataValue(metadata, "created_at")).value_or(change.timestamp);
    item.modifiedAt = parseFeedbinDate(metadataValue(metadata, "published_at")).value_or(item.createdAt);
    const nlohmann::json* reportedWords = metadataValue(metadata, "word_count");
    item.wordCount = reportedWords != nullptr && reportedWords->is_number_integer()
                         ? reportedWords->get<std::int64_t>()
                         : std::max<std::int64_t>(1, wordCount(item.content));

    nlohmann::json stored = metadata;
    stored.erase("content");
    stored.erase("display_name");
    stored["namespace"] = namespace_;
    stored["itemId"] = item.itemId;
    item.metadata = std::move(stored);
    return item;
  }

  asio::awaitable<Step> upsertEntry(const SourceChange& change) {
    if (!change.metadata || !change.metadata->is_object()) co_return Step::next;
    const Item item = makeItem(change, *change.metadata);

    auto capture = [sourceId = sourceId_, stableId = item.itemId](SourcesDatabase& db) {
      return captureIngestionPipelineSnapshot(db, sourceId, stableId);
    };
    auto capturing = coordinator_.read(std::move(capture));
    const std::optional<IngestionPipelineSnapshot> snapshot = co_await std::move(capturing);
    const std::string contentHash = computeStoredContentHash(item.content);

    // The upsert checks the run token and the source row itself, inside the write.
    auto store = [this, &item, &contentHash, &snapshot] {
      return upsertIngestionItem(coordinator_.database_, item, contentHash, snapshot, kUpsertReason,
                                 runToken_, coordinator_.lifecycleRegistry_);
    };
    std::exception_ptr failure;
    std::optional<SourceMutationResult<IngestionUpsertOutcome>> stored;
    try {
      auto storing = coordinator_.writeThrowing(std::move(store));
      stored.emplace(co_await std::move(storing));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      LogError("Feedbin upsert persistence failed namespace=" + namespace_ + " stableId=" + item.itemId +
                   ": " + describeException(failure),
               LogCategory::database);
      publishAppliedOutcomes();
      co_return Step::end;
    }
    if (stored->isStale()) {
      if (!tokenIsCurrent()) co_return Step::end;
      publishAppliedOutcomes();
      LogError("SourcesCoordinator: Failed to upsert Feedbin item " + item.itemId, LogCategory::sources);
      co_return Step::end;
    }
    const IngestionUpsertOutcome& outcome = stored->value();
    LogInfo("SourcesCoordinator: Upserted Feedbin item " + item.itemId + " (dbId " +
                std::to_string(outcome.itemId) + ")",
            LogCategory::sources);
    ++changedCount_;
    if (outcome.requiresPipelineProcessing) pipelineTargets_.push_back(outcome.itemId);
    co_return Step::next;
  }

  asio::awaitable<Step> deleteEntry(const SourceChange& change) {
    const std::string stableId = watcher_batch::metadataItemId(change.metadata).value_or(change.path);
    auto find = [stableId, sourceId = sourceId_](SourcesDatabase& db) {
      return db.items().getItemByStableId(stableId, sourceId);
    };
    auto finding = coordinator_.read(std::move(find));
    const std::optional<Item> item = co_await std::move(finding);
    if (!item || !item->id) {
      LogWarning("Feedbin deletion: item not found for " + stableId, LogCategory::deletion);
      co_return Step::next;
    }
    const std::int64_t rowId = *item->id;

    // A hard delete, not a deletion mark: an entry starred again comes back as a new item.
    auto remove = [this, rowId] {
      SourcesDatabase& db = coordinator_.database_;
      return db.performSourceMutation(runToken_, coordinator_.lifecycleRegistry_, rowId,
                                      /*requireActive=*/true, kDeleteOperation, [&] {
                                        db.withStrictMutationSavepoint(kDeleteOperation, [&] {
                                          db.items().deleteItemWithArtifactsThrowing(rowId, kDeleteOperation);
                                        });
                                      });
    };
    std::exception_ptr failure;
    std::optional<SourceMutationResult<void>> removed;
    try {
      auto removing = coordinator_.writeThrowing(std::move(remove));
      removed.emplace(co_await std::move(removing));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      LogError("Feedbin deletion persistence failed namespace=" + namespace_ +
                   " itemId=" + std::to_string(rowId) + ": " + describeException(failure),
               LogCategory::database);
      publishAppliedOutcomes();
      co_return Step::end;
    }
    if (removed->isStale()) {
      if (tokenIsCurrent()) publishAppliedOutcomes();
      co_return Step::end;
    }
    ++changedCount_;
    coordinator_.center_->post(quorvelItemDeleted,
                               itemDeletedUserInfo(stableId, item->displayName, namespace_));
    co_return Step::next;
  }

  // The pipeline is woken first; the new or changed items reach the front of its queue in a task of
  // their own, a main-queue turn later, so the batch never waits for the hand-off and its notice
  // goes out first.
  void publishAppliedOutcomes() const {
    if (!tokenIsCurrent() || changedCount_ <= 0) return;
    if (!pipelineTargets_.empty()) {
      ProcessingPipelineControl& pipeline = coordinator_.pipeline();
      pipeline.kick();
      platform::coSpawn(coordinator_.mainQueue_->executor(),
                        [&pipeline, targets = pipelineTargets_]() mutable -> asio::awaitable<void> {
                          co_await platform::yieldNow();
                          auto enqueuing =
                              pipeline.enqueueLLM(std::move(targets), /*force=*/true, /*front=*/true);
                          co_await std::move(enqueuing);
                        });
    }
    postItemsMutated(namespace_, runToken_, ItemsMutationReason::delta, changedCount_,
                     /*requiresSnapshotReload=*/true, coordinator_.currentSetIdentifier(),
                     coordinator_.lifecycleRegistry_, *coordinator_.center_, coordinator_.automationLog());
  }

  bool tokenIsCurrent() const { return coordinator_.lifecycleRegistry_.isCurrent(runToken_); }

  SourcesCoordinator& coordinator_;
  const std::string namespace_;
  const SourceRunToken runToken_;
  const std::int64_t sourceId_;
  std::int64_t changedCount_ = 0;
  std::vector<std::int64_t> pipelineTargets_;
};

asio::awaitable<void> SourcesCoordinator::processFeedbinChanges(std::vector<SourceChange> changes,
                                                                std::string sourceNamespace,
                                                                SourceRunToken runToken) {
  assertOnMain("processFeedbinChanges");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();

  std::optional<SourceStore::SourceInfo> source;
  if (lifecycleRegistry_.isCurrent(runToken)) {
    auto lookup = [sourceNamespace](SourcesDatabase& db) {
      return db.sources().getSourceInfo(sourceNamespace);
    };
    auto reading = read(std::move(lookup));
    source = co_await std::move(reading);
  }
  if (!source || source->id != runToken.sourceId) {
    LogError("Feedbin processing: source not found for " + sourceNamespace, LogCategory::sources);
    co_return;
  }
  FeedbinChangeBatch batch(*this, std::move(sourceNamespace), std::move(runToken), source->id);
  auto applying = batch.run(std::move(changes));
  co_await std::move(applying);
}

}  // namespace quorvel
