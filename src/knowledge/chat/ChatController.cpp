/*
 * Sets up the chat controller, stops a running send and classifies its errors. The constructor
 * binds each collaborator, taken from the options or else from a default, and gives the four
 * budgets starting values that updateContextBudgets later replaces. Cancelling hops onto the
 * controller's serial queue, where the active task and its token are read, and assertOnQueue ends
 * the program if such a step runs elsewhere. SendError wraps the failure of one stage of a send,
 * and isCancellationError looks through that wrapper, so a stopped send can be told from a failed
 * one.
 */
#include "knowledge/chat/ChatController.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/time/DateTimeFormat.h"
#include "database/SourcesDatabase.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/KeyTopicTagger.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "search/SemanticSearchConfig.h"
#include "search/SemanticSearchService.h"

namespace quorvel {

int rawValue(ContextAssemblyMode mode) { return static_cast<int>(mode); }

// Every value other than initial reads as "followUp", so a mode added to the enum needs its own
// case here.
std::string_view toString(ContextAssemblyMode mode) {
  return mode == ContextAssemblyMode::initial ? "initial" : "followUp";
}

// The base class is initialised before the members, so describeException still sees the exception
// before underlying_ takes it over.
ChatControllerTypes::SendError::SendError(Kind kind, std::string context, std::exception_ptr underlying)
    : std::runtime_error(describeException(underlying)),
      kind_(kind),
      context_(std::move(context)),
      underlying_(std::move(underlying)) {}

ChatControllerTypes::SendError ChatControllerTypes::SendError::contextBuildFailed(
    std::string context, std::exception_ptr underlying) {
  return SendError(Kind::contextBuildFailed, std::move(context), std::move(underlying));
}

ChatControllerTypes::SendError ChatControllerTypes::SendError::llmFailed(std::string context,
                                                                         std::exception_ptr underlying) {
  return SendError(Kind::llmFailed, std::move(context), std::move(underlying));
}

// Built with make_shared because the class hands out weak references to itself, which needs an
// owning shared_ptr. The static makes the first call construct it exactly once, even when threads
// race.
std::shared_ptr<ChatController> ChatController::shared() {
  static const std::shared_ptr<ChatController> controller = std::make_shared<ChatController>(Options{});
  return controller;
}

// Collaborators passed in the options are kept as references, so they must outlive the controller;
// a null pointer selects the default. The two chunk limits are read from the search configuration
// once, here, while the two character budgets come from the manual default model.
ChatController::ChatController(Options options)
    : embeddings_(options.embeddings != nullptr ? *options.embeddings : EmbeddingsRouter::shared()),
      database_(options.database != nullptr ? *options.database : SourcesDatabase::shared()),
      llm_(options.llm != nullptr ? *options.llm : LLMRouter::shared()),
      temporalIntentExtractor_(options.temporalIntentExtractor != nullptr
                                   ? *options.temporalIntentExtractor
                                   : ChatTemporalIntentExtractor::shared()),
      localHelperFailureReporter_(options.localHelperFailureReporter
                                      ? std::move(options.localHelperFailureReporter)
                                      : LocalHelperFailureReporter(&productionLocalHelperFailureReporter)),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      timeZoneId_(options.timeZoneId ? std::move(options.timeZoneId) : std::function(currentTimeZoneId)),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      automationLog_(options.automationLog != nullptr ? *options.automationLog
                                                      : UIAutomationEventLog::shared()),
      keyTopicTagger_(options.keyTopicTagger != nullptr ? *options.keyTopicTagger
                                                        : platform::BuiltInKeyTopicTagger::shared()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      streamRecorder_(options.streamRecorder != nullptr ? *options.streamRecorder
                                                        : ChatStreamRecorder::shared()),
      maxSeedChunks_(SemanticSearchConfig::chatSeedChunkLimit()),
      maxExpansionChunks_(SemanticSearchConfig::chatExpansionChunkLimit()),
      historyCharacterBudget_(RemoteModelOption::manualDefault().contextBudget.historyCharacters),
      directContextCharacterBudget_(
          RemoteModelOption::manualDefault().contextBudget.directContextCharacters) {}

ChatController::~ChatController() {
  // A streamed send still running holds the controller weakly and ends at its next await.
  if (activeSendTask_) activeSendTask_->cancel();
}

void ChatController::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("ChatController." + std::string(operation) + " called off the controller's queue");
  }
}

asio::awaitable<void> ChatController::cancelActiveSend() {
  auto onQueue = platform::awaitOn(queue_->executor(), cancelActiveSendOnQueue());
  co_await std::move(onQueue);
}

// The wait for the task lets other work run on the queue, so the token and the handle are copied
// before it and the token is compared after it.
asio::awaitable<void> ChatController::cancelActiveSendOnQueue() {
  assertOnQueue("cancelActiveSend()");
  if (!activeSendTask_) co_return;
  const std::int64_t token = activeSendToken_;
  // A copy, not a reference into the optional, which may be reset or refilled during the wait.
  const platform::TaskHandle task = *activeSendTask_;
  task.cancel();
  // Its result or error is of no interest here; only that it has ended.
  co_await task.completion();
  // If token 4 was cancelled and a send with token 5 took its place during the wait, 5 differs
  // from 4 and the newer handle stays, so it can still be cancelled.
  if (activeSendToken_ == token) activeSendTask_.reset();
}

// There is no await between the four assignments, so no other call on the queue sees limits of two
// different models mixed.
void ChatController::updateContextBudgets(const RemoteModelOption::ContextBudget& budget) {
  assertOnQueue("updateContextBudgets(budget:)");
  maxSeedChunks_ = budget.seedLimit;
  maxExpansionChunks_ = budget.expansionLimit;
  historyCharacterBudget_ = budget.historyCharacters;
  directContextCharacterBudget_ = budget.directContextCharacters;
}

// A SendError is unwrapped recursively: llmFailed around a cancellation gives true, around any
// other error false, and a null pointer at any depth gives false.
bool ChatController::isCancellationError(const std::exception_ptr& error) {
  if (!error) return false;
  // The qualification matters: the bare name would find this member again and recurse without end.
  if (quorvel::isCancellationError(error)) return true;
  try {
    // An exception_ptr doesn't reveal its type, so it is rethrown and caught at once; nothing
    // leaves this function.
    std::rethrow_exception(error);
  } catch (const SendError& failure) {
    return isCancellationError(failure.underlyingError());
  } catch (...) {
    return false;
  }
}

// The constructor installs this when the options carry no reporter. The arguments are taken by
// value so that they live in the coroutine's own frame until it runs.
asio::awaitable<void> ChatController::productionLocalHelperFailureReporter(AISubprocessError error,
                                                                           std::string context,
                                                                           AIOperationalMode modeAtStart) {
  auto reporting =
      SemanticSearchService::reportLocalHelperFailure(std::move(error), std::move(context), modeAtStart);
  co_await std::move(reporting);
}

// A single turn is enough for followUp, so a transcript that already holds the question being
// asked never counts as initial.
ContextAssemblyMode ChatController::contextAssemblyMode(const std::vector<ChatTurn>& transcript) {
  return transcript.empty() ? ContextAssemblyMode::initial : ContextAssemblyMode::followUp;
}

}  // namespace quorvel
