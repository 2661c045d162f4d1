// Whether an item's AI tags are still current, and the write of new ones with its notice.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "database/DBWriteError.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/ItemIdentifier.h"
#include "knowledge/TagLLMService.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

constexpr std::string_view kPersistFailureOwner = "TagLLMService persistDetailed";

}  // namespace

// Nothing means there are no reusable AI tags: none flagged, no time stamp, an item modified after
// the stamp, or no tag row with the AI source. The checks and the name list share one read
// closure.
asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::existingLLMTagsIfFresh(
    std::int64_t itemId) {
  auto fresh = [db = services_.database, itemId]() -> std::optional<std::vector<std::string>> {
    KnowledgeStore& knowledge = db->knowledge();
    if (!knowledge.hasLLMTags(itemId)) return std::nullopt;
    const std::optional<DbDate> stamped = knowledge.getTagsLLMTS(itemId);
    if (!stamped) return std::nullopt;
    // The comparison is strict: a stamp equal to modifiedAt still counts as current, and one a
    // moment earlier does not. When no item is found the date check is skipped and the stored tags
    // decide alone.
    if (const std::optional<Item> item = db->items().getItemById(itemId);
        item && *stamped < item->modifiedAt) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const KnowledgeStore::DetailedTag& tag : knowledge.getTagsForItemDetailed(itemId)) {
      if (tag.source == TagLLMService::kLLMSource) names.push_back(tag.name);
    }
    if (names.empty()) return std::nullopt;
    return names;
  };
  auto reading = services_.database->performPipelineRead(std::move(fresh));
  co_return co_await std::move(reading);
}

// Returns the cleaned explicit names followed by the cleaned AI names, or nothing when both lists
// clean to empty or the stage write turns out stale. An explicit list alone is enough to go on;
// the replacement then receives an empty list of entries.
asio::awaitable<std::optional<std::vector<std::string>>> TagLLMService::persistDetailedChecked(
    std::int64_t itemId, std::vector<std::string> explicitTags, std::vector<std::string> llm,
    ConfidenceMap confMap, std::optional<PipelineStageAIContext> stageContext) {
  const std::vector<std::string> explicitNames = sanitize(explicitTags);
  const std::vector<std::string> llmNames = sanitize(llm);
  if (explicitNames.empty() && llmNames.empty()) co_return std::nullopt;

  // Only the AI tags are written: the item's explicit rows stay as they are, also those beyond
  // the prompt's twenty and those the cleaning would drop or respell.
  std::vector<KnowledgeStore::TagEntry> entries;
  for (const std::string& name : llmNames) {
    // The lookup uses the lower-cased name, so confMap must be keyed in lower case: "Budget" is
    // found under "budget". A name without an entry takes the default, and a value such as 1.3 is
    // stored as 1.0.
    const auto found = confMap.find(lowercasedIgnoringLocale(name));
    const double confidence = found != confMap.end() ? found->second : kDefaultConfidence;
    entries.push_back({name, std::string(kLLMSource), std::clamp(confidence, 0.0, 1.0)});
  }

  platform::Clock* clock = services_.clock;
  if (stageContext) {
    auto write = [itemId, entries, clock](SourcesDatabase& db) {
      db.knowledge().replaceLLMTagsThrowing(itemId, entries, clock->wallNow(), kPersistOperation);
    };
    auto guarded = stageContext->performMutation(itemId, *services_.database, kPersistOperation, std::move(write));
    const SourceMutationResult<void> result = co_await std::move(guarded);
    // A stale run ends here, before the notice.
    if (result.isStale()) co_return std::nullopt;
  } else {
    // This closure logs a DBWriteError itself, so that error does not reach the caller; the stage
    // branch above has no such handler and lets errors pass out.
    auto write = [db = services_.database, logger = services_.logger, itemId, entries, clock] {
      try {
        db->knowledge().replaceLLMTagsThrowing(itemId, entries, clock->wallNow(),
                                               writeunit::kSetNoteTagsWithSource);
      } catch (const DBWriteError& error) {
        logger->error(formatWriteFailure(kPersistFailureOwner, error), LogCategory::tags);
      }
    };
    auto writing = services_.database->performWrite(std::move(write));
    co_await std::move(writing);
  }

  std::vector<std::string> stored = explicitNames;
  stored.insert(stored.end(), llmNames.begin(), llmNames.end());

  auto identify = [db = services_.database, itemId] { return adapterIdentifierForItem(*db, itemId); };
  auto reading = services_.database->performPipelineRead(std::move(identify));
  const std::optional<std::string> identifier = co_await std::move(reading);
  // The notice needs an identifier for its filepath; without one the names are still returned.
  if (!identifier) co_return stored;
  // The write is already done at this point, so a refusal holds back the notice and nothing else.
  if (stageContext) {
    auto allowed = stageContext->persistAllowed(itemId, *services_.database);
    if (!co_await std::move(allowed)) co_return stored;
  }

  nlohmann::json userInfo = {{"itemId", itemId}, {"filepath", *identifier}, {"tags", stored}};
  // The notice is queued and not awaited, so the caller can have its result before the notice is
  // posted.
  services_.mainQueue->post([center = services_.notificationCenter, userInfo = std::move(userInfo)]() mutable {
    center->post(quorvelNoteTagsUpdated, std::move(userInfo));
  });
  co_return stored;
}

}  // namespace quorvel
