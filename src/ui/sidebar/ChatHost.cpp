/*
 * Puts scope changes, new chats and history loads for one chat model in order. Queued applies form
 * a chain: a task waits for the one before it, then compares its number with
 * scopeApplyGeneration_, while pendingScopeApplyTask_ holds just the newest. Loads, resets and
 * immediate applies drain that chain through awaitPendingScopeApplies() before they go on. The
 * adapter's hooks and the observed notices lead into these same methods, which ask alive() again
 * after a suspension before they touch a member.
 */
#include "ui/sidebar/ChatHost.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"
#include "ui/timeline/TimelineLoadStates.h"

namespace quorvel {

namespace {

// What a race of a task against a timer shares with the watcher of the task.
struct ChatHostTaskRace {
  bool finished = false;
  std::unique_ptr<platform::Timer> timer;
};

asio::awaitable<void> chatHostWatchTask(platform::TaskHandle task, std::shared_ptr<ChatHostTaskRace> race) {
  co_await task.completion();
  // Set before the cancel, so that the waiter woken by it reads true.
  race->finished = true;
  if (race->timer) race->timer->cancel();
}

// "preserveContext" as a Boolean; absent, or anything but a Boolean, means true.
bool chatHostPreservesContext(const platform::Notification& notification) {
  // A payload of {"preserveContext": false} gives false; the text "false", the number 0 or a
  // payload that is a list gives true. The type checks come before get<bool>(), which throws on a
  // value of another type.
  const auto* payload = notification.payloadAs<nlohmann::json>();
  if (payload == nullptr || !payload->is_object()) return true;
  const auto found = payload->find(std::string(ChatHost::kPreserveContextKey));
  if (found == payload->end() || !found->is_boolean()) return true;
  return found->get<bool>();
}

}  // namespace

ChatHost::ChatHost(std::shared_ptr<ChatModelInterface> model, Collaborators collaborators)
    : model_(std::move(model)),
      mainQueue_(collaborators.mainQueue ? *collaborators.mainQueue : platform::MainQueue::shared()),
      center_(collaborators.notificationCenter ? *collaborators.notificationCenter
                                               : platform::NotificationCenter::shared()),
      clock_(collaborators.clock ? *collaborators.clock : platform::Clock::system()),
      isTimelineReady_(collaborators.isTimelineReady
                           ? std::move(collaborators.isTimelineReady)
                           : std::function<bool()>(&TimelineStartupReadiness::canOpenChatHistory)),
      liveness_(std::make_shared<ChatHost*>(this)) {
  // The adapter is the chat views' bridge; a host without one would drop every call into nothing.
  if (!collaborators.makeAdapter) platform::fatalError("ChatHost was made without its adapter maker");
  adapter_ = collaborators.makeAdapter(*model_);
  // The timeline may have been ready before this host observed anything; without this first look
  // the button would wait for a notice already gone by.
  updateHistoryPresentationAvailability();
  installAdapterHooks();
  registerNotifications();
}

// Liveness goes first, so that whatever the next steps set running finds no host. Just the newest
// task is cancelled; older ones in the chain end at their own alive() check.
ChatHost::~ChatHost() {
  liveness_.reset();
  if (pendingScopeApplyTask_) pendingScopeApplyTask_->task.cancel();
  notificationTokens_.clear();
}

// The lock keeps the cell with the pointer alive, not the host, so a result holds only until the
// next suspension and must then be asked for again. This relies on the host being used and
// destroyed on one queue.
ChatHost* ChatHost::alive(const Liveness& liveness) {
  const std::shared_ptr<ChatHost*> host = liveness.lock();
  return host ? *host : nullptr;
}

// ---- Scope applies ---------------------------------------------------------------------------------

void ChatHost::update(const ConversationScope& scope, std::vector<std::string> activeSources,
                      std::optional<std::string> inputDisabledReason, bool syncConversationScopeToModel) {
  model_->setSelectedSourceNamespaces(std::move(activeSources));
  // A scope that comes while the gate is up is dropped, not kept for later: the model needs a new
  // call after the gate is lowered.
  if (syncConversationScopeToModel && !isHistorySessionRestoreInProgress_)
    enqueueConversationScopeApply(scope);
  adapter_->setContext(scope.displayLabel(), scope.contextType());
  adapter_->setInputDisabledReason(std::move(inputDisabledReason));
}

// Two calls in one turn, with the counter at 4, number their tasks 5 and 6. Task 5 wakes, finds 6
// in the counter and skips the model; task 6 waits for 5 to end, matches and applies its scope.
void ChatHost::enqueueConversationScopeApply(ConversationScope scope) {
  const std::uint64_t generation = ++scopeApplyGeneration_;
  std::optional<platform::TaskHandle> previous;
  // The entry is overwritten below, so the new task carries the older handle itself; that link
  // keeps two queued applies from running in the model at once.
  if (pendingScopeApplyTask_) previous = pendingScopeApplyTask_->task;
  platform::TaskHandle task = platform::coSpawn(
      mainQueue_.executor(), runQueuedApply(liveness_, std::move(previous), generation, std::move(scope)));
  pendingScopeApplyTask_ = PendingApply{generation, std::move(task)};
}

asio::awaitable<void> ChatHost::runQueuedApply(Liveness liveness,
                                               std::optional<platform::TaskHandle> previous,
                                               std::uint64_t generation, ConversationScope scope) {
  // Never inline in the enqueuing call: the caller stores the entry first, and a burst of enqueues
  // made in one turn must all be counted before the first one looks at the generation.
  co_await platform::yieldNow();
  // A superseded task is waited for too, as it may be past its generation check and in the middle
  // of the model's apply.
  if (previous) co_await previous->completion();
  ChatHost* host = alive(liveness);
  if (host == nullptr) co_return;
  const bool cancelled = co_await platform::isCancelled();
  host = alive(liveness);
  if (host == nullptr) co_return;
  // Judged at the task's turn, not at the enqueue, so a scope queued just before the gate went up
  // is stopped here.
  if (!cancelled && generation == host->scopeApplyGeneration_ && !host->isHistorySessionRestoreInProgress_) {
    // This share keeps the model alive through the apply even if the host goes meanwhile.
    const std::shared_ptr<ChatModelInterface> model = host->model_;
    auto applying = model->applyConversationScope(std::move(scope));
    co_await std::move(applying);
    host = alive(liveness);
    if (host == nullptr) co_return;
  }
  // Skipped tasks come here too; otherwise hasPendingScopeApply() would go on reporting a task
  // that has ended.
  host->clearPendingApply(generation);
}

// The number guards the successor: when task 5 ends while the entry holds 6, nothing is cleared.
void ChatHost::clearPendingApply(std::uint64_t generation) {
  if (pendingScopeApplyTask_ && pendingScopeApplyTask_->generation == generation)
    pendingScopeApplyTask_.reset();
}

asio::awaitable<void> ChatHost::applyConversationScopeImmediately(
    ConversationScope scope, std::vector<std::string> activeSources,
    std::optional<std::string> inputDisabledReason) {
  const Liveness liveness = liveness_;
  model_->setSelectedSourceNamespaces(std::move(activeSources));
  // Queued tasks that have not reached their check now skip the model, while one already applying
  // may finish. An apply enqueued during the wait below gets a higher number and can still run,
  // but before this scope, which then replaces it.
  ++scopeApplyGeneration_;
  auto waiting = awaitPendingScopeApplies(std::nullopt);
  co_await std::move(waiting);
  if (alive(liveness) == nullptr) co_return;
  const std::string label = scope.displayLabel();
  const ChatSessionContextType kind = scope.contextType();
  const std::shared_ptr<ChatModelInterface> model = model_;
  auto applying = model->applyConversationScope(std::move(scope));
  co_await std::move(applying);
  if (alive(liveness) == nullptr) co_return;
  adapter_->setContext(label, kind);
  adapter_->setInputDisabledReason(std::move(inputDisabledReason));
}

// ---- Waiting for queued applies ----------------------------------------------------------------------

asio::awaitable<bool> ChatHost::awaitPendingScopeApplies(std::optional<std::uint64_t> timeoutNanoseconds) {
  const Liveness liveness = liveness_;
  // A loop, because another apply may be enqueued while this one is waited for. The limit, if
  // given, counts anew for each task.
  while (alive(liveness) != nullptr && pendingScopeApplyTask_) {
    const PendingApply pending = *pendingScopeApplyTask_;
    if (!timeoutNanoseconds) {
      co_await pending.task.completion();
      if (alive(liveness) == nullptr) co_return false;
      // A task usually clears its own entry; if one ended without doing so, the loop would wait on
      // the same finished task without end.
      clearPendingApply(pending.generation);
      continue;
    }
    auto racing = awaitTask(pending.task, *timeoutNanoseconds, clock_);
    const bool finished = co_await std::move(racing);
    if (alive(liveness) == nullptr) co_return false;
    if (finished) {
      clearPendingApply(pending.generation);
      continue;
    }
    // The cancel is not waited for, so the entry is cleared by hand, and false tells the caller
    // that the task may still be under way.
    pending.task.cancel();
    clearPendingApply(pending.generation);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ChatHost::invalidatePendingScopeApplies(
    std::optional<std::uint64_t> timeoutNanoseconds) {
  // The two steps reach different tasks: the counter stops those still before their check, the
  // cancel also reaches the newest one when it is past it.
  ++scopeApplyGeneration_;
  if (pendingScopeApplyTask_) pendingScopeApplyTask_->task.cancel();
  auto waiting = awaitPendingScopeApplies(timeoutNanoseconds);
  co_return co_await std::move(waiting);
}

asio::awaitable<bool> ChatHost::awaitTask(platform::TaskHandle task, std::uint64_t timeoutNanoseconds,
                                          platform::Clock& clock) {
  if (task.isFinished()) co_return true;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<ChatHostTaskRace>();
  race->timer = clock.makeTimer(executor);
  // The limit is unsigned, the duration signed: 2'000'000'000 passes as 2 s, but a value above the
  // int64 maximum would turn negative and expire at once, so it is held at that maximum.
  const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(timeoutNanoseconds, std::numeric_limits<std::int64_t>::max())));
  race->timer->expiresAfter(limit);
  // The watcher may outlive this wait (a task that never ends); it then only sets a flag nobody
  // reads and cancels a timer that has fired.
  platform::coSpawn(executor, chatHostWatchTask(task, race));
  try {
    auto waiting = race->timer->wait();
    co_await std::move(waiting);
  } catch (const std::system_error& error) {
    // An aborted wait means either that the watcher saw the task end or that this wait was itself
    // cancelled; the flag tells which. Other errors go to the caller.
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return race->finished;
}

// ---- The restore gate ----------------------------------------------------------------------------

asio::awaitable<void> ChatHost::beginHistorySessionLoad() {
  const Liveness liveness = liveness_;
  // Raised before the wait, so that an update() made during it queues nothing new.
  isHistorySessionRestoreInProgress_ = true;
  auto invalidating = invalidatePendingScopeApplies(kHistoryRestoreWaitNanoseconds);
  const bool settled = co_await std::move(invalidating);
  if (alive(liveness) == nullptr) co_return;
  if (!settled) LogWarning(kBeforeRestoreTimeoutWarning, LogCategory::chat);
}

asio::awaitable<void> ChatHost::finishHistorySessionLoad() {
  const Liveness liveness = liveness_;
  // Sweeps out what was enqueued during the load. With the gate lowered first, such a task could
  // still reach the model.
  auto invalidating = invalidatePendingScopeApplies(kHistoryRestoreWaitNanoseconds);
  const bool settled = co_await std::move(invalidating);
  if (alive(liveness) == nullptr) co_return;
  if (!settled) LogWarning(kAfterRestoreTimeoutWarning, LogCategory::chat);
  // Lowered after a timeout as well; otherwise update() would queue no scope until another load
  // finished.
  isHistorySessionRestoreInProgress_ = false;
}

asio::awaitable<void> ChatHost::cancelPendingScopeAppliesForHistoryRestore() {
  auto invalidating = invalidatePendingScopeApplies(std::nullopt);
  co_await std::move(invalidating);
}

// ---- History loads and new chats -----------------------------------------------------------------

asio::awaitable<bool> ChatHost::loadHistorySessionFromDeepLink(std::int64_t sessionId) {
  const Liveness liveness = liveness_;
  auto waiting = awaitPendingScopeApplies(kHistoryRestoreWaitNanoseconds);
  // The answer is not used: after a timeout the session is loaded all the same.
  co_await std::move(waiting);
  if (alive(liveness) == nullptr) co_return false;
  auto loading = adapter_->loadHistorySessionForDeepLink(sessionId);
  co_return co_await std::move(loading);
}

// Waits first, so that a scope already queued does not land during or after the reset; the adapter
// is told last, when the model has been reset.
asio::awaitable<void> ChatHost::startNewChat(bool preservingContext) {
  const Liveness liveness = liveness_;
  auto waiting = awaitPendingScopeApplies(std::nullopt);
  co_await std::move(waiting);
  if (alive(liveness) == nullptr) co_return;
  const std::shared_ptr<ChatModelInterface> model = model_;
  auto resetting = model->resetConversation(preservingContext, /*notifyExitChatView=*/true,
                                            /*clearChatRetrievalPresentation=*/false);
  co_await std::move(resetting);
  if (alive(liveness) == nullptr) co_return;
  adapter_->handleStartNewChat();
}

asio::awaitable<void> ChatHost::startHeaderNewChat() {
  const Liveness liveness = liveness_;
  auto waiting = awaitPendingScopeApplies(std::nullopt);
  co_await std::move(waiting);
  if (alive(liveness) == nullptr) co_return;
  const std::shared_ptr<ChatModelInterface> model = model_;
  auto resetting = model->resetConversation(/*preservingContext=*/true, /*notifyExitChatView=*/false,
                                            /*clearChatRetrievalPresentation=*/true);
  co_await std::move(resetting);
  if (alive(liveness) == nullptr) co_return;
  adapter_->handleStartNewChat();
}

// The host may go between the spawn and this first step, so the check sits inside the coroutine;
// startNewChat() makes its own checks from there.
asio::awaitable<void> ChatHost::startNewChatFromNotice(Liveness liveness, bool preservingContext) {
  ChatHost* host = alive(liveness);
  if (host == nullptr) co_return;
  auto starting = host->startNewChat(preservingContext);
  co_await std::move(starting);
}

// ---- Hooks, notices and the history button ---------------------------------------------------------

asio::awaitable<bool> ChatHost::waitForTimelineReadiness() {
  auto waiting =
      TimelineStartupReadiness::waitUntilReady(kHistoryReadinessTimeoutNanoseconds, clock_, isTimelineReady_);
  co_return co_await std::move(waiting);
}

void ChatHost::installAdapterHooks() {
  ChatViewAdapterHooks hooks;
  const Liveness liveness = liveness_;
  hooks.historySessionLoadReadinessCheck = [liveness]() -> asio::awaitable<bool> {
    ChatHost* host = alive(liveness);
    if (host == nullptr) co_return false;
    auto waiting = host->waitForTimelineReadiness();
    co_return co_await std::move(waiting);
  };
  hooks.historySessionLoadPreparation = [liveness]() -> asio::awaitable<void> {
    ChatHost* host = alive(liveness);
    if (host == nullptr) co_return;
    auto beginning = host->beginHistorySessionLoad();
    co_await std::move(beginning);
  };
  hooks.historySessionLoadCompletion = [liveness](SessionRestoreSnapshot snapshot) -> asio::awaitable<void> {
    ChatHost* host = alive(liveness);
    if (host == nullptr) co_return;
    if (host->historySessionLoadCompletion_) {
      // A copy: the owner may replace its callback while this one runs.
      const auto completion = host->historySessionLoadCompletion_;
      auto completing = completion(std::move(snapshot));
      co_await std::move(completing);
      host = alive(liveness);
      if (host == nullptr) co_return;
    }
    // Comes after the owner's callback, so the gate is still up while that runs. The callback can
    // still set a scope through applyConversationScopeImmediately(), which does not ask the gate.
    auto finishing = host->finishHistorySessionLoad();
    co_await std::move(finishing);
  };
  hooks.startNewChatPreparation = [liveness]() -> asio::awaitable<void> {
    ChatHost* host = alive(liveness);
    if (host == nullptr) co_return;
    auto starting = host->startHeaderNewChat();
    co_await std::move(starting);
  };
  adapter_->setHooks(std::move(hooks));
}

void ChatHost::registerNotifications() {
  const Liveness liveness = liveness_;
  const asio::any_io_executor executor = mainQueue_.executor();
  notificationTokens_.push_back(center_.addObserver(
      std::string(quorvelStartNewChat), executor, [liveness, executor](const platform::Notification& notice) {
        if (alive(liveness) == nullptr) return;
        // The flag is read now, so the coroutine carries a plain bool and no reference to the
        // notice.
        platform::coSpawn(executor, startNewChatFromNotice(liveness, chatHostPreservesContext(notice)));
      }));
  notificationTokens_.push_back(
      center_.addObserver(std::string(quorvelTimelineFirstSnapshotRendered), executor,
                          [liveness, queue = &mainQueue_](const platform::Notification&) {
                            // The notice just prompts a fresh look at the readiness on a later
                            // turn. The queue is captured directly, so posting does not need the
                            // host.
                            queue->post([liveness] {
                              if (ChatHost* host = alive(liveness))
                                host->updateHistoryPresentationAvailability();
                            });
                          }));
}

void ChatHost::updateHistoryPresentationAvailability() {
  if (isTimelineReady_()) {
    adapter_->setHistoryPresentationDisabledReason(std::nullopt);
  } else {
    adapter_->setHistoryPresentationDisabledReason(std::string(TimelineStartupReadiness::kPreparingReason));
  }
}

}  // namespace quorvel
