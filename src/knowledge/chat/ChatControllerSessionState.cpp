// The chat controller's open session: its lazy restore from the store, the state read back from a
// session row, and the writes that create the row, append turns and store the session's context
// and citation state. The store's writes report no failure; the controller goes on as if each one
// had succeeded.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelResolution.h"
#include "core/models/RemoteModelRole.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/ChatStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/chat/ChatCitationMarkers.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/SerialQueue.h"

namespace quorvel {
namespace {

// A restored session keeps at most this many context items.
constexpr std::int64_t kMaxRestoredContextItems = 512;
// Logged by ensureSession when the store hands back no id. The chat carries on, but persistTurn
// writes nothing while no session is open.
constexpr std::string_view kSessionCreationFailedMessage =
    "Failed to create chat session; chat history will not persist";

// Metadata without the key yields an empty list, which callers treat as naming no items.
std::vector<std::int64_t> sessionExplicitItemIdsOfMetadata(std::string_view metadataJSON) {
  const nlohmann::json::object_t object = ChatSessionStateFormats::decodeContextMetadataObject(metadataJSON);
  const auto found = object.find(std::string(ChatSessionStateFormats::kExplicitItemIdsKey));
  if (found == object.end()) return {};
  return ChatSessionStateFormats::dedupeItemIdsPreservingOrder(
      ChatSessionStateFormats::intArray(&found->second));
}

}  // namespace

// ---- Public operations --------------------------------------------------------------------------------

asio::awaitable<std::int64_t> ChatController::recordUserMessage(std::string text,
                                                                std::vector<std::string> namespaces,
                                                                std::string contextType,
                                                                std::string contextMetadataJSON) {
  // The body takes its data as parameters, not captures: parameters are kept in the coroutine's
  // frame, whereas captures would vanish with the lambda when this function returns. The
  // controller is held by reference, so it must outlive the operation.
  auto body = [](ChatController& self, std::string text, std::vector<std::string> namespaces,
                 std::string contextType, std::string metadata) -> asio::awaitable<std::int64_t> {
    self.assertOnQueue("recordUserMessage(text:namespaces:contextType:contextMetadataJSON:)");
    std::string trimmed = trimWhitespaceAndNewlines(text);
    // A blank message stores nothing and creates no session; the caller gets the open session's
    // id, or 0 if there is none.
    if (trimmed.empty()) co_return self.currentSessionId_.value_or(0);
    // Restoring comes first because it sets the open session, which the next check then judges;
    // the message must not land in a session that check would leave.
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    auto checking = self.leaveOpenSessionOutsideCurrentSet();
    co_await std::move(checking);

    std::string type = contextType.empty() ? std::string(kUnknownContextType) : std::move(contextType);
    // Besides returning the cleaned metadata, this adds the item ids it names to the session's
    // explicit ones.
    std::string normalized = self.normalizedSessionContextMetadataJSON(metadata);
    // Kept on the controller as well as passed on, since persistSessionMetadata later writes the
    // row from these two fields.
    self.sessionContextType_ = type;
    self.sessionContextMetadataJSON_ = normalized;
    auto ensuring = self.ensureSession(std::move(namespaces), self.currentChatModelIdentifier(),
                                       std::move(type), std::move(normalized));
    co_await std::move(ensuring);

    ChatTurn turn{ChatTurn::Role::user, std::move(trimmed), "", {}};
    self.turns_.push_back(turn);
    auto persisting = self.persistTurn(std::move(turn));
    co_await std::move(persisting);
    // Gives 0 if the session could not be created; the message is then held in memory only.
    co_return self.currentSessionId_.value_or(0);
  };
  return platform::awaitOn(queue_->executor(), body(*this, std::move(text), std::move(namespaces),
                                                    std::move(contextType), std::move(contextMetadataJSON)));
}

// Unlike recordUserMessage this neither creates a session nor checks the current Set. With no
// session open the turn joins turns_ but is not stored. The text is kept untrimmed and the turn
// has no citations.
asio::awaitable<void> ChatController::recordAssistantMessage(std::string text, std::string context) {
  auto body = [](ChatController& self, std::string text, std::string context) -> asio::awaitable<void> {
    self.assertOnQueue("recordAssistantMessage(text:context:)");
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    ChatTurn turn{ChatTurn::Role::assistant, std::move(text), std::move(context), {}};
    self.turns_.push_back(turn);
    auto persisting = self.persistTurn(std::move(turn));
    co_await std::move(persisting);
  };
  return platform::awaitOn(queue_->executor(), body(*this, std::move(text), std::move(context)));
}

// ---- The lazy restore ---------------------------------------------------------------------------------

asio::awaitable<void> ChatController::ensureHistoryLoaded() {
  assertOnQueue("ensureHistoryLoaded()");
  // A second caller waits for the restore already running instead of starting its own, which would
  // replace the turns the first caller appended meanwhile.
  while (!historyLoaded_) {
    // A finished restore with historyLoaded_ still false gave up because the conversation was
    // replaced under it, so another one is started with the current generation.
    if (!restoreTask_ || restoreTask_->isFinished()) {
      restoreTask_ = platform::coSpawn(queue_->executor(), restoreMostRecentSession(conversationGeneration_));
    }
    // The handle is copied because another waiting caller may replace restoreTask_ during the
    // wait.
    const platform::TaskHandle task = *restoreTask_;
    co_await task.completion();
  }
}

// The generation is the one seen when the restore was spawned. If it was 3 and replaceConversation
// has raised it to 4, the restore returns without setting historyLoaded_, and ensureHistoryLoaded
// decides whether to try again.
asio::awaitable<void> ChatController::restoreMostRecentSession(std::uint64_t generation) {
  assertOnQueue("ensureHistoryLoaded()");
  auto starting = database_.waitForStartupReady();
  co_await std::move(starting);
  auto reading = database_.performRead(
      [](SourcesDatabase& database) { return database.knowledge().chat().loadMostRecentChatSession(); });
  ChatStore::ChatSessionLoad loaded = co_await std::move(reading);
  // A session started, opened or deleted meanwhile wins over what the read found.
  if (generation != conversationGeneration_) co_return;

  // With no stored session the map is empty, and the steps below end in a blank conversation.
  const std::map<std::int64_t, std::int64_t> numbers =
      loaded.session
          ? ChatSessionStateFormats::decodeCitationNumbersJSON(loaded.session->citationNumbersJSON, logger_)
          : std::map<std::int64_t, std::int64_t>{};
  ConvertedTurns converted = turnsFromStoredMessages(loaded.messages, numbers);
  // Set before the hydration, which falls back to reading citation numbers out of turns_ when the
  // row holds none.
  turns_ = std::move(converted.turns);
  currentSessionId_ = loaded.session ? std::optional<std::int64_t>(loaded.session->id) : std::nullopt;
  auto hydrating = hydrateSessionMetadata(std::move(loaded.session));
  co_await std::move(hydrating);
  // Hydrating waits too, so the conversation may have been replaced once more; only a restore that
  // is still current may mark the history as loaded.
  if (generation != conversationGeneration_) co_return;
  historyLoaded_ = true;
  // Messages whose text or citations were upgraded are written back separately, and the restore
  // does not wait for that.
  if (!converted.rewrites.empty()) startLegacyRewriteTask(std::move(converted.rewrites));
}

asio::awaitable<void> ChatController::leaveOpenSessionOutsideCurrentSet() {
  assertOnQueue("leaveOpenSessionOutsideCurrentSet()");
  // With no session open there is nothing to leave; the next ensureSession creates one.
  if (!currentSessionId_) co_return;
  const std::int64_t sessionId = *currentSessionId_;
  // Remembered with the session id so that a conversation replaced during the database waits can
  // be recognised afterwards.
  const std::uint64_t generation = conversationGeneration_;
  auto starting = database_.waitForStartupReady();
  co_await std::move(starting);
  auto reading = database_.performRead([sessionId](SourcesDatabase& database) {
    // The current Set is read first: its own read takes a connection of its own.
    std::optional<std::string> currentSet = database.sources().currentDataSetIdFromDefaults(false);
    return std::make_pair(database.knowledge().chat().getChatSessionLocation(sessionId),
                          std::move(currentSet));
  });
  const auto [location, currentSet] = co_await std::move(reading);
  // Another operation replaced the conversation meanwhile: its session is the one to judge.
  if (generation != conversationGeneration_ || currentSessionId_ != sessionId) co_return;
  // A session without a Set (from before Sets) is taken for the current Set's, as the history does.
  const bool otherSet = location && currentSet && location->setId && *location->setId != *currentSet;
  // Stays when the session exists and is not known to be in another Set. A session in Set A is
  // left while B is current; it is kept if either side has no Set. A session without a location is
  // left as well.
  if (location && !otherSet) co_return;
  logger_.info("Chat session " + std::to_string(sessionId) +
                   (location ? " belongs to another Set" : " no longer exists") +
                   "; the next question starts a new one.",
               LogCategory::chat);
  // Raises the generation, so a restore still running discards what it read.
  replaceConversation({}, std::nullopt);
  resetSessionState();
  // Without this, the next ensureHistoryLoaded could restore the most recent stored session,
  // possibly the one just left.
  historyLoaded_ = true;
}

// Only converts: the store is not touched, and the messages that need upgrading are returned as
// rewrites for the caller to start.
ChatController::ConvertedTurns ChatController::turnsFromStoredMessages(
    const std::vector<ChatStore::ChatMessageRecord>& messages,
    const std::map<std::int64_t, std::int64_t>& citationNumbers) const {
  ConvertedTurns converted;
  for (const ChatStore::ChatMessageRecord& message : messages) {
    const std::optional<ChatTurn::Role> role = chatTurnRoleFromRawValue(message.role);
    // One unreadable role costs only that message; it is skipped here and its row stays as it is.
    if (!role) {
      logger_.warning("Skipping chat message with unknown role '" + message.role + "'", LogCategory::chat);
      continue;
    }
    // A user's text is taken over unchanged and needs no citations, so it is never queued for a
    // rewrite.
    if (*role == ChatTurn::Role::user) {
      converted.turns.push_back(ChatTurn{ChatTurn::Role::user, message.content, message.context, {}});
      continue;
    }
    std::string text = ChatCitationMarkers::normalizeLegacyAssistantMarkdown(message.content);
    // A changed text is one of two reasons to write the message back; citations recovered below
    // are the other.
    bool needsRewrite = text != message.content;
    std::vector<Citation> citations =
        ChatSessionStateFormats::decodeMessageCitationsJSON(message.citationsJSON);
    if (citations.empty()) {
      // Stored citations win. Failing those, the session's number map supplies them, and only
      // without such a map are they read from links in the message's raw content. With items 10
      // and 12 numbered 1 and 2, an assistant message without citations of its own gets both.
      citations = citationNumbers.empty() ? ChatCitationMarkers::citationsFromLegacyLinkifiedAssistantText(
                                                message.content, logger_)
                                          : citationsFromCitationNumberMapping(citationNumbers);
      // Set only when something was found, so a message that simply has no citations is not
      // rewritten on every load.
      if (!citations.empty()) needsRewrite = true;
    }
    if (needsRewrite) {
      // The rewrite takes a copy of the text, because the turn below moves it away.
      converted.rewrites.push_back(
          MessageRewrite{message.id, text, ChatSessionStateFormats::encodeMessageCitationsJSON(citations)});
    }
    converted.turns.push_back(
        ChatTurn{ChatTurn::Role::assistant, std::move(text), message.context, citations});
  }
  return converted;
}

// The map holds nothing but ids and numbers, so the other citation fields stay blank. It runs by
// item id, while the result runs by number: 5 with number 2 and 9 with number 1 come out as 9,
// then 5.
std::vector<ChatController::Citation> ChatController::citationsFromCitationNumberMapping(
    const std::map<std::int64_t, std::int64_t>& numbers) {
  std::vector<Citation> citations;
  citations.reserve(numbers.size());
  for (const auto& [itemId, number] : numbers)
    citations.push_back(Citation{number, itemId, "", std::nullopt});
  std::sort(citations.begin(), citations.end(), [](const Citation& a, const Citation& b) {
    // Equal numbers fall back to the item id, which keeps the order the same on every run.
    return a.index != b.index ? a.index < b.index : a.itemId < b.itemId;
  });
  return citations;
}

// Runs on the global queue so that the upgrade does not occupy the controller's queue. The task
// owns its list of rewrites but refers to the database, which must outlive it.
void ChatController::startLegacyRewriteTask(std::vector<MessageRewrite> rewrites) {
  auto rewrite = [](SourcesDatabase& database,
                    std::vector<MessageRewrite> rewrites) -> asio::awaitable<void> {
    // Messages are updated one after another, each waiting for the one before.
    for (MessageRewrite& each : rewrites) {
      auto starting = database.waitForStartupReady();
      co_await std::move(starting);
      auto updating = database.knowledge().chat().updateChatMessage(each.messageId, std::move(each.content),
                                                                    std::move(each.citationsJSON));
      co_await std::move(updating);
    }
  };
  legacyRewriteTask_ =
      platform::coSpawn(platform::GlobalQueue::shared().executor(), rewrite(database_, std::move(rewrites)));
}

// ---- State from a row ---------------------------------------------------------------------------------

asio::awaitable<void> ChatController::hydrateSessionMetadata(
    std::optional<ChatStore::ChatSessionRecord> record) {
  assertOnQueue("hydrateSessionMetadata(from:)");
  // No row means no session, so nothing of an earlier one may remain.
  if (!record) {
    resetSessionState();
    co_return;
  }
  // The seed and expansion lists are decoded under the controller's own limits, the context items
  // under the fixed one above.
  seedChunkIds_ = ChatSessionStateFormats::decodeIds(record->seedChunkIdsJSON, maxSeedChunks_);
  expansionChunkIds_ = ChatSessionStateFormats::decodeIds(record->expansionChunkIdsJSON, maxExpansionChunks_);
  std::vector<std::int64_t> contextIds =
      ChatSessionStateFormats::decodeIds(record->contextItemIdsJSON, kMaxRestoredContextItems);
  sessionContextItemIds_ = std::set<std::int64_t>(contextIds.begin(), contextIds.end());
  bestScoreByItemId_ = ChatSessionStateFormats::decodeSimilarityScoresJSON(record->similarityScoresJSON);
  // Needs the new set of context items, so it must follow both assignments above; it drops scores
  // of items outside that set.
  trimSimilarityScoresToSessionContext();
  sessionContextType_ = record->contextType;

  // Replaces the remembered list with the row's own, unlike normalizedSessionContextMetadataJSON,
  // which joins the two, because ids from an earlier session must not carry over.
  sessionExplicitContextItemIds_ = sessionExplicitItemIdsOfMetadata(record->contextMetadataJSON);
  // The list is written back into the JSON so that field and metadata agree, even where the row
  // held duplicates.
  sessionContextMetadataJSON_ = ChatSessionStateFormats::metadataJSONBySettingExplicitContextItemIds(
      record->contextMetadataJSON, sessionExplicitContextItemIds_);

  citationNumberByItemId_ =
      ChatSessionStateFormats::decodeCitationNumbersJSON(record->citationNumbersJSON, logger_);
  // A row without numbers has them recovered from the citations in the restored turns, which is
  // why turns_ must already be in place.
  if (citationNumberByItemId_.empty())
    citationNumberByItemId_ = ChatCitationMarkers::reconstructCitationNumbers(turns_, logger_);
  trimCitationNumbersToSessionContext();
  // Numbering continues after the highest number in use: with 1, 2 and 5 taken the next is 6, and
  // the gaps at 3 and 4 are not filled. With none taken it is 1, as after a reset.
  std::int64_t largest = 0;
  for (const auto& [itemId, number] : citationNumberByItemId_) largest = std::max(largest, number);
  citationNextNumber_ = largest + 1;

  // Comes last because new numbers start at citationNextNumber_. The ids are passed in their
  // decoded order, not in the ascending order of the set.
  auto numbering = ensureCitationNumbers(std::move(contextIds));
  co_await std::move(numbering);
}

// Clears what belongs to a session but leaves turns_, the session id and the generation alone;
// replaceConversation handles those, so leaving a session takes both.
void ChatController::resetSessionState() {
  assertOnQueue("resetSessionState()");
  seedChunkIds_.clear();
  expansionChunkIds_.clear();
  chunkCache_.clear();
  sessionContextItemIds_.clear();
  sessionExplicitContextItemIds_.clear();
  sessionContextType_ = std::string(kUnknownContextType);
  sessionContextMetadataJSON_ = std::string(kEmptyContextMetadataJSON);
  citationNumberByItemId_.clear();
  citationNextNumber_ = 1;
  bestScoreByItemId_.clear();
}

// The one step here that raises the generation, which is how operations waiting on the database
// learn that their conversation is gone. It waits for nothing, so no other work on the queue sees
// new turns with an old session id. The session's context state is not touched.
void ChatController::replaceConversation(std::vector<ChatTurn> turns, std::optional<std::int64_t> sessionId) {
  assertOnQueue("replaceConversation");
  ++conversationGeneration_;
  turns_ = std::move(turns);
  currentSessionId_ = sessionId;
}

// ---- Writes -------------------------------------------------------------------------------------------

asio::awaitable<std::pair<std::optional<std::int64_t>, bool>> ChatController::ensureSession(
    std::vector<std::string> namespaces, std::string chatModelId, std::string contextType,
    std::string contextMetadataJSON) {
  assertOnQueue("ensureSession(namespaces:chatModelId:contextType:contextMetadataJSON:)");
  // An open session is reused and its row brought up to date; false in the result says that
  // nothing was created.
  if (currentSessionId_) {
    const std::int64_t id = *currentSessionId_;
    auto writing = writeSessionMetadata(id, std::move(namespaces), std::move(chatModelId),
                                        std::move(contextType), std::move(contextMetadataJSON));
    co_await std::move(writing);
    co_return std::make_pair(std::optional<std::int64_t>(id), false);
  }

  std::string modelId = activeChatModelIdentifier(chatModelId);
  std::vector<std::int64_t> contextIds = sortedSessionContextItemIds();
  auto starting = database_.waitForStartupReady();
  co_await std::move(starting);
  // The new row receives the context items and chunk ids but neither citation numbers nor scores;
  // those reach it with a later writeSessionMetadata.
  auto creating = database_.knowledge().chat().createChatSession(
      std::move(namespaces), std::move(modelId), std::move(contextIds), seedChunkIds_, expansionChunkIds_,
      std::move(contextType), std::move(contextMetadataJSON));
  const std::optional<std::int64_t> created = co_await std::move(creating);
  // currentSessionId_ stays empty, so the next call tries to create a session again.
  if (!created) {
    logger_.error(kSessionCreationFailedMessage, LogCategory::chat);
    co_return std::make_pair(std::optional<std::int64_t>(), false);
  }
  currentSessionId_ = *created;
  co_return std::make_pair(created, true);
}

asio::awaitable<void> ChatController::persistTurn(ChatTurn turn) {
  assertOnQueue("persistTurn(_:)");
  // Callers append to turns_ before this, so without a session the turn is simply not stored.
  if (!currentSessionId_) co_return;
  // Copied before the wait, so the turn goes to the session that was open at the call even if the
  // conversation is replaced meanwhile.
  const std::int64_t sessionId = *currentSessionId_;
  std::string citationsJSON = ChatSessionStateFormats::encodeMessageCitationsJSON(turn.citations);
  auto starting = database_.waitForStartupReady();
  co_await std::move(starting);
  // A refused append answers false; the conversation goes on in memory all the same.
  auto appending = database_.knowledge().chat().appendChatMessage(
      sessionId, std::string(rawValue(turn.role)), std::move(turn.text), std::move(turn.context),
      std::move(citationsJSON));
  co_await std::move(appending);
}

asio::awaitable<void> ChatController::persistSessionMetadata(std::vector<std::string> namespaces,
                                                             std::string chatModelId) {
  assertOnQueue("persistSessionMetadata(namespaces:chatModelId:)");
  if (!currentSessionId_) co_return;
  // Passes copies of the remembered type and metadata, so both fields stay in place for the next
  // write.
  auto writing = writeSessionMetadata(*currentSessionId_, std::move(namespaces), std::move(chatModelId),
                                      sessionContextType_, sessionContextMetadataJSON_);
  co_await std::move(writing);
}

// Writes to the session it is given and does not look at currentSessionId_ again, so a
// conversation replaced during the waits does not redirect the write to another row.
asio::awaitable<void> ChatController::writeSessionMetadata(std::int64_t sessionId,
                                                           std::vector<std::string> namespaces,
                                                           std::string chatModelId, std::string contextType,
                                                           std::string contextMetadataJSON) {
  std::string modelId = activeChatModelIdentifier(chatModelId);
  std::vector<std::int64_t> contextIds = sortedSessionContextItemIds();
  // The ids are passed as a copy, since the scores and the update below still need them.
  auto numbering = ensureCitationNumbers(contextIds);
  co_await std::move(numbering);
  // Encoded after the numbering, which may have given new items their numbers.
  std::string numbersJSON = ChatSessionStateFormats::encodeCitationNumbersJSON(citationNumberByItemId_);
  std::string scoresJSON =
      ChatSessionStateFormats::encodeSimilarityScoresJSON(bestScoreByItemId_, contextIds);
  // Copied before the wait for the database, without a pause after encoding the numbers and
  // scores, so these parts of the row describe the same moment.
  std::vector<std::int64_t> seed = seedChunkIds_;
  std::vector<std::int64_t> expansion = expansionChunkIds_;
  auto starting = database_.waitForStartupReady();
  co_await std::move(starting);
  auto updating = database_.knowledge().chat().updateChatSessionMetadata(
      sessionId, std::move(namespaces), std::move(modelId), std::move(contextIds), std::move(seed),
      std::move(expansion), std::move(contextType), std::move(contextMetadataJSON), std::move(numbersJSON),
      std::move(scoresJSON));
  co_await std::move(updating);
}

// ---- Helpers ------------------------------------------------------------------------------------------

std::string ChatController::normalizedSessionContextMetadataJSON(std::string_view metadataJSON) {
  assertOnQueue("normalizedSessionContextMetadataJSON(_:)");
  // Blank metadata is replaced by the empty form, so that the decoding and the final merge work on
  // the same kind of text.
  const std::string text = trimWhitespaceAndNewlines(metadataJSON).empty()
                               ? std::string(kEmptyContextMetadataJSON)
                               : std::string(metadataJSON);
  const std::vector<std::int64_t> named = sessionExplicitItemIdsOfMetadata(text);
  if (!named.empty()) {
    // The remembered ids come first and the named ones follow: 4 remembered with 9 and 4 named
    // gives 4, 9, 4 before the dedupe. Ids are only ever added here, so metadata that omits an id
    // does not make the session forget it.
    std::vector<std::int64_t> joined = sessionExplicitContextItemIds_;
    joined.insert(joined.end(), named.begin(), named.end());
    sessionExplicitContextItemIds_ = ChatSessionStateFormats::dedupeItemIdsPreservingOrder(joined);
  }
  // The result carries the session's whole list, not just the ids this call named, so storing it
  // keeps the earlier ones.
  return ChatSessionStateFormats::metadataJSONBySettingExplicitContextItemIds(text,
                                                                              sessionExplicitContextItemIds_);
}

// The stored id is that of the option which resolves for generating the answer, and it may differ
// from the id passed in.
std::string ChatController::activeChatModelIdentifier(const std::string& chatModelId) {
  return RemoteModelOption::resolve(chatModelId, RemoteModelRole::chat, false).generationOption.identifier();
}

// Reads the setting afresh on every call, in the same way as the plain send, so a changed model
// applies from the next message on.
std::string ChatController::currentChatModelIdentifier() const {
  return RemoteModelOption::current(RemoteModelSelection::manual, defaults_).identifier();
}

std::vector<std::int64_t> ChatController::sortedSessionContextItemIds() const {
  // A set iterates in ascending order.
  return std::vector<std::int64_t>(sessionContextItemIds_.begin(), sessionContextItemIds_.end());
}

}  // namespace quorvel
