// The one write of an item's micro summary, with the notice that tells the views which item, file
// and source namespace changed.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// Returns true once the write has been awaited and the notice posted, and false, with no notice,
// when the item has no id, the stage no longer allows the write or the guarded write comes back
// stale. With a stage context the write goes through its guard, without one straight to the
// database.
asio::awaitable<bool> SummaryService::persistMicroSummaryResult(
    std::string text, Item item, std::string langCode, std::optional<double> confidence, bool isSuccess,
    std::optional<PipelineStageAIContext> stageContext) {
  if (!item.id) co_return false;
  const std::int64_t itemId = *item.id;
  if (stageContext) {
    auto allowed = stageContext->persistAllowed(itemId, db_);
    if (!co_await std::move(allowed)) co_return false;
  }
  const std::string hash = inputsHash(item);

  if (stageContext) {
    // The write holds its own copies because langCode and itemId are needed again for the notice,
    // after the write was moved away.
    auto write = [itemId, langCode, hash, text, confidence](SourcesDatabase& db) {
      db.withStrictMutationSavepoint(kPersistOperation, [&] {
        db.knowledge().upsertItemSummaryThrowing(itemId, langCode, hash, text, confidence, kPersistOperation);
      });
    };
    auto guarded = stageContext->performMutation(itemId, db_, kPersistOperation, std::move(write));
    const SourceMutationResult<void> result = co_await std::move(guarded);
    // A stale result ends here, before the notice, so the views are not told of a summary that
    // this call did not store.
    if (result.isStale()) co_return false;
  } else {
    // The lenient upsert logs its own failure and reports none.
    auto write = [db = &db_, itemId, langCode, hash, text, confidence] {
      db->knowledge().upsertItemSummary(itemId, langCode, hash, text, confidence);
    };
    auto writing = db_.performWrite(std::move(write));
    co_await std::move(writing);
  }

  std::string filepath = item.metadataString("filepath").value_or(item.displayName);
  // Item and path go in as copies, since filepath is used again in the notice. The notice waits
  // for the write above, so a view that reads on receiving it comes after the write.
  auto resolving = resolveNamespaceForSummaryUpdate(item, filepath);
  std::string sourceNamespace = co_await std::move(resolving);
  // hasSummary repeats the caller's isSuccess and is not derived from the text, so a text stored
  // for a failed attempt is announced with false.
  center_.post(quorvelNoteSummaryUpdated, nlohmann::json{{"itemId", itemId},
                                                         {"filepath", std::move(filepath)},
                                                         {"namespace", std::move(sourceNamespace)},
                                                         {"hasSummary", isSuccess},
                                                         {"lang", langCode}});
  co_return true;
}

// Takes the first namespace that is not blank: the item's own metadata, then the file's source,
// then the listed source with the item's id. An empty string means none was found, and the notice
// is still posted with it.
asio::awaitable<std::string> SummaryService::resolveNamespaceForSummaryUpdate(Item item,
                                                                              std::string filepath) {
  if (std::optional<std::string> own = item.metadataString("namespace")) {
    std::string trimmed = trimWhitespaceAndNewlines(*own);
    if (!trimmed.empty()) co_return trimmed;
  }
  // The file's source first, then the item's own listed source; internal sources are not listed.
  auto lookup = [db = &db_, filepath = std::move(filepath), sourceId = item.sourceId]() -> std::string {
    if (!filepath.empty()) {
      if (const std::optional<std::string> fileNamespace = db->items().getSourceNamespaceForFile(filepath)) {
        std::string trimmed = trimWhitespaceAndNewlines(*fileNamespace);
        if (!trimmed.empty()) return trimmed;
      }
    }
    for (const SourceStore::SourceInfo& source : db->sources().listSources(false, std::nullopt)) {
      if (source.id == sourceId) return trimWhitespaceAndNewlines(source.sourceNamespace);
    }
    return {};
  };
  std::string resolved;
  try {
    auto reading = db_.performPipelineRead(std::move(lookup));
    resolved = co_await std::move(reading);
  } catch (const std::exception&) {
    // An unreadable value is no namespace.
  }
  co_return resolved;
}

}  // namespace quorvel
