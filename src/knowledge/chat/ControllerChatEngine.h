// The program's chat engine: every operation forwarded unchanged to one chat controller, the
// process-wide one unless another is given (looked up at the first call, so making the engine
// costs nothing). Callers may await it from any executor; the controller hops onto its own queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/chat/ChatEngine.h"

namespace quorvel {

// A forward declaration is enough, as the class only holds and returns shared pointers; code that
// calls into the controller needs the full header.
class ChatController;

// The mutex member makes an engine neither copyable nor movable, so share it by pointer or
// reference.
class ControllerChatEngine final : public ChatEngine {
 public:
  // ChatController::shared() when controller is null.
  explicit ControllerChatEngine(std::shared_ptr<ChatController> controller = nullptr);

  // Gives the caller shared ownership, so the controller stays valid after the engine is
  // destroyed. Const although the first call may fill controller_.
  std::shared_ptr<ChatController> controller() const;

  asio::awaitable<void> cancelActiveSend() override;
  asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() override;
  // Text and lists are taken by value here and in the other operations: the coroutine starts only
  // when awaited, and a reference to a caller's temporary could dangle by then.
  asio::awaitable<std::int64_t> recordUserMessage(std::string text, std::vector<std::string> namespaces,
                                                  std::string contextType,
                                                  std::string contextMetadataJSON) override;
  asio::awaitable<void> recordAssistantMessage(std::string text, std::string context) override;
  asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> namespaces) override;
  asio::awaitable<std::vector<ChatTurn>> currentHistory() override;
  asio::awaitable<void> startNewSession() override;
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t id) override;
  asio::awaitable<void> deleteSession(std::int64_t id) override;
  asio::awaitable<void> deleteAllSessions() override;
  asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers() override;
  asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId() override;
  asio::awaitable<std::vector<std::int64_t>> currentContextItemIds() override;
  asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord() override;
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() override;
  asio::awaitable<void> renameSession(std::int64_t id, std::string title) override;
  asio::awaitable<void> setSessionPinned(std::int64_t id, bool pinned) override;
  asio::awaitable<ChatSendResult> sendMessage(SendRequest request, std::int64_t limit,
                                              ContextReadyHandler onContextReady) override;
  // Unlike sendMessage, the limit may be absent.
  asio::awaitable<ChatSendResult> streamMessage(SendRequest request, std::optional<std::int64_t> limit,
                                                ModelResolvedHandler onModelResolved,
                                                SegmentHandler onSegment, UsageHandler onUsage,
                                                ContextReadyHandler onContextReady) override;

 private:
  // Guards controller_ and is held only for the lookup, never across an await. Mutable because the
  // const controller() locks it.
  mutable std::mutex mutex_;
  // Null until the first lookup if none was given, then fixed for the engine's life, so a send and
  // its later cancel reach the same controller.
  mutable std::shared_ptr<ChatController> controller_;
};

}  // namespace quorvel
