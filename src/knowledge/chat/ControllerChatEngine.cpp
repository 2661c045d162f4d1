/*
 * Turns each chat operation into a coroutine that fetches the controller, calls its method of the
 * same name and hands back the result; an exception from the controller passes through too. The
 * shared state is touched only in controller(), which fills controller_ under mutex_ when it is
 * null. The lock ends with that call, so no operation holds it while suspended and a cancel can
 * reach the controller during a long send. Asio awaitables start lazily: not even the lookup runs
 * until the returned awaitable is awaited, and the engine must still exist then.
 */
#include "knowledge/chat/ControllerChatEngine.h"

#include <utility>

#include "knowledge/chat/ChatController.h"
#include "platform/FatalError.h"

namespace quorvel {

ControllerChatEngine::ControllerChatEngine(std::shared_ptr<ChatController> controller)
    : controller_(std::move(controller)) {}

// Checks and stores under one lock, so first calls from several threads agree on one pointer; once
// set, controller_ is not replaced. The returned copy is made before the lock is released.
std::shared_ptr<ChatController> ControllerChatEngine::controller() const {
  const std::lock_guard lock(mutex_);
  // Runs with mutex_ held, so shared() must not come back into this method on the same engine:
  // std::mutex is not recursive.
  if (!controller_) controller_ = ChatController::shared();
  // The operations below dereference the result without a check of their own, so a null has to be
  // stopped here.
  if (!controller_) platform::fatalError("ControllerChatEngine needs a chat controller");
  return controller_;
}

asio::awaitable<void> ControllerChatEngine::cancelActiveSend() {
  // This strong reference sits in the coroutine frame and keeps the controller alive across the
  // suspension, even if the engine goes away meanwhile. The this-> is required: within its own
  // initializer the plain name already means the local variable.
  const std::shared_ptr<ChatController> controller = this->controller();
  co_await controller->cancelActiveSend();
}

asio::awaitable<ChatRestoreSnapshot> ControllerChatEngine::currentRestoreSnapshot() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentRestoreSnapshot();
}

asio::awaitable<std::int64_t> ControllerChatEngine::recordUserMessage(std::string text,
                                                                      std::vector<std::string> namespaces,
                                                                      std::string contextType,
                                                                      std::string contextMetadataJSON) {
  const std::shared_ptr<ChatController> controller = this->controller();
  // Temporaries made for this call are gone by the end of the statement, before the coroutine
  // suspends. The four strings and lists are given up here and must not be read afterwards.
  auto recording = controller->recordUserMessage(std::move(text), std::move(namespaces),
                                                 std::move(contextType), std::move(contextMetadataJSON));
  // An asio awaitable is move-only and can be awaited once, hence the std::move on the named
  // local.
  co_return co_await std::move(recording);
}

asio::awaitable<void> ControllerChatEngine::recordAssistantMessage(std::string text, std::string context) {
  const std::shared_ptr<ChatController> controller = this->controller();
  auto recording = controller->recordAssistantMessage(std::move(text), std::move(context));
  co_await std::move(recording);
}

asio::awaitable<std::int64_t> ControllerChatEngine::deleteTurnsFromLastUser(
    std::vector<std::string> namespaces) {
  const std::shared_ptr<ChatController> controller = this->controller();
  auto deleting = controller->deleteTurnsFromLastUser(std::move(namespaces));
  co_return co_await std::move(deleting);
}

asio::awaitable<std::vector<ChatTurn>> ControllerChatEngine::currentHistory() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentHistory();
}

asio::awaitable<void> ControllerChatEngine::startNewSession() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_await controller->startNewSession();
}

asio::awaitable<std::pair<std::vector<ChatTurn>, std::optional<ChatStore::ChatSessionRecord>>>
ControllerChatEngine::loadSession(std::int64_t id) {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->loadSession(id);
}

asio::awaitable<void> ControllerChatEngine::deleteSession(std::int64_t id) {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_await controller->deleteSession(id);
}

asio::awaitable<void> ControllerChatEngine::deleteAllSessions() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_await controller->deleteAllSessions();
}

asio::awaitable<std::map<std::int64_t, std::int64_t>> ControllerChatEngine::currentCitationNumbers() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentCitationNumbers();
}

asio::awaitable<std::map<std::int64_t, double>> ControllerChatEngine::currentSimilarityScoresByItemId() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentSimilarityScoresByItemId();
}

asio::awaitable<std::vector<std::int64_t>> ControllerChatEngine::currentContextItemIds() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentContextItemIds();
}

asio::awaitable<std::optional<ChatStore::ChatSessionRecord>> ControllerChatEngine::currentSessionRecord() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->currentSessionRecord();
}

asio::awaitable<std::vector<ChatStore::ChatSessionRecord>> ControllerChatEngine::listSessions() {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_return co_await controller->listSessions();
}

asio::awaitable<void> ControllerChatEngine::renameSession(std::int64_t id, std::string title) {
  const std::shared_ptr<ChatController> controller = this->controller();
  auto renaming = controller->renameSession(id, std::move(title));
  co_await std::move(renaming);
}

asio::awaitable<void> ControllerChatEngine::setSessionPinned(std::int64_t id, bool pinned) {
  const std::shared_ptr<ChatController> controller = this->controller();
  co_await controller->setSessionPinned(id, pinned);
}

asio::awaitable<ChatSendResult> ControllerChatEngine::sendMessage(SendRequest request, std::int64_t limit,
                                                                  ContextReadyHandler onContextReady) {
  const std::shared_ptr<ChatController> controller = this->controller();
  // Only the request and the handler are moved; limit is a plain number and is copied.
  auto sending = controller->sendMessage(std::move(request), limit, std::move(onContextReady));
  co_return co_await std::move(sending);
}

asio::awaitable<ChatSendResult> ControllerChatEngine::streamMessage(
    SendRequest request, std::optional<std::int64_t> limit, ModelResolvedHandler onModelResolved,
    SegmentHandler onSegment, UsageHandler onUsage, ContextReadyHandler onContextReady) {
  const std::shared_ptr<ChatController> controller = this->controller();
  // Hands all four handlers over before anything is awaited. This method neither calls nor wraps
  // them, so when and on which thread they run is decided by the controller. An empty limit is
  // passed on as empty, with no default put in its place.
  auto streaming =
      controller->streamMessage(std::move(request), limit, std::move(onModelResolved), std::move(onSegment),
                                std::move(onUsage), std::move(onContextReady));
  co_return co_await std::move(streaming);
}

}  // namespace quorvel
