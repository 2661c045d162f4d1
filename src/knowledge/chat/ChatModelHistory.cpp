// The chat model's history operations: the snapshot and export title of the open session, opening,
// deleting and listing stored sessions, and resolving a stored session's context items against the
// item store. Every database read goes through performRead, never inline on the main queue.
#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/chat/ChatContextMetadata.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

// Without a record the type is unknown, the same value forgetRestoredContext uses.
ChatSessionContextType chatModelHistoryContextType(
    const std::optional<ChatStore::ChatSessionRecord>& record) {
  if (!record) return ChatSessionContextType::unknown;
  return storedChatSessionContextType(record->contextType);
}

}  // namespace

// Turns stored history into finished messages. Ids are new on each call and all messages share one
// timestamp, so their order comes from the list and not from the time.
std::vector<ChatMessage> ChatModel::messagesFromTurns(const std::vector<ChatTurn>& turns) const {
  const Date now = clock_->wallNow();
  std::vector<ChatMessage> messages;
  messages.reserve(turns.size());
  for (const ChatTurn& turn : turns) {
    ChatMessage message;
    message.id = platform::randomUuidString();
    // Whatever is not an assistant turn is shown as the user's.
    message.role = turn.role == ChatTurn::Role::assistant ? ChatRole::assistant : ChatRole::user;
    message.content = turn.text;
    message.timestamp = now;
    message.citations = turn.citations;
    message.isFinal = true;
    messages.push_back(std::move(message));
  }
  return messages;
}

// Swaps the visible conversation as a whole and ends the loading state, which belonged to the
// conversation being replaced.
void ChatModel::replaceConversation(std::vector<ChatMessage> messages) {
  setMessages(std::move(messages));
  setLoading(false);
  clearThinkingStates();
}

// Sets the availability to unknown, not missing: missing is kept for an item that was looked for
// and not found.
void ChatModel::forgetRestoredContext() {
  activeRestoredContext_.reset();
  lastRestoredContextState_ = RestoredContextState{ChatSessionContextType::unknown, "{}",
                                                   RestoredContextState::Availability::unknown};
}

// Finds the items a stored session was about that still exist. The ids saved with the session come
// first; only if there are none are they derived from its chunks.
asio::awaitable<std::vector<std::int64_t>> ChatModel::resolvedChatContextItemIds(
    std::optional<ChatStore::ChatSessionRecord> record) {
  if (!record) co_return std::vector<std::int64_t>{};
  SourcesDatabase* database = database_;
  const std::vector<std::int64_t> stored = ChatContextMetadata::decodeItemIdsJSON(record->contextItemIdsJSON);
  // A stored list decides alone, even if all its items have since been deleted: the result is then
  // empty and the chunks are not consulted.
  if (!stored.empty()) {
    auto reading = database->performRead([stored](SourcesDatabase& db) {
      std::vector<std::int64_t> kept;
      for (const std::int64_t id : stored) {
        if (db.items().getItemById(id)) kept.push_back(id);
      }
      return kept;
    });
    co_return co_await std::move(reading);
  }
  std::vector<std::int64_t> chunkIds = ChatContextMetadata::decodeItemIdsJSON(record->seedChunkIdsJSON);
  const std::vector<std::int64_t> expansion =
      ChatContextMetadata::decodeItemIdsJSON(record->expansionChunkIdsJSON);
  // Seed chunks go before the expansion, and the dedupe keeps that order: seeds 5, 8 with
  // expansion 8, 2 give 5, 8, 2.
  chunkIds.insert(chunkIds.end(), expansion.begin(), expansion.end());
  chunkIds = ChatContextMetadata::dedupeItemIdsPreservingOrder(chunkIds);
  if (chunkIds.empty()) co_return std::vector<std::int64_t>{};
  auto loading = database->knowledge().chunks().loadChunks(std::move(chunkIds));
  const std::vector<ChunkStore::DenseChunkHit> chunks = co_await std::move(loading);
  std::vector<std::int64_t> chunkItemIds;
  chunkItemIds.reserve(chunks.size());
  // Several chunks can belong to one item, so this list may repeat ids.
  for (const ChunkStore::DenseChunkHit& chunk : chunks) chunkItemIds.push_back(chunk.itemId);
  auto checking = database->performRead([chunkItemIds](SourcesDatabase& db) {
    std::set<std::int64_t> existing;
    for (const std::int64_t id : chunkItemIds) {
      // An item already found is not looked up again for its other chunks.
      if (!existing.contains(id) && db.items().getItemById(id)) existing.insert(id);
    }
    return existing;
  });
  const std::set<std::int64_t> existing = co_await std::move(checking);
  std::vector<std::int64_t> resolved;
  std::set<std::int64_t> taken;
  for (const std::int64_t id : chunkItemIds) {
    // Keeps the first appearance of each existing item. For chunk items 7, 3, 7, 9 with 9 deleted,
    // the result is 7, 3. Walking the list rather than the set keeps the chunk order, since the
    // set is sorted by id.
    if (existing.contains(id) && taken.insert(id).second) resolved.push_back(id);
  }
  co_return resolved;
}

// Gathers the open session's state over several awaits, not in one step. Nothing in the model or
// engine is changed.
asio::awaitable<SessionRestoreSnapshot> ChatModel::currentSessionRestoreSnapshot() {
  assertOnMainQueue("currentSessionRestoreSnapshot");
  const std::shared_ptr<ChatEngine> engine = engine_;
  const std::vector<ChatTurn> history = co_await engine->currentHistory();
  std::optional<ChatStore::ChatSessionRecord> record = co_await engine->currentSessionRecord();
  SessionRestoreSnapshot snapshot;
  snapshot.contextType = chatModelHistoryContextType(record);
  // 0 stands for no stored session. Type and id must be read before the record is moved away
  // below.
  snapshot.sessionId = record ? record->id : 0;
  snapshot.hasMessages = !history.empty();
  auto resolving = resolvedChatContextItemIds(std::move(record));
  snapshot.itemIds = co_await std::move(resolving);
  snapshot.citationNumbers = co_await engine->currentCitationNumbers();
  snapshot.similarityScoresByItemId = co_await engine->currentSimilarityScoresByItemId();
  co_return snapshot;
}

// Prefers the session's title, then the preview of its first message. Blank text counts as absent,
// and with neither there is no value, so the caller must supply its own name.
asio::awaitable<std::optional<std::string>> ChatModel::currentSessionTitleForExport() {
  assertOnMainQueue("currentSessionTitleForExport");
  const std::shared_ptr<ChatEngine> engine = engine_;
  const std::optional<ChatStore::ChatSessionRecord> record = co_await engine->currentSessionRecord();
  if (!record) co_return std::nullopt;
  std::string title = trimWhitespaceAndNewlines(record->title);
  if (!title.empty()) co_return title;
  std::string preview = trimWhitespaceAndNewlines(record->firstMessagePreview);
  if (!preview.empty()) co_return preview;
  co_return std::nullopt;
}

// Opens a stored session: the engine switches first, then the visible messages, context items and
// citations follow, and the restored context comes last and supplies the result.
asio::awaitable<RestoredContextState> ChatModel::loadHistorySession(std::int64_t id) {
  assertOnMainQueue("loadHistorySession");
  invalidateInitialHydration();
  const std::shared_ptr<ChatEngine> engine = engine_;
  // Must come first, because the citation numbers and scores asked for below are those of the
  // engine's current session.
  auto [turns, record] = co_await engine->loadSession(id);
  replaceConversation(messagesFromTurns(turns));
  // Passed as a copy, since restoreContext still needs the record at the end.
  auto resolving = resolvedChatContextItemIds(record);
  const std::vector<std::int64_t> itemIds = co_await std::move(resolving);
  const std::map<std::int64_t, std::int64_t> numbers = co_await engine->currentCitationNumbers();
  const std::map<std::int64_t, double> scores = co_await engine->currentSimilarityScoresByItemId();
  updateChatContextItems(itemIds, id, {}, numbers, scores);
  // Asked after the messages were replaced, so the cited items belong to the session just opened
  // and not to the one before.
  notifications_->post(quorvelChatCitationsUsed,
                       nlohmann::json{{"itemIds", lastAnswerCitedItemIds()}, {"sessionId", id}});
  auto restoring = restoreContext(std::move(record), {});
  co_return co_await std::move(restoring);
}

// Deletes one session, then rebuilds the view from whatever session the engine holds afterwards.
// That way it need not tell whether the deleted session was the open one.
asio::awaitable<void> ChatModel::deleteHistorySession(std::int64_t id) {
  assertOnMainQueue("deleteHistorySession");
  invalidateInitialHydration();
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_await engine->deleteSession(id);
  const std::vector<ChatTurn> history = co_await engine->currentHistory();
  const std::optional<ChatStore::ChatSessionRecord> record = co_await engine->currentSessionRecord();
  replaceConversation(messagesFromTurns(history));
  const std::vector<std::int64_t> itemIds = co_await engine->currentContextItemIds();
  const std::map<std::int64_t, std::int64_t> numbers = co_await engine->currentCitationNumbers();
  const std::map<std::int64_t, double> scores = co_await engine->currentSimilarityScoresByItemId();
  // Without a current record the context items are filed under 0, the value for no session.
  updateChatContextItems(itemIds, record ? record->id : 0, {}, numbers, scores);
  forgetRestoredContext();
}

asio::awaitable<void> ChatModel::deleteAllHistorySessions() {
  assertOnMainQueue("deleteAllHistorySessions");
  invalidateInitialHydration();
  const std::shared_ptr<ChatEngine> engine = engine_;
  // The engine deletes first; if that throws, the visible conversation is left as it was.
  co_await engine->deleteAllSessions();
  replaceConversation({});
  forgetRestoredContext();
  setContextStats(std::nullopt);
  updateChatContextItems({}, 0, {}, {}, {});
  notifications_->post(quorvelExitChatView);
  // Names session 0 and no items, matching the empty context set just before.
  notifications_->post(quorvelChatCitationsUsed,
                       nlohmann::json{{"itemIds", std::vector<std::int64_t>{}}, {"sessionId", 0}});
}

// Listing, renaming and pinning go straight to the engine and touch no conversation state, so they
// need no follow-up here.
asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> ChatModel::listHistorySessions() {
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_return co_await engine->listSessions();
}

// The title is handed on as given, blanks included; currentSessionTitleForExport trims when it
// reads one.
asio::awaitable<void> ChatModel::renameHistorySession(std::int64_t id, std::string title) {
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_await engine->renameSession(id, std::move(title));
}

asio::awaitable<void> ChatModel::setHistorySessionPinned(std::int64_t id, bool isPinned) {
  // Held locally so the engine stays alive until the change is done.
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_await engine->setSessionPinned(id, isPinned);
}

}  // namespace quorvel
