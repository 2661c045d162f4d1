// The chat controller's history operations: the picture of the open session a view restores, the
// list of stored sessions, opening, starting, renaming, pinning and deleting sessions, and editing
// the last prompt with the rollback of what the removed turns had added to the session.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/chat/ChatCitationMarkers.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

using ChatHistorySessionLoad = std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>;

// ---- Public operations --------------------------------------------------------------------------------

asio::awaitable<ChatController::RestoreSnapshot> ChatController::currentRestoreSnapshot() {
  // The on-queue coroutine is only created here: an asio coroutine starts suspended, and its body,
  // beginning with the queue assertion, runs once awaitOn resumes it on the queue's executor. It
  // keeps this, so the controller has to outlive the await.
  return platform::awaitOn(queue_->executor(), currentRestoreSnapshotOnQueue());
}

asio::awaitable<std::vector<std::int64_t>> ChatController::currentContextItemIds() {
  // The lambda captures nothing and takes the controller as a parameter. Parameters are kept in
  // the coroutine frame, while captures stay in the closure object, which is gone by the time the
  // suspended body resumes.
  auto body = [](ChatController& self) -> asio::awaitable<std::vector<std::int64_t>> {
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    co_return self.sortedSessionContextItemIds();
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

asio::awaitable<std::map<std::int64_t, double>> ChatController::currentSimilarityScoresByItemId() {
  auto body = [](ChatController& self) -> asio::awaitable<std::map<std::int64_t, double>> {
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    co_return self.filteredSimilarityScoresByItemId();
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

// Goes to the store without ensureHistoryLoaded, so listing does not itself restore or change the
// open session.
asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> ChatController::listSessions() {
  auto body = [](ChatController& self) -> asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> {
    auto listing = self.database_.knowledge().chat().listChatSessionsAsync();
    co_return co_await std::move(listing);
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> ChatController::currentSessionRecord() {
  auto body = [](ChatController& self) -> asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> {
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    if (!self.currentSessionId_) co_return std::nullopt;
    auto loading = self.database_.knowledge().chat().loadChatSessionAsync(*self.currentSessionId_);
    ChatStore::ChatSessionLoad loaded = co_await std::move(loading);
    co_return std::move(loaded.session);
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

asio::awaitable<std::int64_t> ChatController::deleteTurnsFromLastUser(std::vector<std::string> namespaces) {
  return platform::awaitOn(queue_->executor(), deleteTurnsFromLastUserOnQueue(std::move(namespaces)));
}

asio::awaitable<void> ChatController::startNewSession() {
  return platform::awaitOn(queue_->executor(), startNewSessionOnQueue());
}

asio::awaitable<ChatHistorySessionLoad> ChatController::loadSession(std::int64_t id) {
  return platform::awaitOn(queue_->executor(), loadSessionOnQueue(id));
}

// Writes through the store and changes no member of the controller, so the session need not be the
// open one and a running send is not cancelled. Pinning works the same way.
asio::awaitable<void> ChatController::renameSession(std::int64_t id, std::string title) {
  auto body = [](ChatController& self, std::int64_t id, std::string title) -> asio::awaitable<void> {
    auto renaming = self.database_.knowledge().chat().updateChatSessionTitle(id, std::move(title));
    co_await std::move(renaming);
  };
  return platform::awaitOn(queue_->executor(), body(*this, id, std::move(title)));
}

asio::awaitable<void> ChatController::setSessionPinned(std::int64_t id, bool pinned) {
  auto body = [](ChatController& self, std::int64_t id, bool pinned) -> asio::awaitable<void> {
    auto pinning = self.database_.knowledge().chat().updateChatSessionPinned(id, pinned);
    co_await std::move(pinning);
  };
  return platform::awaitOn(queue_->executor(), body(*this, id, pinned));
}

asio::awaitable<void> ChatController::deleteSession(std::int64_t id) {
  return platform::awaitOn(queue_->executor(), deleteSessionOnQueue(id));
}

asio::awaitable<void> ChatController::deleteAllSessions() {
  return platform::awaitOn(queue_->executor(), deleteAllSessionsOnQueue());
}

// ---- On the queue -------------------------------------------------------------------------------------

asio::awaitable<ChatController::RestoreSnapshot> ChatController::currentRestoreSnapshotOnQueue() {
  assertOnQueue("currentRestoreSnapshot()");
  // Ends only when the picture taken before the database read still matches the controller after
  // it. Example: session 7 has 4 turns when copied and a fifth is added during the read; 5 is not
  // 4, so the copy is dropped and the next pass takes all five.
  while (true) {
    auto restoring = ensureHistoryLoaded();
    co_await std::move(restoring);
    const std::optional<std::int64_t> sessionId = currentSessionId_;
    const std::size_t turnCount = turns_.size();
    RestoreSnapshot snapshot;
    // These copies are made with no await between them, so history, context ids, citation numbers
    // and scores belong to the same moment. An await placed among them would let other queue work
    // in halfway.
    snapshot.history = turns_;
    snapshot.contextItemIds = sortedSessionContextItemIds();
    snapshot.citationNumbers = citationNumberByItemId_;
    snapshot.similarityScoresByItemId = filteredSimilarityScoresByItemId();
    if (sessionId) {
      auto starting = database_.waitForStartupReady();
      co_await std::move(starting);
      auto loading = database_.knowledge().chat().loadChatSessionAsync(*sessionId);
      ChatStore::ChatSessionLoad loaded = co_await std::move(loading);
      snapshot.sessionRecord = std::move(loaded.session);
    }
    // The read let other calls run: a picture taken across a change is taken again.
    if (currentSessionId_ == sessionId && turns_.size() == turnCount) co_return snapshot;
  }
}

// Removes the last prompt and everything after it from memory and store, then rebuilds the
// session's derived state from the turns that stay. Returns how many turns went, or 0 with nothing
// deleted when no session is open or no user turn exists.
asio::awaitable<std::int64_t> ChatController::deleteTurnsFromLastUserOnQueue(
    std::vector<std::string> namespaces) {
  assertOnQueue("deleteTurnsFromLastUser(namespaces:)");
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  auto restoring = ensureHistoryLoaded();
  co_await std::move(restoring);
  if (!currentSessionId_) co_return 0;
  const auto lastUser = std::find_if(turns_.rbegin(), turns_.rend(),
                                     [](const ChatTurn& turn) { return turn.role == ChatTurn::Role::user; });
  if (lastUser == turns_.rend()) co_return 0;
  // The distance from the reverse end counts the turns after the prompt, and 1 adds the prompt
  // itself. For user, assistant, user, assistant the distance is 1 and the count 2; for a prompt
  // still without an answer they are 0 and 1.
  const auto count = static_cast<std::int64_t>(lastUser - turns_.rbegin()) + 1;
  // The erase invalidates lastUser, which is why only count is used from here on. The store drops
  // the same number from its own tail, so its last messages have to correspond to the last turns
  // in memory.
  turns_.erase(turns_.end() - count, turns_.end());
  auto deleting = database_.knowledge().chat().deleteLastChatMessages(*currentSessionId_, count);
  co_await std::move(deleting);
  auto rollingBack =
      rollbackSessionMetadataAfterEditingLastPrompt(std::move(namespaces), currentChatModelIdentifier());
  co_await std::move(rollingBack);
  co_return count;
}

// Recomputes the context from three sources that survive the edit: the seed chunks, the links in
// the remaining user prompts and the citations in the remaining turns. Expansion chunks are
// dropped altogether, since their list does not say which turn brought them in.
asio::awaitable<void> ChatController::rollbackSessionMetadataAfterEditingLastPrompt(
    std::vector<std::string> namespaces, std::string chatModelId) {
  assertOnQueue("rollbackSessionMetadataAfterEditingLastPrompt(namespaces:chatModelId:)");
  expansionChunkIds_.clear();
  sessionContextItemIds_.clear();
  bestScoreByItemId_.clear();
  auto seeding = chunkHits(seedChunkIds_);
  const Hits seed = co_await std::move(seeding);
  updateContextItems(seed);

  auto linking = explicitContextItemIdsReferencedByTranscript(namespaces);
  std::vector<std::int64_t> explicitIds = co_await std::move(linking);
  // Replaces the list instead of calling rememberExplicitContextItemIds, which can only add: an id
  // known only from a removed prompt has to disappear here. The metadata text is rewritten with it
  // so that the two agree.
  sessionExplicitContextItemIds_ = explicitIds;
  sessionContextMetadataJSON_ = ChatSessionStateFormats::metadataJSONBySettingExplicitContextItemIds(
      sessionContextMetadataJSON_, explicitIds);
  for (const std::int64_t id : explicitIds) {
    sessionContextItemIds_.insert(id);
    // A missing id gets 0.0 from operator[] and is then lifted to 1.0. A score of 0.4 also becomes
    // 1.0, while 1.3 stays, so a link never lowers a score.
    double& score = bestScoreByItemId_[id];
    if (score <= 1.0) score = 1.0;
  }

  citationNumberByItemId_ = ChatCitationMarkers::reconstructCitationNumbers(turns_, logger_);
  for (const auto& [itemId, number] : citationNumberByItemId_) sessionContextItemIds_.insert(itemId);
  trimSimilarityScoresToSessionContext();
  // Numbers continue after the highest one still in use: with 1 and 3 left the next is 4, and the
  // free 2 is not handed out. With no citations left, numbering starts at 1 again.
  std::int64_t largest = 0;
  for (const auto& [itemId, number] : citationNumberByItemId_) largest = std::max(largest, number);
  citationNextNumber_ = largest + 1;

  auto persisting = persistSessionMetadata(std::move(namespaces), std::move(chatModelId));
  co_await std::move(persisting);
}

asio::awaitable<void> ChatController::startNewSessionOnQueue() {
  assertOnQueue("startNewSession()");
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  replaceConversation({}, std::nullopt);
  resetSessionState();
  // Marks the empty conversation as the loaded state; left false, the next ensureHistoryLoaded
  // would restore a stored session over it.
  historyLoaded_ = true;
}

asio::awaitable<ChatHistorySessionLoad> ChatController::loadSessionOnQueue(std::int64_t id) {
  assertOnQueue("loadSession(id:)");
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  auto loading = database_.knowledge().chat().loadChatSessionAsync(id);
  ChatStore::ChatSessionLoad loaded = co_await std::move(loading);
  // Turns stored under an id of another Set come without their row and are not shown.
  if (!loaded.session) co_return ChatHistorySessionLoad{};

  const std::map<std::int64_t, std::int64_t> numbers =
      ChatSessionStateFormats::decodeCitationNumbersJSON(loaded.session->citationNumbersJSON, logger_);
  ConvertedTurns converted = turnsFromStoredMessages(loaded.messages, numbers);
  replaceConversation(converted.turns, loaded.session->id);
  // Read right after the replacement with no await between, so the value belongs to the
  // conversation installed here and can be compared after hydration.
  const std::uint64_t generation = conversationGeneration_;
  auto hydrating = hydrateSessionMetadata(loaded.session);
  co_await std::move(hydrating);
  // Another session replaced this one while its numbers were read; that one decides historyLoaded.
  if (generation == conversationGeneration_) historyLoaded_ = true;
  if (!converted.rewrites.empty()) startLegacyRewriteTask(std::move(converted.rewrites));
  co_return ChatHistorySessionLoad{std::move(converted.turns), std::move(loaded.session)};
}

asio::awaitable<void> ChatController::deleteSessionOnQueue(std::int64_t id) {
  assertOnQueue("deleteSession(id:)");
  // Only a send in the session being deleted is cancelled; deleting another session leaves the
  // open one's send alone.
  if (currentSessionId_ == id) {
    auto cancelling = cancelActiveSendOnQueue();
    co_await std::move(cancelling);
  }
  auto deleting = database_.knowledge().chat().deleteChatSession(id);
  co_await std::move(deleting);
  // Asked again because the awaits above let other calls run. If session 5 is deleted while
  // session 8 gets opened, the id no longer matches and session 8 keeps its state.
  if (currentSessionId_ != id) co_return;
  replaceConversation({}, std::nullopt);
  resetSessionState();
  // The next use restores the newest session that remains.
  historyLoaded_ = false;
}

asio::awaitable<void> ChatController::deleteAllSessionsOnQueue() {
  assertOnQueue("deleteAllSessions()");
  auto cancelling = cancelActiveSendOnQueue();
  co_await std::move(cancelling);
  auto deleting = database_.knowledge().chat().deleteAllChatSessions();
  co_await std::move(deleting);
  replaceConversation({}, std::nullopt);
  resetSessionState();
  // True here, unlike after deleting one session: no stored session is left to restore, so the
  // empty conversation stands.
  historyLoaded_ = true;
}

// ---- Helpers ------------------------------------------------------------------------------------------

std::map<std::int64_t, double> ChatController::filteredSimilarityScoresByItemId() const {
  // An item needs both a score and a place in the session's context to appear. With scores for 3
  // and 8 and a context of 8 and 11, only 8 is returned.
  std::map<std::int64_t, double> filtered;
  if (sessionContextItemIds_.empty() || bestScoreByItemId_.empty()) return filtered;
  for (const auto& [itemId, score] : bestScoreByItemId_) {
    if (sessionContextItemIds_.count(itemId) != 0) filtered.emplace(itemId, score);
  }
  return filtered;
}

}  // namespace quorvel
