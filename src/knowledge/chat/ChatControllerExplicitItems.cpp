// The chat controller's explicit context items: the items a session was told about by name (direct
// context, message metadata, links in the user's prompts) and how direct context and follow-up
// retrieval enlarge the session's context. Nothing here writes to the database; the session row
// learns of the changes with the next metadata write.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net/ItemDeepLinkFormatter.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"

namespace quorvel {

void ChatController::rememberExplicitContextItemIds(const std::vector<std::int64_t>& itemIds) {
  assertOnQueue("rememberExplicitContextItemIds(_:)");
  std::vector<std::int64_t> joined = sessionExplicitContextItemIds_;
  joined.insert(joined.end(), itemIds.begin(), itemIds.end());
  std::vector<std::int64_t> updated = ChatSessionStateFormats::dedupeItemIdsPreservingOrder(joined);
  // Unchanged ids leave the metadata text exactly as it was, key order and all.
  if (updated == sessionExplicitContextItemIds_) return;
  sessionExplicitContextItemIds_ = std::move(updated);
  sessionContextMetadataJSON_ = ChatSessionStateFormats::metadataJSONBySettingExplicitContextItemIds(
      sessionContextMetadataJSON_, sessionExplicitContextItemIds_);
}

void ChatController::registerDirectContext(const DirectContextFormattingResult& result) {
  assertOnQueue("registerDirectContext(_:)");
  for (const std::int64_t id : result.usedIds) sessionContextItemIds_.insert(id);
  for (const std::int64_t id : result.usedIds) {
    double& score = bestScoreByItemId_[id];
    if (score <= 1.0) score = 1.0;
  }
}

void ChatController::integrateExpansionChunkIds(const Hits& hits) {
  assertOnQueue("integrateExpansionChunkIds(from:)");
  if (hits.empty()) return;
  std::vector<std::int64_t> ordered;
  std::set<std::int64_t> placed;
  for (const Hit& hit : hits) {
    if (placed.insert(hit.chunkId).second) ordered.push_back(hit.chunkId);
  }
  for (const std::int64_t id : expansionChunkIds_) {
    if (placed.insert(id).second) ordered.push_back(id);
  }
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(maxExpansionChunks_, 0));
  if (ordered.size() > limit) ordered.resize(limit);
  expansionChunkIds_ = std::move(ordered);
}

asio::awaitable<std::vector<std::int64_t>> ChatController::explicitContextItemIdsReferencedByTranscript(
    std::vector<std::string> namespaces) {
  assertOnQueue("explicitContextItemIdsReferencedByTranscript(namespaces:)");
  std::vector<std::string> uuids;
  std::set<std::string> collected;
  for (const ChatTurn& turn : turns_) {
    // Links that only answers carry never make an item explicit.
    if (turn.role != ChatTurn::Role::user) continue;
    for (std::string& uuid : ItemDeepLinkFormatter::stableUUIDs(turn.text)) {
      if (collected.insert(uuid).second) uuids.push_back(std::move(uuid));
    }
  }
  if (uuids.empty()) co_return std::vector<std::int64_t>{};

  std::set<std::string> allowed;
  for (const std::string& name : namespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(name);
    if (!trimmed.empty()) allowed.insert(std::move(trimmed));
  }
  auto resolve = [uuids = std::move(uuids), allowed = std::move(allowed)](SourcesDatabase& database) {
    std::vector<std::int64_t> taken;
    std::set<std::int64_t> seen;
    for (const std::string& uuid : uuids) {
      const std::optional<Item> item = database.items().getItemByStableUUIDOrAlias(uuid);
      if (!item || !item->id) continue;
      if (!allowed.empty()) {
        const std::optional<std::string> owner = database.sources().getSourceNamespaceForNoteId(*item->id);
        if (!owner || allowed.count(*owner) == 0) continue;
      }
      if (seen.insert(*item->id).second) taken.push_back(*item->id);
    }
    return taken;
  };
  auto reading = database_.performRead(std::move(resolve));
  co_return co_await std::move(reading);
}

}  // namespace quorvel
