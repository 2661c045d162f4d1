// The chat engine the program's chat model runs with until the model's forwarding to the chat
// controller exists: no session, no history, no context; writes and deletions are dropped and a
// cancel has nothing to stop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/chat/ChatEngine.h"

namespace quorvel {

class UnansweringChatEngine final : public ChatEngine {
 public:
  asio::awaitable<void> cancelActiveSend() override { co_return; }
  asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() override { co_return ChatRestoreSnapshot{}; }
  asio::awaitable<std::int64_t> recordUserMessage(std::string /*text*/,
                                                  std::vector<std::string> /*namespaces*/,
                                                  std::string /*contextType*/,
                                                  std::string /*contextMetadataJSON*/) override {
    co_return 0;
  }
  asio::awaitable<void> recordAssistantMessage(std::string /*text*/, std::string /*context*/) override {
    co_return;
  }
  asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> /*namespaces*/) override {
    co_return 0;
  }
  asio::awaitable<std::vector<ChatTurn>> currentHistory() override { co_return std::vector<ChatTurn>{}; }
  asio::awaitable<void> startNewSession() override { co_return; }
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t /*id*/) override {
    co_return std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>{};
  }
  asio::awaitable<void> deleteSession(std::int64_t /*id*/) override { co_return; }
  asio::awaitable<void> deleteAllSessions() override { co_return; }
  asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers() override {
    co_return std::map<std::int64_t, std::int64_t>{};
  }
  asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId() override {
    co_return std::map<std::int64_t, double>{};
  }
  asio::awaitable<std::vector<std::int64_t>> currentContextItemIds() override {
    co_return std::vector<std::int64_t>{};
  }
  asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord() override {
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() override {
    co_return std::vector<ChatStore::ChatSessionRecord>{};
  }
  asio::awaitable<void> renameSession(std::int64_t /*id*/, std::string /*title*/) override { co_return; }
  asio::awaitable<void> setSessionPinned(std::int64_t /*id*/, bool /*pinned*/) override { co_return; }
};

}  // namespace quorvel
