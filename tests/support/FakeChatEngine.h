// A chat engine whose answers a test sets beforehand: every operation records that it was called
// and answers with the scripted value (an empty session by default). Header-only, for the chat
// model's tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/chat/ChatEngine.h"

namespace quorvel::testing_support {

class FakeChatEngine : public ChatEngine {
 public:
  struct RecordedUserMessage {
    std::string text;
    std::vector<std::string> namespaces;
    std::string contextType;
    std::string contextMetadataJSON;
  };

  // Scripted answers.
  ChatRestoreSnapshot restoreSnapshot;
  std::int64_t userMessageSessionId = 0;
  std::int64_t removedTurnCount = 0;
  std::vector<ChatTurn> history;
  std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>> loadedSession;
  std::map<std::int64_t, std::int64_t> citationNumbers;
  std::map<std::int64_t, double> similarityScores;
  std::vector<std::int64_t> contextItemIds;
  std::optional<ChatStore::ChatSessionRecord> sessionRecord;
  std::vector<ChatStore::ChatSessionRecord> sessions;

  // What was asked, in order of the calls.
  std::vector<std::string> calls;
  std::vector<RecordedUserMessage> userMessages;
  std::vector<std::pair<std::string, std::string>> assistantMessages;

  asio::awaitable<void> cancelActiveSend() override {
    calls.emplace_back("cancelActiveSend");
    co_return;
  }
  asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() override {
    calls.emplace_back("currentRestoreSnapshot");
    co_return restoreSnapshot;
  }
  asio::awaitable<std::int64_t> recordUserMessage(std::string text, std::vector<std::string> namespaces,
                                                  std::string contextType,
                                                  std::string contextMetadataJSON) override {
    calls.emplace_back("recordUserMessage");
    userMessages.push_back(
        {std::move(text), std::move(namespaces), std::move(contextType), std::move(contextMetadataJSON)});
    co_return userMessageSessionId;
  }
  asio::awaitable<void> recordAssistantMessage(std::string text, std::string context) override {
    calls.emplace_back("recordAssistantMessage");
    assistantMessages.emplace_back(std::move(text), std::move(context));
    co_return;
  }
  asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> /*namespaces*/) override {
    calls.emplace_back("deleteTurnsFromLastUser");
    co_return removedTurnCount;
  }
  asio::awaitable<std::vector<ChatTurn>> currentHistory() override {
    calls.emplace_back("currentHistory");
    co_return history;
  }
  asio::awaitable<void> startNewSession() override {
    calls.emplace_back("startNewSession");
    co_return;
  }
  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t id) override {
    calls.emplace_back("loadSession " + std::to_string(id));
    co_return loadedSession;
  }
  asio::awaitable<void> deleteSession(std::int64_t id) override {
    calls.emplace_back("deleteSession " + std::to_string(id));
    co_return;
  }
  asio::awaitable<void> deleteAllSessions() override {
    calls.emplace_back("deleteAllSessions");
    co_return;
  }
  asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers() override {
    calls.emplace_back("currentCitationNumbers");
    co_return citationNumbers;
  }
  asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId() override {
    calls.emplace_back("currentSimilarityScoresByItemId");
    co_return similarityScores;
  }
  asio::awaitable<std::vector<std::int64_t>> currentContextItemIds() override {
    calls.emplace_back("currentContextItemIds");
    co_return contextItemIds;
  }
  asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord() override {
    calls.emplace_back("currentSessionRecord");
    co_return sessionRecord;
  }
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() override {
    calls.emplace_back("listSessions");
    co_return sessions;
  }
  asio::awaitable<void> renameSession(std::int64_t id, std::string title) override {
    calls.emplace_back("renameSession " + std::to_string(id) + " " + title);
    co_return;
  }
  asio::awaitable<void> setSessionPinned(std::int64_t id, bool pinned) override {
    calls.emplace_back("setSessionPinned " + std::to_string(id) + (pinned ? " true" : " false"));
    co_return;
  }
};

}  // namespace quorvel::testing_support
