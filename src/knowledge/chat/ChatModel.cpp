/*
 * Holds the main-queue state of a chat conversation and tells observers about changes through
 * small setters that store the new value first and then pass it on whole. A model is built in two
 * steps: the constructor resolves collaborators, and create then attaches the observers and starts
 * the first restore, both of which need a shared pointer to the model. That restore carries the
 * restore epoch it began with, so later user actions can overtake it by raising the epoch and
 * cancelling the task. The rest derives answers from this state: the descriptor of what the
 * conversation is about, the titles of items and the ids an answer cites, with database work
 * awaited rather than run inline.
 */
#include "knowledge/chat/ChatModel.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/net/ProductWebsite.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/chat/ChatContextMetadata.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

// The last path component of a file path with its extension removed; empty when there is none.
std::string chatModelFileTitle(std::string_view path) {
  // Trailing slashes go first because filename() of a path ending in a slash is empty:
  // "/notes/plan.md/" becomes "/notes/plan.md" and yields "plan". A lone "/" is kept by the size
  // test and ends in the empty result below.
  std::string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::filesystem::path file(trimmed);
  const std::filesystem::path name = file.filename();
  if (name.empty() || name == "/") return {};
  // stem() drops just the last extension, so "a.tar.gz" gives "a.tar", and a name such as ".env"
  // stays whole.
  return name.stem().string();
}

}  // namespace

// The three calls after make_shared cannot move into the constructor: weak_from_this() is still
// empty there, so the callbacks and the hydration task would hold a pointer that never locks.
std::shared_ptr<ChatModel> ChatModel::create(Collaborators collaborators) {
  auto model = std::make_shared<ChatModel>(std::move(collaborators));
  model->observeCurrentSetChanges();
  model->observeItemRemovals();
  model->startInitialHydration();
  return model;
}

void ChatModel::observeCurrentSetChanges() {
  assertOnMainQueue("observeCurrentSetChanges");
  platform::MainQueue* mainQueue = mainQueue_;
  // The returned observation is kept in a member, and the handler captures a weak pointer, so the
  // subscription does not keep the model alive.
  currentSetObservation_ = notifications_->addObserver(
      std::string(quorvelCurrentSetChanged), mainQueue->executor(),
      [weak = weak_from_this(), mainQueue](const platform::Notification&) {
        mainQueue->post([weak, mainQueue] {
          // The pointer is locked inside the posted work rather than when the notification
          // arrives, so a model destroyed in between is skipped.
          const std::shared_ptr<ChatModel> self = weak.lock();
          if (!self) return;
          platform::coSpawn(mainQueue->executor(), self->leaveConversationOfFormerSet());
        });
      });
}

asio::awaitable<void> ChatModel::leaveConversationOfFormerSet() {
  assertOnMainQueue("leaveConversationOfFormerSet");
  // The conversation shown belongs to the Set left: the new Set's chat starts empty, and its stored
  // chats are in its history.
  auto resetting = resetConversation(/*preservingContext=*/false, /*notifyExitChatView=*/false,
                                     /*clearChatRetrievalPresentation=*/true);
  co_await std::move(resetting);
}

// Null or empty collaborators are replaced here by the shared ones, so the methods below use these
// pointers without testing them. The engine and the database have no such substitute and end the
// program when absent.
ChatModel::ChatModel(Collaborators collaborators)
    : engine_(std::move(collaborators.engine)),
      database_(collaborators.database),
      helpDocsReadiness_(collaborators.helpDocsReadiness != nullptr ? collaborators.helpDocsReadiness
                                                                    : &HelpDocsReadinessController::shared()),
      notifications_(collaborators.notifications != nullptr ? collaborators.notifications
                                                            : &platform::NotificationCenter::shared()),
      clock_(collaborators.clock != nullptr ? collaborators.clock : &platform::Clock::system()),
      mainQueue_(collaborators.mainQueue != nullptr ? collaborators.mainQueue
                                                    : &platform::MainQueue::shared()),
      backgroundExecutor_(collaborators.backgroundExecutor ? collaborators.backgroundExecutor
                                                           : platform::GlobalQueue::shared().executor()) {
  if (!engine_) platform::fatalError("ChatModel needs a chat engine");
  if (database_ == nullptr) platform::fatalError("ChatModel needs a database");
  // The engine has already been moved out of the collaborators at this point; the sending fields
  // are still intact because the initializers above did not take them.
  bindSendCollaborators(collaborators);
  assertOnMainQueue("init");
}

// The task was given a weak pointer, so it does not keep the model from being destroyed;
// cancelling spares it from running on for a model that is gone.
ChatModel::~ChatModel() {
  if (initialHydrationTask_) initialHydrationTask_->cancel();
}

// A call from another queue ends the program with the operation's name, for example
// "ChatModel.cancelSend must run on the main queue". The state has no lock, so this check is what
// enforces the single-queue rule.
void ChatModel::assertOnMainQueue(const char* operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError(std::string("ChatModel.") + operation + " must run on the main queue");
  }
}

// ---- Observers ---------------------------------------------------------------------------------

template <class Call>
void ChatModel::notify(Call&& call) {
  // The loop works on a snapshot of shared pointers, so each observer stays alive for the length
  // of its call, even if its owner lets go of it meanwhile.
  for (const std::shared_ptr<ChatModelObserver>& observer : observers_.snapshot()) call(*observer);
}

void ChatModel::addObserver(const std::shared_ptr<ChatModelObserver>& observer) {
  assertOnMainQueue("addObserver");
  if (!observer) return;
  // Registering comes before the replay, so a change made while the replay runs also reaches the
  // new observer. The replay itself goes to this observer alone.
  observers_.add(observer);
  // The restored context is not replayed: it is an event, not a state.
  observer->chatModelDidUpdateMessages(*this, messages_);
  observer->chatModelDidChangeLoading(*this, isLoading_);
  observer->chatModelDidUpdateContextStats(*this, contextStats_);
  observer->chatModelDidUpdateThinkingStates(*this, thinkingStates_);
  observer->chatModelDidChangeRetrievalActive(*this, isRetrievingContext_);
  // The empty list stands for the newly added ids: items gathered before the observer arrived are
  // not presented to it as new.
  observer->chatModelDidUpdateContextItems(*this, chatContextItemOrder_, {}, chatContextSemanticCitations_,
                                           chatContextCitationNumbers_, chatContextSessionId_);
}

// Observers are told even when the list equals the old one. They receive a reference to the
// member, which the next call replaces, so an observer that needs the list later must copy it.
void ChatModel::setMessages(std::vector<ChatMessage> messages) {
  messages_ = std::move(messages);
  notify([&](ChatModelObserver& observer) { observer.chatModelDidUpdateMessages(*this, messages_); });
}

void ChatModel::setLoading(bool loading) {
  isLoading_ = loading;
  notify([&](ChatModelObserver& observer) { observer.chatModelDidChangeLoading(*this, isLoading_); });
}

void ChatModel::setContextStats(std::optional<ChatContextStats> stats) {
  contextStats_ = std::move(stats);
  notify([&](ChatModelObserver& observer) { observer.chatModelDidUpdateContextStats(*this, contextStats_); });
}

void ChatModel::setThinkingState(const std::optional<ThinkingState>& state,
                                 const std::string& assistantMessageId) {
  if (state) {
    thinkingStates_.byMessageId[assistantMessageId] = *state;
  } else {
    thinkingStates_.byMessageId.erase(assistantMessageId);
  }
  notify([&](ChatModelObserver& observer) {
    observer.chatModelDidUpdateThinkingStates(*this, thinkingStates_);
  });
}

void ChatModel::clearThinkingStates() {
  thinkingStates_.byMessageId.clear();
  notify([&](ChatModelObserver& observer) {
    observer.chatModelDidUpdateThinkingStates(*this, thinkingStates_);
  });
}

// Repeated calls with the same value are dropped here, whereas setLoading notifies on each call.
void ChatModel::setRetrievingContext(bool retrieving) {
  if (isRetrievingContext_ == retrieving) return;
  isRetrievingContext_ = retrieving;
  notify([&](ChatModelObserver& observer) { observer.chatModelDidChangeRetrievalActive(*this, retrieving); });
}

void ChatModel::updateAssistantMessage(const std::string& assistantMessageId, const std::string& content,
                                       const std::optional<std::vector<ChatCitation>>& citations,
                                       std::optional<bool> isFinal) {
  const auto found = std::find_if(messages_.begin(), messages_.end(), [&](const ChatMessage& message) {
    return message.id == assistantMessageId;
  });
  if (found == messages_.end()) return;
  // The change is made on a copy that setMessages then moves into place, so observers see one
  // finished update instead of several partial ones. The iterator belongs to the old vector, hence
  // its distance is used as the index into the copy.
  std::vector<ChatMessage> updated = messages_;
  ChatMessage& message = updated[static_cast<std::size_t>(std::distance(messages_.begin(), found))];
  message.role = ChatRole::assistant;
  // Since empty content means "keep", this method cannot blank a message's text.
  if (!content.empty()) message.content = content;
  if (citations) message.citations = *citations;
  if (isFinal) message.isFinal = *isFinal;
  setMessages(std::move(updated));
}

// Replaces the open session's context items. With {2, 5} held and 9, 5, 2, 9 passed in, the order
// becomes 2, 5, 9 and the newly added list is just 9. The comparison is with whatever was held
// before, even if that belonged to another session id.
void ChatModel::updateChatContextItems(const std::vector<std::int64_t>& itemIds, std::int64_t sessionId,
                                       std::vector<ChatSemanticCitation> semanticCitations,
                                       const std::map<std::int64_t, std::int64_t>& citationNumbers,
                                       const std::map<std::int64_t, double>& similarityScoresByItemId) {
  std::set<std::int64_t> ids(itemIds.begin(), itemIds.end());
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::vector<std::int64_t> newlyAdded;
  // This must run before the held set is replaced below, or nothing would ever count as new.
  // set_difference needs sorted ranges, which both sets provide.
  std::set_difference(ids.begin(), ids.end(), chatContextItemIds_.begin(), chatContextItemIds_.end(),
                      std::back_inserter(newlyAdded));
  chatContextItemIds_ = std::move(ids);
  chatContextItemOrder_ = sorted;
  chatContextSessionId_ = sessionId;
  chatContextSemanticCitations_ = std::move(semanticCitations);
  // Numbers and scores are rebuilt from the arguments, not merged, and entries for ids outside the
  // new set are dropped: with items 2, 5, 9, a number for item 12 is discarded.
  chatContextCitationNumbers_.clear();
  for (const auto& [itemId, number] : citationNumbers) {
    if (chatContextItemIds_.contains(itemId)) chatContextCitationNumbers_.emplace(itemId, number);
  }
  chatContextSimilarityScoresByItemId_.clear();
  for (const auto& [itemId, score] : similarityScoresByItemId) {
    if (chatContextItemIds_.contains(itemId)) chatContextSimilarityScoresByItemId_.emplace(itemId, score);
  }
  // The scores are not part of this call; observers fetch them from the model, which works because
  // all fields are assigned before anyone is notified.
  notify([&](ChatModelObserver& observer) {
    observer.chatModelDidUpdateContextItems(*this, sorted, newlyAdded, chatContextSemanticCitations_,
                                            chatContextCitationNumbers_, sessionId);
  });
}

void ChatModel::notifyRestoredContext(const RestoredContextState& state) {
  notify([&](ChatModelObserver& observer) { observer.chatModelDidRestoreContext(*this, state); });
}

// ---- Hydration and restores ----------------------------------------------------------------------

void ChatModel::startInitialHydration() {
  assertOnMainQueue("init");
  // The epoch is passed by value, so the task can later compare the number it started with against
  // the model's current one.
  initialHydrationTask_ =
      platform::coSpawn(mainQueue_->executor(), runInitialHydration(weak_from_this(), restoreEpoch_));
}

void ChatModel::invalidateInitialHydration() {
  // The epoch rises even when no task is pending. Cancelling alone may come too late for a restore
  // that is already past its last wait; the changed number is what canApplyInitialHydration then
  // refuses.
  ++restoreEpoch_;
  if (initialHydrationTask_) {
    initialHydrationTask_->cancel();
    initialHydrationTask_.reset();
  }
}

// Calls may nest: the depth counts open restores, and each begin needs its own end before the
// depth returns to zero.
void ChatModel::beginHistorySessionRestore() {
  assertOnMainQueue("beginHistorySessionRestore");
  invalidateInitialHydration();
  ++historySessionRestoreDepth_;
}

void ChatModel::endHistorySessionRestore() {
  assertOnMainQueue("endHistorySessionRestore");
  // A surplus end is ignored, so the depth cannot go negative and cancel out a later begin.
  if (historySessionRestoreDepth_ > 0) --historySessionRestoreDepth_;
}

asio::awaitable<void> ChatModel::cancelSend() {
  assertOnMainQueue("cancelSend");
  // Set before the wait, so code that runs on the main queue while the engine winds down can
  // already see that a stop was requested. It is not cleared here.
  cancelSendRequested_ = true;
  // The local shared pointer keeps the engine alive until the wait ends, whatever happens to the
  // model's own reference.
  const std::shared_ptr<ChatEngine> engine = engine_;
  co_await engine->cancelActiveSend();
}

// ---- The interface's remaining operations ---------------------------------------------------------

void ChatModel::setSelectedSourceNamespaces(std::vector<std::string> namespaces) {
  assertOnMainQueue("setSelectedSourceNamespaces");
  // Replaces the whole selection without telling observers.
  selectedSourceNamespaces_ = std::move(namespaces);
}

// The newest assistant message decides, even when it is still streaming or cites nothing; older
// answers are not consulted. Without an assistant message the result is empty.
std::vector<std::int64_t> ChatModel::lastAnswerCitedItemIds() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->role == ChatRole::assistant) return ChatContextMetadata::citedItemIds(it->content, it->citations);
  }
  return {};
}

// ---- Context descriptor ----------------------------------------------------------------------------

asio::awaitable<ChatModel::ContextDescriptor> ChatModel::currentContextDescriptor() {
  assertOnMainQueue("currentContextDescriptor");
  using Availability = RestoredContextState::Availability;
  // A restored context is reported as it was stored as long as at least part of it is available.
  // With any other availability the descriptor is derived from the live scope and the pinned items
  // instead.
  if (activeRestoredContext_ && (activeRestoredContext_->availability == Availability::available ||
                                 activeRestoredContext_->availability == Availability::partiallyAvailable)) {
    co_return ContextDescriptor{activeRestoredContext_->type, ChatContextMetadata::decodeContextMetadataJSON(
                                                                  activeRestoredContext_->metadataJSON)};
  }
  // The pinned ids and, below, the scope are copied because looking up a title suspends: the user
  // may change either meanwhile, and the branch pointers refer into the local scope copy.
  const std::vector<std::int64_t> pinned = overrideContextItemIds_;
  ContextDescriptor descriptor;
  nlohmann::json& metadata = descriptor.metadata;
  const auto addPinned = [&] {
    // The key is left out rather than written as an empty list when nothing is pinned.
    if (!pinned.empty()) metadata["itemIds"] = pinned;
  };
  const ConversationScope scope = activeConversationScope_;
  if (const auto* search = scope.as<ConversationScope::Search>()) {
    descriptor.type = ChatSessionContextType::search;
    // The ids are written as held, even when empty, while a blank query is omitted. Pinned items
    // play no part in a search, item, items or help scope.
    metadata["itemIds"] = search->context.itemIds;
    const std::string query = trimWhitespaceAndNewlines(search->context.queryText);
    if (!query.empty()) metadata["query"] = query;
  } else if (const auto* item = scope.as<ConversationScope::Item>()) {
    descriptor.type = ChatSessionContextType::item;
    metadata["itemId"] = item->itemId;
    const std::optional<std::string> title = co_await noteTitle(item->itemId);
    if (title) metadata["title"] = *title;
  } else if (const auto* items = scope.as<ConversationScope::Items>()) {
    descriptor.type = ChatSessionContextType::items;
    metadata["itemIds"] = items->ids;
  } else if (const auto* day = scope.as<ConversationScope::Day>()) {
    descriptor.type = ChatSessionContextType::day;
    metadata["date"] = ChatContextMetadata::dayKey(day->day);
    addPinned();
  } else if (const auto* daypart = scope.as<ConversationScope::Daypart>()) {
    descriptor.type = ChatSessionContextType::daypart;
    metadata["date"] = ChatContextMetadata::dayKey(daypart->day);
    metadata["startHour"] = daypart->startHour;
    metadata["endHour"] = daypart->endHour;
    addPinned();
  } else if (const auto* tag = scope.as<ConversationScope::Tag>()) {
    descriptor.type = ChatSessionContextType::tag;
    metadata["name"] = tag->name;
    addPinned();
  } else if (scope.as<ConversationScope::Help>() != nullptr) {
    descriptor.type = ChatSessionContextType::help;
    metadata["namespace"] = std::string(helpDocsNamespace);
  } else if (!pinned.empty()) {
    // Reached when no more specific scope matched. Repeats are removed before counting: 7, 3, 7
    // becomes an items context of 7, 3, while 7, 7 is an item context for 7. With nothing pinned
    // the descriptor keeps its defaults, type all and an empty object.
    const std::vector<std::int64_t> unique = ChatContextMetadata::dedupeItemIdsPreservingOrder(pinned);
    if (unique.size() >= 2) {
      descriptor.type = ChatSessionContextType::items;
      metadata["itemIds"] = unique;
    } else {
      descriptor.type = ChatSessionContextType::item;
      metadata["itemId"] = pinned.front();
      const std::optional<std::string> title = co_await noteTitle(pinned.front());
      if (title) metadata["title"] = *title;
    }
  }
  co_return descriptor;
}

// Tries the sources of a title in turn and takes the first that is not empty. The whole lookup
// happens in one database read, so the item and its adapter are consulted together.
asio::awaitable<std::optional<std::string>> ChatModel::noteTitle(std::int64_t itemId) {
  auto reading = database_->performRead([itemId](SourcesDatabase& db) -> std::optional<std::string> {
    const std::optional<Item> item = db.items().getItemById(itemId);
    if (!item) return std::nullopt;
    std::string title = trimWhitespaceAndNewlines(item->title);
    if (!title.empty()) return title;
    if (const SourceAdapter* adapter = db.sources().adapter(*item)) {
      if (const std::optional<std::string> identifier = adapter->extractIdentifier(item->metadata);
          identifier && !identifier->empty()) {
        // An identifier without a usable file name, such as "/", does not end the search; the
        // "filepath" entry is tried next.
        std::string name = chatModelFileTitle(*identifier);
        if (!name.empty()) return name;
      }
    }
    // The kind of each JSON value is tested before use, because get_ref throws when the value is
    // not a string.
    if (item->metadata && item->metadata->is_object()) {
      const auto found = item->metadata->find("filepath");
      if (found != item->metadata->end() && found->is_string() &&
          !found->get_ref<const std::string&>().empty()) {
        std::string name = chatModelFileTitle(found->get_ref<const std::string&>());
        if (!name.empty()) return name;
      }
    }
    return std::nullopt;
  });
  co_return co_await std::move(reading);
}

asio::awaitable<std::vector<std::int64_t>> ChatModel::citedItemIds(std::string linkifiedMarkdown) {
  SourcesDatabase* database = database_;
  // The lambda captures nothing and takes its inputs as parameters, which are stored in the
  // coroutine's own frame. The work on the background executor therefore touches no member of the
  // model, whose state belongs to the main queue.
  auto body = [](std::string markdown, SourcesDatabase* db) -> asio::awaitable<std::vector<std::int64_t>> {
    co_return co_await CitationCopyFormatter::citedItemIds(std::move(markdown), *db);
  };
  auto running = platform::awaitOn(backgroundExecutor_, body(std::move(linkifiedMarkdown), database));
  co_return co_await std::move(running);
}

}  // namespace quorvel
