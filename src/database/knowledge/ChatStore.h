// The chat history and what chat reads to build a prompt: sessions with their scope and context,
// their messages and stored context payloads, and the bulk reads of items, summaries and chunk
// texts chosen by id. Owned by the knowledge store: SourcesDatabase::knowledge().chat().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/Statement.h"

namespace quorvel {

class SourcesDatabase;

class ChatStore {
 public:
  explicit ChatStore(SourcesDatabase& database) : database_(database) {}
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // ---- Chat context reads -------------------------------------------------------------------------

  // One item as a prompt shows it; NULL texts read as empty.
  struct ChatContextItemRow {
    std::int64_t itemId = 0;
    std::string stableId;
    std::string displayName;
    std::string title;
    std::string content;
    DbDate modifiedAt{};
    std::optional<std::string> metadataJSON;
    bool operator==(const ChatContextItemRow&) const = default;
  };
  // An item's short and long summary in one language; each absent when that table has no row.
  struct ChatContextSummaries {
    std::optional<std::string> summary;
    std::optional<std::string> fullSummary;
    bool operator==(const ChatContextSummaries&) const = default;
  };
  struct ChatContextChunkText {
    std::int64_t chunkId = 0;
    std::int64_t itemId = 0;
    std::int64_t chunkIndex = 0;
    std::string content;
    bool operator==(const ChatContextChunkText&) const = default;
  };

  // Read queues; none fails: a slice whose statement does not prepare contributes nothing. Ids
  // are read 900 to a statement.
  // The live items of the ids, in the order of each id's first appearance.
  std::vector<ChatContextItemRow> getChatContextItems(const std::vector<std::int64_t>& itemIds);
  // The summaries of the ids in the language; an id with neither is left out.
  std::map<std::int64_t, ChatContextSummaries> getChatContextSummaries(
      const std::vector<std::int64_t>& itemIds, std::string_view lang);
  // Every chunk text of the ids (items marked deleted included), each list by chunk_index.
  std::map<std::int64_t, std::vector<ChatContextChunkText>> getChatContextChunkTexts(
      const std::vector<std::int64_t>& itemIds);

  // ---- sessions: region of the chat sessions store ---------------------------------------------------

  // The sources a session's conversation was scoped to, as stored: their ids sorted, as compact
  // JSON ([3,7]), and the signature of that set (the SHA-256 in hex of the ids joined by ",").
  struct ChatSourceScope {
    std::string sourceIdsJSON;
    std::string sourceSetSig;
    bool operator==(const ChatSourceScope&) const = default;
  };
  static ChatSourceScope chatSourceScope(std::vector<std::int64_t> sourceIds);

  // One stored conversation as the history lists it. The JSON texts, model id, context type and
  // title are returned exactly as stored; a NULL text column reads as empty text. Times are seconds
  // since 1970, whole seconds as written.
  struct ChatSessionRecord {
    std::int64_t id = 0;
    std::string sourceIdsJSON;
    std::string sourceSetSig;
    std::string title;
    std::string modelId;
    std::string contextItemIdsJSON;
    std::string seedChunkIdsJSON;
    std::string expansionChunkIdsJSON;
    std::string contextType;
    std::string contextMetadataJSON;
    std::string citationNumbersJSON;
    std::string similarityScoresJSON;
    std::optional<double> pinnedAt;
    double createdAt = 0;
    double updatedAt = 0;
    std::int64_t messageCount = 0;
    // The whole content of the first message (no shortening); empty without messages.
    std::string firstMessagePreview;
    bool operator==(const ChatSessionRecord&) const = default;
  };
  // Where a session lives: its Set id and the Set's name, each trimmed and absent when blank (the
  // name also when no Set row has that id).
  struct ChatSessionLocation {
    std::int64_t sessionId = 0;
    std::optional<std::string> setId;
    std::optional<std::string> setName;
    bool operator==(const ChatSessionLocation&) const = default;
  };
  // One stored turn. context is the effective context: the payload's content when the turn refers
  // to one, its inline context otherwise.
  struct ChatMessageRecord {
    std::int64_t id = 0;
    std::int64_t sessionId = 0;
    std::string role;
    std::string content;
    std::string context;
    std::string citationsJSON;
    double createdAt = 0;
    bool operator==(const ChatMessageRecord&) const = default;
  };
  // A loaded session: its turns oldest first, and its record (nothing when no row matched; the
  // callers then treat the session as missing and ignore the turns).
  struct ChatSessionLoad {
    std::vector<ChatMessageRecord> messages;
    std::optional<ChatSessionRecord> session;
    bool operator==(const ChatSessionLoad&) const = default;
  };

  // Every operation here is lenient: a statement that fails gives nothing, an empty list, 0 or no
  // change, and nothing is logged. The history reads (list, page, count, most recent, load by id)
  // see only the current Set's sessions, or every session while no Set exists; ties in time are
  // ordered by ascending id.

  // After the start-up, on the write queue. Create: a session of the current writable Set (the
  // Set "Main" is created when none is usable) whose scope is the sources of the namespaces (an
  // unknown namespace registers an inactive Obsidian source in that Set, an empty one is skipped),
  // sorted ascending with duplicates kept, and their signature; title empty, not pinned. The id of
  // the new session, or nothing.
  asio::awaitable<std::optional<std::int64_t>> createChatSession(
      std::vector<std::string> sourceNamespaces, std::string modelId,
      std::vector<std::int64_t> contextItemIds, std::vector<std::int64_t> seedChunkIds,
      std::vector<std::int64_t> expansionChunkIds, std::string contextType, std::string contextMetadataJSON);
  // Rewrites everything but the Set, title, pin and creation time, and moves the session up.
  asio::awaitable<void> updateChatSessionMetadata(
      std::int64_t id, std::vector<std::string> sourceNamespaces, std::string modelId,
      std::vector<std::int64_t> contextItemIds, std::vector<std::int64_t> seedChunkIds,
      std::vector<std::int64_t> expansionChunkIds, std::string contextType, std::string contextMetadataJSON,
      std::string citationNumbersJSON, std::string similarityScoresJSON);
  // The title as given (neither trimmed nor checked); moves the session up even when unchanged.
  asio::awaitable<void> updateChatSessionTitle(std::int64_t id, std::string title);
  // Pins now (again, when already pinned) or unpins; leaves updated_at alone.
  asio::awaitable<void> updateChatSessionPinned(std::int64_t id, bool pinned);
  // The session with its messages and context payloads.
  asio::awaitable<void> deleteChatSession(std::int64_t id);
  // Every session of every Set, not only the current one, with their messages and payloads.
  asio::awaitable<void> deleteAllChatSessions();

  // After the start-up, on the user-interface read queue. Newest updated_at first; pinned sessions
  // are not put first.
  asio::awaitable<std::vector<ChatSessionRecord>> listChatSessionsAsync();
  // A limit below 1 reads as 1, an offset below 0 as 0.
  asio::awaitable<std::vector<ChatSessionRecord>> listChatSessionsPageAsync(std::int64_t offset,
                                                                            std::int64_t limit);
  // Exactly the number of sessions the list returns.
  asio::awaitable<std::int64_t> countChatSessionsAsync();
  asio::awaitable<ChatSessionLoad> loadChatSessionAsync(std::int64_t id);

  // Read queues. The Set of a session of any Set; nothing for an id without a row.
  std::optional<ChatSessionLocation> getChatSessionLocation(std::int64_t sessionId);
  // The session with the newest updated_at and its turns.
  ChatSessionLoad loadMostRecentChatSession();
  // The turns stored under the id, and the session's record only when it belongs to the current Set.
  ChatSessionLoad loadChatSession(std::int64_t id);

  // ---- end sessions -----------------------------------------------------------------------------------

  // ---- messages: region of chat messages and context payloads ----------------------------------------

  // Contexts up to this many user-perceived characters are stored inline in their message; longer
  // ones once per session as a payload keyed by their SHA-256.
  static constexpr std::int64_t kChatContextPayloadInlineCharacterLimit = 32000;

  // What one identity-repair rewrite changed.
  struct ChatItemReferenceRewriteResult {
    std::int64_t sessionsUpdated = 0;
    std::int64_t messagesUpdated = 0;
    // Item-id occurrences replaced in sessions and messages together.
    std::int64_t referencesRewritten = 0;
    bool operator==(const ChatItemReferenceRewriteResult&) const = default;
  };

  // After the start-up, on the write queue. Appends one turn and moves the session up. The role
  // must be "user" or "assistant"; a refused role or a row that could not be stored is logged,
  // leaves the session as it was and answers false.
  asio::awaitable<bool> appendChatMessage(std::int64_t sessionId, std::string role, std::string content,
                                          std::string context, std::string citationsJSON);
  // Deletes the count newest turns (ties: the higher id first) and the payloads only they used, and
  // moves the session up; a count below 1 changes nothing.
  asio::awaitable<void> deleteLastChatMessages(std::int64_t sessionId, std::int64_t count);
  // Rewrites a turn's text and citations; its context, payload and the session's time stay.
  asio::awaitable<void> updateChatMessage(std::int64_t id, std::string content, std::string citationsJSON);

  // Write queue, strict: after item rows merged, moves every mapped item id inside every session's
  // context ids, context metadata, citation numbers and similarity scores and every message's
  // citations, in one strict mutation savepoint under the operation. Rewritten sessions move up.
  // A row whose stored JSON cannot be read or rewritten (not JSON, wrong shape) is left as it was
  // with a warning, so one odd row does not block every merge; a statement failure throws
  // DBWriteError and undoes the whole call. An empty map touches nothing.
  ChatItemReferenceRewriteResult rewriteChatItemReferencesThrowing(
      const std::map<std::int64_t, std::int64_t>& itemIdMap, std::string_view operation);

  // ---- end messages -----------------------------------------------------------------------------------

  // Write queue, lenient: gives every session without a Set (NULL or empty set_id) the Set id, so
  // sessions from before Sets show up in that Set's history. Sessions of a Set are never touched,
  // so a second call changes nothing. A failure leaves the rows as they were and is not reported.
  void assignDataSetIdToChatSessionsWhereMissing(std::string_view setId);

 private:
  SourcesDatabase& database_;

  // ---- private sessions -------------------------------------------------------------------------------

  // The queue-bound forms of the asynchronous operations above; write queue, or read queues for
  // the list, page and count.
  std::optional<std::int64_t> createChatSessionOnQueue(const std::vector<std::string>& sourceNamespaces,
                                                       std::string_view modelId,
                                                       const std::vector<std::int64_t>& contextItemIds,
                                                       const std::vector<std::int64_t>& seedChunkIds,
                                                       const std::vector<std::int64_t>& expansionChunkIds,
                                                       std::string_view contextType,
                                                       std::string_view contextMetadataJSON);
  void updateChatSessionMetadataOnQueue(std::int64_t id, const std::vector<std::string>& sourceNamespaces,
                                        std::string_view modelId,
                                        const std::vector<std::int64_t>& contextItemIds,
                                        const std::vector<std::int64_t>& seedChunkIds,
                                        const std::vector<std::int64_t>& expansionChunkIds,
                                        std::string_view contextType, std::string_view contextMetadataJSON,
                                        std::string_view citationNumbersJSON,
                                        std::string_view similarityScoresJSON);
  void updateChatSessionTitleOnQueue(std::int64_t id, std::string_view title);
  void updateChatSessionPinnedOnQueue(std::int64_t id, bool pinned);
  void deleteChatSessionOnQueue(std::int64_t id);
  void deleteAllChatSessionsOnQueue();
  std::vector<ChatSessionRecord> listChatSessionsOnQueue();
  std::vector<ChatSessionRecord> listChatSessionsPageOnQueue(std::int64_t offset, std::int64_t limit);
  std::int64_t countChatSessionsOnQueue();

  // The sorted source ids of the namespaces as compact JSON and their signature; registers an
  // Obsidian source for a namespace no source has. Write queue.
  ChatSourceScope chatSourceScopeOnQueue(const std::vector<std::string>& sourceNamespaces);
  // The sessions of the current Set (of every Set while none exists), newest first, with an optional
  // LIMIT and OFFSET.
  std::vector<ChatSessionRecord> listChatSessions(std::optional<std::pair<std::int64_t, std::int64_t>> page);
  // The newest session of the current Set, or the one with the id there, with its turns.
  ChatSessionLoad loadChatSessionRead(std::optional<std::int64_t> id);
  // Whole seconds since 1970 by the engine's clock, the precision of every stored chat time.
  double nowInWholeSeconds() const;

  // ---- end private sessions ---------------------------------------------------------------------------
  // ---- private messages -------------------------------------------------------------------------------

  // Write queue; the queue-bound forms of the asynchronous operations above and their steps.
  bool appendChatMessageOnQueue(std::int64_t sessionId, std::string_view role, std::string_view content,
                                std::string_view context, std::string_view citationsJSON);
  // The id of the session's payload holding the context, stored when new; nothing for an empty
  // context or when it can be neither stored nor found.
  std::optional<std::int64_t> upsertChatContextPayloadOnQueue(std::int64_t sessionId,
                                                              std::string_view context);
  void deleteLastChatMessagesOnQueue(std::int64_t sessionId, std::int64_t count);
  // Deletes the session's payloads that none of its messages refers to.
  void pruneOrphanedChatContextPayloadsOnQueue(std::int64_t sessionId);
  void updateChatMessageOnQueue(std::int64_t id, std::string_view content, std::string_view citationsJSON);
  // Sets the session's updated_at to now.
  void touchChatSessionOnQueue(std::int64_t sessionId);

  // The two passes of the rewrite, inside its savepoint.
  void rewriteChatSessionItemReferences(const std::map<std::int64_t, std::int64_t>& itemIdMap,
                                        const std::string& operation, ChatItemReferenceRewriteResult& result);
  void rewriteChatMessageItemReferences(const std::map<std::int64_t, std::int64_t>& itemIdMap,
                                        const std::string& operation, ChatItemReferenceRewriteResult& result);

  // ---- end private messages ---------------------------------------------------------------------------
};

}  // namespace quorvel
