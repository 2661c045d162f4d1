// A chat engine whose answers a test sets beforehand: every operation records that it was called
// and answers with the scripted value (an empty session by default). A streamed send plays a
// script of callbacks at virtual times on the engine's own executor (model resolved, context
// ready, segments, usage, a wait until cancelled) and then returns its result or throws its error;
// cancelActiveSend() cancels the running script and waits for it. Header-only, for the chat
// model's tests. The records and the scripts are taken under a lock, since the web test server's
// requests call it from several threads at once; a test reads them once the calls have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/models/RemoteModelOption.h"
#include "knowledge/chat/ChatEngine.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "support/CoroutineGate.h"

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

  // One callback of a streamed send, due `at` after the send's script started.
  struct StreamStep {
    enum class Kind { modelResolved, contextReady, segment, usage, blockUntilCancelled };
    std::chrono::milliseconds at{0};
    Kind kind = Kind::segment;
    RemoteModelOption model;
    ChatContextUpdate context;
    StreamSegment segment;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;

    static StreamStep modelResolved(std::chrono::milliseconds at, RemoteModelOption model) {
      StreamStep step{at, Kind::modelResolved};
      step.model = std::move(model);
      return step;
    }
    static StreamStep contextReady(std::chrono::milliseconds at, ChatContextUpdate update) {
      StreamStep step{at, Kind::contextReady};
      step.context = std::move(update);
      return step;
    }
    static StreamStep text(std::chrono::milliseconds at, std::string piece) {
      StreamStep step{at, Kind::segment};
      step.segment = StreamSegment{StreamSegment::Kind::text, std::move(piece)};
      return step;
    }
    static StreamStep reasoning(std::chrono::milliseconds at, std::string piece) {
      StreamStep step{at, Kind::segment};
      step.segment = StreamSegment{StreamSegment::Kind::reasoning, std::move(piece)};
      return step;
    }
    static StreamStep reasoningComplete(std::chrono::milliseconds at) {
      StreamStep step{at, Kind::segment};
      step.segment = StreamSegment{StreamSegment::Kind::reasoningComplete, ""};
      return step;
    }
    static StreamStep usage(std::chrono::milliseconds at, std::int64_t prompt, std::int64_t completion) {
      StreamStep step{at, Kind::usage};
      step.promptTokens = prompt;
      step.completionTokens = completion;
      return step;
    }
    static StreamStep blockUntilCancelled(std::chrono::milliseconds at) {
      return StreamStep{at, Kind::blockUntilCancelled};
    }
  };
  // One streamed send: the steps in order, then the error when there is one, else the result.
  struct StreamScript {
    std::vector<StreamStep> steps;
    ChatSendResult result;
    std::exception_ptr error;
  };

  // The scripts of the next sends, first one first; a send without one returns an empty result.
  std::vector<StreamScript> streams;
  // The virtual time the scripts wait on (required for scripts with times), and the executor they
  // run on (the sender's own when empty).
  platform::Clock* clock = nullptr;
  asio::any_io_executor executor;
  // When set, the next cancelActiveSend() waits for it before doing anything.
  Gate* holdNextCancelActiveSend = nullptr;
  std::vector<SendRequest> streamRequests;
  std::vector<std::optional<std::int64_t>> streamLimits;

  asio::awaitable<void> cancelActiveSend() override {
    record("cancelActiveSend");
    if (Gate* gate = std::exchange(holdNextCancelActiveSend, nullptr)) co_await gate->wait();
    auto cancelling = cancelActiveSendQuietly();
    co_await std::move(cancelling);
  }

  asio::awaitable<ChatSendResult> streamMessage(SendRequest request, std::optional<std::int64_t> limit,
                                                ModelResolvedHandler onModelResolved,
                                                SegmentHandler onSegment, UsageHandler onUsage,
                                                ContextReadyHandler onContextReady) override {
    record("streamMessage");
    {
      std::lock_guard lock(mutex_);
      streamRequests.push_back(request);
      streamLimits.push_back(limit);
    }
    auto cancelling = cancelActiveSendQuietly();
    co_await std::move(cancelling);
    StreamScript script;
    {
      std::lock_guard lock(mutex_);
      if (!streams.empty()) {
        script = std::move(streams.front());
        streams.erase(streams.begin());
      }
    }
    struct Outcome {
      ChatSendResult result;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::any_io_executor runOn = executor;
    if (!runOn) runOn = co_await asio::this_coro::executor;
    auto body = [script = std::move(script), outcome, clock = clock, runOn,
                 onModelResolved = std::move(onModelResolved), onSegment = std::move(onSegment),
                 onUsage = std::move(onUsage),
                 onContextReady = std::move(onContextReady)]() -> asio::awaitable<void> {
      try {
        const auto start = clock != nullptr ? clock->steadyNow() : std::chrono::steady_clock::time_point{};
        for (const StreamStep& step : script.steps) {
          if (clock != nullptr) {
            const auto due = start + step.at;
            const auto now = clock->steadyNow();
            if (due > now) co_await clock->sleep(runOn, due - now);
          }
          switch (step.kind) {
            case StreamStep::Kind::modelResolved:
              if (onModelResolved) onModelResolved(step.model);
              break;
            case StreamStep::Kind::contextReady:
              if (onContextReady) onContextReady(step.context);
              break;
            case StreamStep::Kind::segment:
              if (onSegment) onSegment(step.segment);
              break;
            case StreamStep::Kind::usage:
              if (onUsage) onUsage(step.promptTokens, step.completionTokens);
              break;
            case StreamStep::Kind::blockUntilCancelled:
              co_await clock->sleep(runOn, std::chrono::hours(24 * 365));
              break;
          }
        }
        if (script.error) std::rethrow_exception(script.error);
        outcome->result = script.result;
      } catch (...) {
        outcome->error = std::current_exception();
      }
    };
    const platform::TaskHandle running = platform::coSpawn(runOn, std::move(body));
    {
      std::lock_guard lock(mutex_);
      activeStream_ = running;
    }
    co_await running.completion();
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return outcome->result;
  }
  // The scripts of the next plain sends, first one first, played in the sender's own coroutine:
  // only the steps' times count (a send blocked until cancelled ends with its caller's
  // cancellation); a send without one returns an empty result. A hook, when set, runs first.
  std::vector<StreamScript> sends;
  std::vector<SendRequest> sendRequests;
  std::vector<std::int64_t> sendLimits;
  std::function<asio::awaitable<void>(const SendRequest&)> beforeSend;

  asio::awaitable<ChatSendResult> sendMessage(SendRequest request, std::int64_t limit,
                                              ContextReadyHandler /*onContextReady*/) override {
    record("sendMessage");
    {
      std::lock_guard lock(mutex_);
      sendRequests.push_back(request);
      sendLimits.push_back(limit);
    }
    if (beforeSend) {
      auto hook = beforeSend(request);
      co_await std::move(hook);
    }
    StreamScript script;
    {
      std::lock_guard lock(mutex_);
      if (!sends.empty()) {
        script = std::move(sends.front());
        sends.erase(sends.begin());
      }
    }
    asio::any_io_executor runOn = co_await asio::this_coro::executor;
    const auto start = clock != nullptr ? clock->steadyNow() : std::chrono::steady_clock::time_point{};
    for (const StreamStep& step : script.steps) {
      if (clock == nullptr) continue;
      const auto due = start + step.at;
      const auto now = clock->steadyNow();
      if (due > now) co_await clock->sleep(runOn, due - now);
      if (step.kind == StreamStep::Kind::blockUntilCancelled)
        co_await clock->sleep(runOn, std::chrono::hours(24 * 365));
    }
    if (script.error) std::rethrow_exception(script.error);
    co_return script.result;
  }

  asio::awaitable<ChatRestoreSnapshot> currentRestoreSnapshot() override {
    record("currentRestoreSnapshot");
    co_return restoreSnapshot;
  }
  asio::awaitable<std::int64_t> recordUserMessage(std::string text, std::vector<std::string> namespaces,
                                                  std::string contextType,
                                                  std::string contextMetadataJSON) override {
    record("recordUserMessage");
    {
      std::lock_guard lock(mutex_);
      userMessages.push_back(
          {std::move(text), std::move(namespaces), std::move(contextType), std::move(contextMetadataJSON)});
    }
    co_return userMessageSessionId;
  }
  asio::awaitable<void> recordAssistantMessage(std::string text, std::string context) override {
    record("recordAssistantMessage");
    {
      std::lock_guard lock(mutex_);
      assistantMessages.emplace_back(std::move(text), std::move(context));
    }
    co_return;
  }
  asio::awaitable<std::int64_t> deleteTurnsFromLastUser(std::vector<std::string> /*namespaces*/) override {
    record("deleteTurnsFromLastUser");
    co_return removedTurnCount;
  }
  asio::awaitable<std::vector<ChatTurn>> currentHistory() override {
    record("currentHistory");
    co_return history;
  }
  asio::awaitable<void> startNewSession() override {
    record("startNewSession");
    co_return;
  }
  // When set, a load answers what it gives instead of loadedSession (a store's own record, say).
  std::function<asio::awaitable<
      std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>>(std::int64_t)>
      loadSessionFrom;

  asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>> loadSession(
      std::int64_t id) override {
    record("loadSession " + std::to_string(id));
    if (loadSessionFrom) {
      auto loading = loadSessionFrom(id);
      co_return co_await std::move(loading);
    }
    co_return loadedSession;
  }
  asio::awaitable<void> deleteSession(std::int64_t id) override {
    record("deleteSession " + std::to_string(id));
    co_return;
  }
  asio::awaitable<void> deleteAllSessions() override {
    record("deleteAllSessions");
    co_return;
  }
  asio::awaitable<std::map<std::int64_t, std::int64_t>> currentCitationNumbers() override {
    record("currentCitationNumbers");
    co_return citationNumbers;
  }
  asio::awaitable<std::map<std::int64_t, double>> currentSimilarityScoresByItemId() override {
    record("currentSimilarityScoresByItemId");
    co_return similarityScores;
  }
  asio::awaitable<std::vector<std::int64_t>> currentContextItemIds() override {
    record("currentContextItemIds");
    co_return contextItemIds;
  }
  asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> currentSessionRecord() override {
    record("currentSessionRecord");
    co_return sessionRecord;
  }
  asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> listSessions() override {
    record("listSessions");
    co_return sessions;
  }
  asio::awaitable<void> renameSession(std::int64_t id, std::string title) override {
    record("renameSession " + std::to_string(id) + " " + title);
    co_return;
  }
  asio::awaitable<void> setSessionPinned(std::int64_t id, bool pinned) override {
    record("setSessionPinned " + std::to_string(id) + (pinned ? " true" : " false"));
    co_return;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }

  asio::awaitable<void> cancelActiveSendQuietly() {
    std::optional<platform::TaskHandle> active;
    {
      std::lock_guard lock(mutex_);
      active = activeStream_;
    }
    if (active && !active->isFinished()) {
      active->cancel();
      co_await active->completion();
    }
  }

  std::mutex mutex_;
  std::optional<platform::TaskHandle> activeStream_;
};

}  // namespace quorvel::testing_support
