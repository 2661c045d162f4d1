// The records, constants and collaborators of the chat controller, apart from its operations:
// the controller inherits them, so every name reads ChatController::... as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/AISubprocessError.h"
#include "ai/online/OpenRouterClient.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class ChatTemporalIntentExtractor;
class EmbeddingsRouter;
class ChatStreamRecorder;
class LLMRouter;
class LogManager;
class SourcesDatabase;
class UIAutomationEventLog;

namespace platform {
class Clock;
class KeyTopicTagger;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

// How the numbered context of a question is built: with item summaries for the first question of a
// conversation, without them for a follow-up.
enum class ContextAssemblyMode { initial = 0, followUp = 1 };

int rawValue(ContextAssemblyMode mode);
std::string_view toString(ContextAssemblyMode mode);

class ChatControllerTypes {
 public:
  using Citation = ChatCitation;
  using ChatTurn = quorvel::ChatTurn;
  using SendResult = ChatSendResult;
  using ContextUpdate = ChatContextUpdate;
  using StreamSegment = OpenRouterClient::StreamSegment;
  using RestoreSnapshot = ChatRestoreSnapshot;
  using OverrideContextItemData = ChatOverrideContextItemData;
  using Date = std::chrono::system_clock::time_point;
  using ContextReadyHandler = std::function<void(const ContextUpdate&)>;
  using ModelResolvedHandler = std::function<void(const RemoteModelOption&)>;
  // Called on the task that reads the stream, which may be any thread: it must return quickly.
  using SegmentHandler = std::function<void(const StreamSegment&)>;
  using UsageHandler = std::function<void(std::int64_t promptTokens, std::int64_t completionTokens)>;

  // The question and how its context is found, shared by both sends.
  struct SendRequest {
    std::string text;
    std::vector<std::string> namespaces;
    bool includeCitations = true;
    // When present nothing is retrieved.
    std::optional<std::string> overrideContext;
    // Items quoted directly together with overrideContext.
    std::optional<std::vector<std::int64_t>> overrideItemIds;
    // Restricts retrieval to these items.
    std::optional<std::vector<std::int64_t>> filterItemIds;
    // Items the user named for this question.
    std::optional<std::vector<std::int64_t>> forcedItemIds;
    std::string contextType;
    std::string contextMetadataJSON;
    // The session the question belongs in. When another caller made a different session current
    // since, the send throws SessionChangedError before it stores anything.
    std::optional<std::int64_t> expectedSessionId;
  };

  static constexpr std::string_view kSessionChangedMessage = "Chat session changed; send the message again.";
  // The open session is no longer the one the send was meant for.
  class SessionChangedError : public std::runtime_error {
   public:
    SessionChangedError() : std::runtime_error(std::string(kSessionChangedMessage)) {}
  };

  // The date of items that are missing or deleted: the earliest whole UTC day a time point holds,
  // since the year 1 lies outside its range.
  static constexpr Date kDistantPast{std::chrono::ceil<std::chrono::days>(Date::min().time_since_epoch())};

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.chatcontroller";
  static constexpr std::string_view kUnknownContextType = "unknown";
  static constexpr std::string_view kEmptyContextMetadataJSON = "{}";
  // Most filter items quoted directly when retrieval over a filter finds nothing.
  static constexpr std::int64_t kMaxSearchFallbackItems = 20;

  // Reports a local-helper failure met by the controller's own request (the question's embedding);
  // never throws, and the caller rethrows its error afterwards.
  using LocalHelperFailureReporter = std::function<asio::awaitable<void>(
      AISubprocessError error, std::string context, AIOperationalMode modeAtStart)>;

  // A send that failed after its context was being prepared. what() is the underlying error's own
  // description.
  class SendError : public std::runtime_error {
   public:
    enum class Kind { contextBuildFailed, llmFailed };

    static SendError contextBuildFailed(std::string context, std::exception_ptr underlying);
    static SendError llmFailed(std::string context, std::exception_ptr underlying);

    Kind kind() const { return kind_; }
    // The context text prepared before the failure, possibly empty.
    const std::string& context() const { return context_; }
    const std::exception_ptr& underlyingError() const { return underlying_; }

   private:
    SendError(Kind kind, std::string context, std::exception_ptr underlying);

    Kind kind_;
    std::string context_;
    std::exception_ptr underlying_;
  };

  struct Options {
    EmbeddingsRouter* embeddings = nullptr;  // the shared router when null
    SourcesDatabase* database = nullptr;     // the shared database when null
    LLMRouter* llm = nullptr;                // the shared router when null
    // The shared extractor when null.
    ChatTemporalIntentExtractor* temporalIntentExtractor = nullptr;
    // productionLocalHelperFailureReporter when empty.
    LocalHelperFailureReporter localHelperFailureReporter;
    platform::UserDefaults* defaults = nullptr;  // the standard store when null
    platform::Clock* clock = nullptr;            // the system clock when null
    // The current time zone's identifier; the host's zone when empty.
    std::function<std::string()> timeZoneId;
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    LogManager* logger = nullptr;                                // the shared logger when null
    UIAutomationEventLog* automationLog = nullptr;               // the shared log when null
    // Finds the names and nouns of follow-up questions; the built-in tagger when null.
    const platform::KeyTopicTagger* keyTopicTagger = nullptr;
    // What the controller's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    ChatStreamRecorder* streamRecorder = nullptr;  // the shared recorder when null
  };
};

}  // namespace quorvel
