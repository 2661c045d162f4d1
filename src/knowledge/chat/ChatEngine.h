// What the chat model asks of the chat engine: the narrow set of session operations the model and
// its views await. The program's engine forwards them to the chat controller; tests script them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/knowledge/ChatStore.h"
#include "knowledge/chat/ChatControllerTypes.h"
#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class ChatEngine {
 public:
  virtual ~ChatEngine() = default;

  // Runs the cancel handler of the send in progress and waits for its task to end; nothing when no
  // send runs.
  virtual asio::awaitable<void> cancelActiveSend() = 0;
  virtual asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() = 0;
  // The open session's id after storing the trimmed prompt (0 when nothing was stored).
  virtual asio::awaitable<std::int64_t> recordUserMessage(std::string text,
                                                          std::vector<std::string> namespaces,
                                                          std::string contextType,
                                                          std::string contextMetadataJSON) = 0;
  virtual asio::awaitable<void> recordAssistantMessage(std::string text, std::string context) = 0;
  // How many turns were removed from the last user turn on.
  virtual asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> namespaces) = 0;
  virtual asio::awaitable<std::vector<ChatTurn>> currentHistory() = 0;
  virtual asio::awaitable<void> startNewSession() = 0;
  virtual asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>>
  loadSession(std::int64_t id) = 0;
  virtual asio::awaitable<void> deleteSession(std::int64_t id) = 0;
  virtual asio::awaitable<void> deleteAllSessions() = 0;
  virtual asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers() = 0;
  virtual asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId() = 0;
  // Ascending.
  virtual asio::awaitable<std::vector<std::int64_t>> currentContextItemIds() = 0;
  virtual asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord() = 0;
  virtual asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() = 0;
  virtual asio::awaitable<void> renameSession(std::int64_t id, std::string title) = 0;
  virtual asio::awaitable<void> setSessionPinned(std::int64_t id, bool pinned) = 0;

  // ---- The streamed send ---------------------------------------------------------------------------
  using SendRequest = ChatControllerTypes::SendRequest;
  using StreamSegment = ChatControllerTypes::StreamSegment;
  using ModelResolvedHandler = ChatControllerTypes::ModelResolvedHandler;
  using SegmentHandler = ChatControllerTypes::SegmentHandler;
  using UsageHandler = ChatControllerTypes::UsageHandler;
  using ContextReadyHandler = ChatControllerTypes::ContextReadyHandler;
  using SessionChangedError = ChatControllerTypes::SessionChangedError;

  // One answer without streaming, both turns stored; throws as streamMessage does.
  virtual asio::awaitable<ChatSendResult> sendMessage(SendRequest request, std::int64_t limit,
                                                      ContextReadyHandler onContextReady) = 0;
  // First stops any send in progress, then reports the chosen model, runs the answer as the
  // engine's active send and returns it finished. The handlers are called from the engine's own
  // task, never from the caller's. Throws ChatControllerTypes::SendError for context and model
  // failures, a cancellation error when the send was cancelled. An absent limit is the chosen
  // model's seed limit.
  virtual asio::awaitable<ChatSendResult> streamMessage(SendRequest request,
                                                        std::optional<std::int64_t> limit,
                                                        ModelResolvedHandler onModelResolved,
                                                        SegmentHandler onSegment, UsageHandler onUsage,
                                                        ContextReadyHandler onContextReady) = 0;
};

}  // namespace quorvel
