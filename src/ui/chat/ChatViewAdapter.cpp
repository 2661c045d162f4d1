/*
 * Mirrors a chat model into published values for the view and turns the view's commands into
 * coroutines that run on the model. Changes come back through an observer registered in the
 * constructor; message lists that arrive while the history list is open are held back until it
 * closes. Everything runs on the main queue, and the main commands abort the program elsewhere. A
 * coroutine can outlive the adapter, so it keeps the model through a shared pointer and finds the
 * adapter again through a weak liveness token after waiting.
 */
#include "ui/chat/ChatViewAdapter.h"

#include <functional>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/net/Url.h"
#include "core/shell/Pasteboard.h"
#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/RelativeTimeText.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

namespace {

// Converts stored seconds, which may carry a fraction, to the clock's own tick; the explicit cast
// is what permits losing precision finer than that tick.
ChatViewAdapter::Date chatViewAdapterDate(double secondsSince1970) {
  return ChatViewAdapter::Date(std::chrono::duration_cast<ChatViewAdapter::Date::duration>(
      std::chrono::duration<double>(secondsSince1970)));
}

// The pasteboard is the one service that is required but has no shared fallback. The check sits in
// a function so that it can run inside the constructor's initializer list, before the pointer is
// dereferenced.
Pasteboard& chatViewAdapterPasteboard(Pasteboard* pasteboard) {
  if (pasteboard == nullptr) platform::fatalError("ChatViewAdapter needs a pasteboard");
  return *pasteboard;
}

// Closes the model's restore bracket when the load ends, however it ends: also when the loading
// coroutine is destroyed before it finishes.
class ChatViewAdapterRestoreBracket {
 public:
  ChatViewAdapterRestoreBracket(std::shared_ptr<ChatModel> model, platform::MainQueue& mainQueue)
      : model_(std::move(model)), mainQueue_(mainQueue) {
    model_->beginHistorySessionRestore();
  }
  // A coroutine frame can be destroyed on another thread, while the model is to be told on the
  // main queue. In that case the shared pointer moves into the posted closure, which keeps the
  // model alive until the call has run.
  ~ChatViewAdapterRestoreBracket() {
    if (mainQueue_.isCurrent()) {
      model_->endHistorySessionRestore();
    } else {
      mainQueue_.post([model = std::move(model_)] { model->endHistorySessionRestore(); });
    }
  }
  ChatViewAdapterRestoreBracket(const ChatViewAdapterRestoreBracket&) = delete;
  ChatViewAdapterRestoreBracket& operator=(const ChatViewAdapterRestoreBracket&) = delete;

 private:
  std::shared_ptr<ChatModel> model_;
  // Held by reference, so the queue must outlive every bracket.
  platform::MainQueue& mainQueue_;
};

}  // namespace

// ---- History entries -----------------------------------------------------------------------------

ChatViewAdapter::HistoryEntry ChatViewAdapter::makeHistoryEntry(const ChatStore::ChatSessionRecord& record) {
  HistoryEntry entry;
  entry.id = record.id;
  // Title and preview are kept as stored; trimming and the choice between them wait until
  // displayTitle().
  entry.rawTitle = record.title;
  entry.preview = record.firstMessagePreview;
  entry.updatedAt = chatViewAdapterDate(record.updatedAt);
  if (record.pinnedAt) entry.pinnedAt = chatViewAdapterDate(*record.pinnedAt);
  entry.messageCount = record.messageCount;
  entry.modelId = record.modelId;
  entry.contextTypeRaw = record.contextType;
  entry.contextMetadataJSON = record.contextMetadataJSON;
  return entry;
}

// Takes the first of title, preview and fixed text that is not blank after trimming: a title of
// two spaces with the preview " Plan trip " is shown as "Plan trip".
std::string ChatViewAdapter::HistoryEntry::displayTitle() const {
  std::string title = trimWhitespaceAndNewlines(rawTitle);
  if (!title.empty()) return title;
  std::string trimmedPreview = trimWhitespaceAndNewlines(preview);
  if (!trimmedPreview.empty()) return trimmedPreview;
  return "(No title)";
}

std::string ChatViewAdapter::HistoryEntry::metadataLine(const platform::Clock& clock) const {
  // Made on first use; the entries are worded on the main queue only.
  static const RelativeTimeFormatter formatter(currentLocaleId(), RelativeTimeStyle::abbreviated);
  // The offset is negative for a time in the past: an entry updated two minutes ago gives -120.
  const double offset = std::chrono::duration<double>(updatedAt - clock.wallNow()).count();
  const std::string count = std::to_string(messageCount) + (messageCount == 1 ? " message" : " messages");
  return count + " \u2022 " + formatter.text(offset).value_or("");
}

ChatSessionContextType ChatViewAdapter::HistoryEntry::contextType() const {
  return storedChatSessionContextType(contextTypeRaw);
}

std::string ChatViewAdapter::HistoryEntry::contextSummary() const {
  return SummaryLabelBuilder::chatContextDescription(contextType(), contextMetadataJSON);
}

std::optional<std::string> ChatViewAdapter::buildChatSessionDeepLink(
    std::int64_t sessionId, const std::optional<std::string>& setId) {
  // Ids below 1 do not name a saved session, so there is no link for them. For id 42 a set id of
  // "work" adds a set parameter, while a missing or blank one leaves the session parameter alone.
  if (sessionId < 1) return std::nullopt;
  std::string link = "tessaro://chat?session=" + std::to_string(sessionId);
  if (setId) {
    const std::string trimmed = trimWhitespaceAndNewlines(*setId);
    if (!trimmed.empty()) link += "&set=" + percentEncodedQueryItemPart(trimmed);
  }
  return link;
}

// ---- The model's observer --------------------------------------------------------------------------

// Registered with the model in the adapter's place, since the model holds observers weakly through
// shared pointers and the adapter is owned by its host. Detached when the adapter goes.
class ChatViewAdapter::ModelObserver final : public ChatModelObserver {
 public:
  explicit ModelObserver(ChatViewAdapter* adapter) : adapter_(adapter) {}
  // Called from the adapter's destructor. The model may still hold a shared pointer to the
  // observer at that moment, and from then on the callbacks find null and do nothing.
  void detach() { adapter_ = nullptr; }

  void chatModelDidUpdateMessages(ChatModelInterface&, const std::vector<ChatMessage>& messages) override {
    if (adapter_ != nullptr) adapter_->modelDidUpdateMessages(messages);
  }
  void chatModelDidChangeLoading(ChatModelInterface&, bool isLoading) override {
    if (adapter_ != nullptr) adapter_->modelDidChangeLoading(isLoading);
  }
  void chatModelDidUpdateContextStats(ChatModelInterface&,
                                      const std::optional<ChatContextStats>& stats) override {
    if (adapter_ != nullptr) adapter_->modelDidUpdateContextStats(stats);
  }
  void chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState& state) override {
    if (adapter_ != nullptr) adapter_->modelDidRestoreContext(state);
  }
  void chatModelDidUpdateThinkingStates(ChatModelInterface&, const ChatThinkingStates& states) override {
    if (adapter_ != nullptr) adapter_->modelDidUpdateThinkingStates(states);
  }
  // Retrieval activity is not mirrored, but the interface still requires an override.
  void chatModelDidChangeRetrievalActive(ChatModelInterface&, bool) override {}
  void chatModelDidUpdateContextItems(ChatModelInterface&, const std::vector<std::int64_t>&,
                                      const std::vector<std::int64_t>&,
                                      const std::vector<ChatSemanticCitation>&,
                                      const std::map<std::int64_t, std::int64_t>&,
                                      std::int64_t sessionId) override {
    // Of all the context data only the session id is used, to rebuild the link to the current
    // chat.
    if (adapter_ != nullptr) adapter_->modelDidUpdateContextItems(sessionId);
  }

 private:
  ChatViewAdapter* adapter_;
};

// ---- Creation ----------------------------------------------------------------------------------------

ChatViewAdapter::ChatViewAdapter(std::shared_ptr<ChatModel> model, Services services)
    : model_(std::move(model)),
      database_(services.database != nullptr ? *services.database : SourcesDatabase::shared()),
      notifications_(services.notifications != nullptr ? *services.notifications
                                                       : platform::NotificationCenter::shared()),
      pasteboard_(chatViewAdapterPasteboard(services.pasteboard)),
      defaults_(services.defaults != nullptr ? *services.defaults : platform::UserDefaults::standard()),
      clock_(services.clock != nullptr ? *services.clock : platform::Clock::system()),
      mainQueue_(services.mainQueue != nullptr ? *services.mainQueue : platform::MainQueue::shared()),
      liveness_(std::make_shared<ChatViewAdapter*>(this)),
      folderPicker_(services.folderPicker),
      alerts_(services.alerts),
      fileWorkExecutor_(services.fileWorkExecutor ? services.fileWorkExecutor
                                                  : platform::GlobalQueue::shared().executor()) {
  // The initializers above only move the model pointer and never dereference it, so checking it
  // here is early enough. The queue check needs mainQueue_, which is set by then.
  if (!model_) platform::fatalError("ChatViewAdapter needs a chat model");
  assertOnMainQueue("init");
  // Copies the state the model already has, so the view does not have to wait for a first change.
  // Loading flag and stats must be in place before updateStatusLine(), which derives its text from
  // both.
  published_.messages.assign(model_->messages());
  published_.isLoading.assign(model_->isLoading());
  contextStats_ = model_->contextStats();
  updateStatusLine();
  // The adapter holds the only lasting strong reference; without this member the observer would
  // expire as soon as the constructor returned.
  observer_ = std::make_shared<ModelObserver>(this);
  model_->addObserver(observer_);
}

ChatViewAdapter::~ChatViewAdapter() {
  // Expires the token first, so a coroutine that resumes later gets null from alive() and leaves
  // the adapter's members untouched.
  liveness_.reset();
  observer_->detach();
}

// The lock keeps the token alive, not the adapter, and it is released on return. The pointer is
// therefore good only on the main queue and only until the next co_await; after that it must be
// looked up again.
ChatViewAdapter* ChatViewAdapter::alive(const Liveness& liveness) {
  const std::shared_ptr<ChatViewAdapter*> self = liveness.lock();
  return self ? *self : nullptr;
}

void ChatViewAdapter::assertOnMainQueue(const char* operation) const {
  if (!mainQueue_.isCurrent()) {
    platform::fatalError(std::string("ChatViewAdapter.") + operation + " must run on the main queue");
  }
}

// ---- Mirroring ------------------------------------------------------------------------------------------

void ChatViewAdapter::modelDidUpdateMessages(const std::vector<ChatMessage>& messages) {
  // Only the newest list is kept while the history is shown: three updates during that time lead
  // to one publication, with the third list, when setShowHistory(false) runs.
  if (published_.showHistory.get()) {
    deferredHistoryMessages_ = messages;
  } else {
    published_.messages.assign(messages);
  }
}

void ChatViewAdapter::modelDidChangeLoading(bool isLoading) {
  published_.isLoading.assign(isLoading);
  updateStatusLine();
}

void ChatViewAdapter::modelDidUpdateContextStats(const std::optional<ChatContextStats>& stats) {
  contextStats_ = stats;
  updateStatusLine();
}

void ChatViewAdapter::modelDidRestoreContext(const RestoredContextState& state) {
  published_.restoredContextState.assign(state);
  applyRestoredContext(state);
}

void ChatViewAdapter::modelDidUpdateThinkingStates(const ChatThinkingStates& states) {
  // Thinking states are published at once even while the history list is open, unlike messages.
  published_.thinkingStates.assign(states);
}

void ChatViewAdapter::modelDidUpdateContextItems(std::int64_t sessionId) {
  // The set id is read anew for each update, so the link carries the set that is current now. A
  // session id below 1 clears the link.
  published_.currentChatSessionDeepLink.assign(buildChatSessionDeepLink(sessionId, currentSetId()));
}

void ChatViewAdapter::updateStatusLine() {
  // Loading wins over stats, so stats that arrive during an answer are stored but become visible
  // only once loading ends. With neither, the line is removed.
  if (published_.isLoading.get()) {
    published_.statusLine.assign(std::string("Thinking\u2026"));
  } else if (contextStats_) {
    published_.statusLine.assign(contextStats_->displayString());
  } else {
    published_.statusLine.assign(std::nullopt);
  }
}

void ChatViewAdapter::publishDeferredHistoryMessagesIfNeeded() {
  if (!deferredHistoryMessages_) return;
  // The buffer is emptied before the assignment, so a nested call from code reacting to the new
  // messages would return at once rather than publish a moved-from list.
  std::vector<ChatMessage> messages = std::move(*deferredHistoryMessages_);
  deferredHistoryMessages_.reset();
  published_.messages.assign(std::move(messages));
}

void ChatViewAdapter::applyRestoredContext(const std::optional<RestoredContextState>& state) {
  if (!state) return;
  const SummaryLabelBuilder::ChatContextDisplay display = SummaryLabelBuilder::chatContextDisplay(state);
  // A warning goes on a second line below the label, within the same description string.
  published_.contextDescription.assign(display.warning ? display.label + "\n" + *display.warning
                                                       : display.label);
  published_.contextKind.assign(state->type);
}

std::optional<std::string> ChatViewAdapter::currentSetId() const {
  return defaults_.string(SetManager::kCurrentSetIdKey);
}

// ---- Simple commands ----------------------------------------------------------------------------------

void ChatViewAdapter::setContext(std::string description, ChatSessionContextType kind) {
  // An item chat whose item is gone keeps saying so while it is still the chat of that item: the
  // sidebar's "Current item" would say the opposite.
  const RestoredContextState& restored = model_->lastRestoredContextState();
  // The restored description is kept only when three things agree: the host asks for an item
  // context, the model's active scope is an item, and the last restored state is an item marked
  // missing.
  const auto* item = model_->activeConversationScope().as<ConversationScope::Item>();
  if (kind == ChatSessionContextType::item && item != nullptr &&
      restored.type == ChatSessionContextType::item &&
      restored.availability == RestoredContextState::Availability::missing) {
    published_.restoredContextState.assign(restored);
    applyRestoredContext(restored);
    return;
  }
  // In every other case the host's description replaces the restored one, and the restored state
  // is dropped so the two cannot contradict each other.
  published_.restoredContextState.assign(std::nullopt);
  published_.contextDescription.assign(std::move(description));
  published_.contextKind.assign(kind);
}

void ChatViewAdapter::setInputDisabled(std::optional<std::string> reason) {
  published_.inputDisabledReason.assign(std::move(reason));
}

// A counter rather than a flag: each request changes the value, for example from 4 to 5, so a
// repeated request is still seen as a change.
void ChatViewAdapter::requestFocus() { published_.focusToken.assign(published_.focusToken.get() + 1); }

void ChatViewAdapter::setHistoryPresentationDisabledReason(std::optional<std::string> reason) {
  // A reason only stops later calls of presentHistory(); a list that is already open stays open.
  if (reason == published_.historyPresentationDisabledReason.get()) return;
  published_.historyPresentationDisabledReason.assign(std::move(reason));
}

void ChatViewAdapter::setShowHistory(bool shown) {
  // The flag changes before the held messages are published, so a model update arriving from then
  // on goes straight to the view. Opening the list holds nothing back until the next update.
  published_.showHistory.assign(shown);
  if (!shown) publishDeferredHistoryMessagesIfNeeded();
}

bool ChatViewAdapter::copyCurrentChatSessionLink() {
  const std::optional<std::string>& link = published_.currentChatSessionDeepLink.get();
  // Without a link the pasteboard keeps its contents, and the result tells the caller that nothing
  // was copied.
  if (!link) return false;
  pasteboard_.clearAndSetString(*link);
  return true;
}

// ---- Sending ----------------------------------------------------------------------------------------------

asio::awaitable<void> ChatViewAdapter::send(std::string text) {
  assertOnMainQueue("send");
  // The copy lives in the coroutine frame and keeps the model alive while the send is suspended,
  // even if the adapter is destroyed. No member is used after the wait, so no liveness check is
  // needed.
  const std::shared_ptr<ChatModel> model = model_;
  auto sending = model->send(std::move(text));
  co_await std::move(sending);
}

asio::awaitable<void> ChatViewAdapter::editLastPrompt(std::string text) {
  assertOnMainQueue("editLastPrompt");
  const std::shared_ptr<ChatModel> model = model_;
  auto editing = model->editLastPrompt(std::move(text));
  co_await std::move(editing);
}

void ChatViewAdapter::startTask(std::function<asio::awaitable<void>()> makeTask) {
  // Started from the queue, so the command returns before the task takes its first step.
  platform::MainQueue& mainQueue = mainQueue_;
  // The closure captures the queue and not this, as it may run after the adapter is gone. It is
  // also destroyed once the task is spawned, so makeTask must not itself be a coroutine lambda,
  // whose captures would then dangle; the factories here call functions that take their arguments
  // by value into the coroutine frame.
  mainQueue_.post(
      [&mainQueue, makeTask = std::move(makeTask)] { platform::coSpawn(mainQueue.executor(), makeTask()); });
}

void ChatViewAdapter::cancelSend() {
  assertOnMainQueue("cancelSend");
  startTask([model = model_] { return runCancelSend(model); });
}

asio::awaitable<void> ChatViewAdapter::runCancelSend(std::shared_ptr<ChatModel> model) {
  auto cancelling = model->cancelSend();
  co_await std::move(cancelling);
}

// ---- New chat ---------------------------------------------------------------------------------------------

void ChatViewAdapter::startNewChat() {
  assertOnMainQueue("startNewChat");
  // The hook is copied now, so replacing the hooks before the task starts does not change which
  // way this new chat takes.
  startTask([liveness = Liveness(liveness_), model = model_, preparation = hooks_.startNewChatPreparation] {
    return runStartNewChat(liveness, model, preparation);
  });
}

asio::awaitable<void> ChatViewAdapter::runStartNewChat(Liveness liveness, std::shared_ptr<ChatModel> model,
                                                       std::function<asio::awaitable<void>()> preparation) {
  // With a hook, neither the model is reset nor handleStartNewChat() called from here.
  if (preparation) {
    // The host carries out the whole new chat itself.
    auto preparing = preparation();
    co_await std::move(preparing);
    co_return;
  }
  auto resetting = model->resetConversation(true, true, false);
  co_await std::move(resetting);
  // The view's state is cleared only after the model has finished its reset, and only if the
  // adapter still exists.
  if (ChatViewAdapter* self = alive(liveness)) self->handleStartNewChat();
}

void ChatViewAdapter::handleStartNewChat() {
  assertOnMainQueue("handleStartNewChat");
  // Stats go before updateStatusLine(), which would otherwise show those of the previous chat
  // again. The published messages are not touched here.
  contextStats_.reset();
  published_.restoredContextState.assign(std::nullopt);
  published_.currentChatSessionDeepLink.assign(std::nullopt);
  updateStatusLine();
  published_.resetDraftToken.assign(published_.resetDraftToken.get() + 1);
  published_.focusToken.assign(published_.focusToken.get() + 1);
}

// ---- History list
// -------------------------------------------------------------------------------------------

void ChatViewAdapter::presentHistory() {
  assertOnMainQueue("presentHistory");
  if (published_.historyPresentationDisabledReason.get()) return;
  // The reload is only posted, so the list opens first, with the entries from the last reload, and
  // is refreshed when the model answers.
  startTask([liveness = Liveness(liveness_)] { return runReload(liveness); });
  setShowHistory(true);
}

asio::awaitable<void> ChatViewAdapter::runReload(Liveness liveness) {
  // The task starts from the queue, and the adapter may have been destroyed since it was posted,
  // so the check comes before the member coroutine is created.
  ChatViewAdapter* self = alive(liveness);
  if (self == nullptr) co_return;
  auto reloading = self->reloadHistorySessions();
  co_await std::move(reloading);
}

asio::awaitable<void> ChatViewAdapter::reloadHistorySessions() {
  assertOnMainQueue("reloadHistorySessions");
  // Token and model are copied into the frame before the first wait. After it, this may dangle,
  // which is why the result is written through self and not through published_ directly.
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  auto listing = model->listHistorySessions();
  const std::vector<ChatStore::ChatSessionRecord> records = co_await std::move(listing);
  ChatViewAdapter* self = alive(liveness);
  if (self == nullptr) co_return;
  std::vector<HistoryEntry> entries;
  entries.reserve(records.size());
  for (const ChatStore::ChatSessionRecord& record : records) entries.push_back(makeHistoryEntry(record));
  self->published_.historySessions.assign(std::move(entries));
}

asio::awaitable<void> ChatViewAdapter::renameHistorySession(std::int64_t id, std::string title) {
  assertOnMainQueue("renameHistorySession");
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  // The title is trimmed but not checked for being empty. Should the model throw, the exception
  // leaves here and the reload is skipped.
  auto renaming = model->renameHistorySession(id, trimWhitespaceAndNewlines(title));
  co_await std::move(renaming);
  if (ChatViewAdapter* self = alive(liveness)) {
    auto reloading = self->reloadHistorySessions();
    co_await std::move(reloading);
  }
}

asio::awaitable<void> ChatViewAdapter::setHistorySessionPinned(std::int64_t id, bool isPinned) {
  assertOnMainQueue("setHistorySessionPinned");
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  auto pinning = model->setHistorySessionPinned(id, isPinned);
  co_await std::move(pinning);
  // Reloading the whole list lets the model decide where the entry now belongs, rather than moving
  // it here.
  if (ChatViewAdapter* self = alive(liveness)) {
    auto reloading = self->reloadHistorySessions();
    co_await std::move(reloading);
  }
}

asio::awaitable<void> ChatViewAdapter::deleteHistorySession(std::int64_t id) {
  assertOnMainQueue("deleteHistorySession");
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  auto deleting = model->deleteHistorySession(id);
  co_await std::move(deleting);
  // Only the history list is refreshed; an open conversation is not changed by this method itself.
  if (ChatViewAdapter* self = alive(liveness)) {
    auto reloading = self->reloadHistorySessions();
    co_await std::move(reloading);
  }
}

asio::awaitable<void> ChatViewAdapter::deleteAllHistorySessions() {
  assertOnMainQueue("deleteAllHistorySessions");
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  auto deleting = model->deleteAllHistorySessions();
  co_await std::move(deleting);
  if (ChatViewAdapter* self = alive(liveness)) {
    auto reloading = self->reloadHistorySessions();
    co_await std::move(reloading);
  }
}

// ---- Loading a saved session ------------------------------------------------------------------------------

asio::awaitable<bool> ChatViewAdapter::loadHistorySession(std::int64_t id) {
  assertOnMainQueue("loadHistorySession");
  const Liveness liveness = liveness_;
  const std::shared_ptr<ChatModel> model = model_;
  // A copy of the hooks, because they are still called after waits during which the adapter may
  // have gone.
  const ChatViewAdapterHooks hooks = hooks_;
  if (hooks.historySessionLoadReadinessCheck) {
    auto checking = hooks.historySessionLoadReadinessCheck();
    const bool ready = co_await std::move(checking);
    // The liveness check matters even when ready is true, since the next step reads the member
    // database_.
    if (!ready || alive(liveness) == nullptr) co_return false;
  }
  auto locating = database_.performRead(
      [id](SourcesDatabase& db) { return db.knowledge().chat().getChatSessionLocation(id); });
  const std::optional<ChatStore::ChatSessionLocation> location = co_await std::move(locating);
  // An id without a stored location ends here, before the bracket opens or the model is touched,
  // so a failed pick leaves the current chat as it was.
  if (!location || alive(liveness) == nullptr) co_return false;

  // Opened before the preparation hook and closed when the function ends, so preparation, load,
  // snapshot and completion all fall inside one restore. On the main queue it closes before the
  // awaiting caller resumes. Until the next liveness check only locals are used.
  const ChatViewAdapterRestoreBracket bracket(model, mainQueue_);
  if (hooks.historySessionLoadPreparation) {
    auto preparing = hooks.historySessionLoadPreparation();
    co_await std::move(preparing);
  }
  auto loading = model->loadHistorySession(id);
  const RestoredContextState state = co_await std::move(loading);
  auto snapshotting = model->currentSessionRestoreSnapshot();
  SessionRestoreSnapshot snapshot = co_await std::move(snapshotting);
  ChatViewAdapter* self = alive(liveness);
  // The model has loaded the session by now, so the result is true even though there is no adapter
  // left to update.
  if (self == nullptr) co_return true;
  self->applyLoadedHistoryState(state);
  // The completion hook runs after the view state has been applied, so the host finds the restored
  // context already published and the history list closed.
  if (hooks.historySessionLoadCompletion) {
    auto completing = hooks.historySessionLoadCompletion(std::move(snapshot));
    co_await std::move(completing);
  }
  co_return true;
}

asio::awaitable<bool> ChatViewAdapter::loadHistorySessionForDeepLink(std::int64_t id) {
  // Gives the same results as a pick from the history list: false when the load was refused or the
  // session not found, true once the model has loaded it.
  auto loading = loadHistorySession(id);
  co_return co_await std::move(loading);
}

void ChatViewAdapter::applyLoadedHistoryState(const RestoredContextState& state) {
  published_.restoredContextState.assign(state);
  applyRestoredContext(state);
  // Drops the stats held so far, so the status line stays empty, or shows the loading text, until
  // the model reports new ones.
  contextStats_.reset();
  updateStatusLine();
  // Closing the list also publishes messages that the model sent during the load while the list
  // was still open.
  setShowHistory(false);
  published_.resetDraftToken.assign(published_.resetDraftToken.get() + 1);
  published_.focusToken.assign(published_.focusToken.get() + 1);
  // Posted on every load, so listeners also get the exit notification when help mode was not
  // active before.
  notifications_.post(state.type == ChatSessionContextType::help ? quorvelEnterHelpMode
                                                                 : quorvelExitHelpMode);
}

}  // namespace quorvel
