// Sending a prompt: the preparation on the main queue, the engine's stream callbacks turned into
// visible updates at a bounded rate (text every 120 ms at most, reasoning every 250 ms), and the
// four ends of a send (completed, failed, cancelled while streaming, cancelled before streaming)
// with the turn's usage analytics.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/online/OpenRouterPricingService.h"
#include "analytics/AnalyticsService.h"
#include "core/diagnostics/ChatPerformanceSignposts.h"
#include "core/diagnostics/ChatStreamEvent.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/PlatformError.h"
#include "core/models/RemoteModelOption.h"
#include "core/net/ItemDeepLinkFormatter.h"
#include "core/text/TextUtils.h"
#include "core/time/CoalescingMainActorThrottler.h"
#include "database/DBWriteError.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SourceStore.h"
#include "knowledge/chat/ChatContextMetadata.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatModel.h"
#include "knowledge/chat/ChatReasoningTextBuffer.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Signpost.h"
#include "platform/UrlError.h"

namespace quorvel {

namespace {

// The domain reported to analytics for a platform::UrlError, next to that error's numeric code.
constexpr std::string_view kChatSendURLErrorDomain = "NSURLErrorDomain";
// Caps only the preview text of a recorded stream event; the event's length still counts the whole
// text.
constexpr std::int64_t kChatSendPreviewCharacters = 80;

// The tokens a turn used as the engine last reported them; a report replaces the one before.
class ChatUsageAccumulator {
 public:
  // Negative counts are stored as zero. Both values change under one lock, so a reader never pairs
  // the prompt count of one report with the completion count of another.
  void record(std::int64_t promptTokens, std::int64_t completionTokens) {
    const std::lock_guard lock(mutex_);
    promptTokens_ = std::max<std::int64_t>(0, promptTokens);
    completionTokens_ = std::max<std::int64_t>(0, completionTokens);
  }
  std::pair<std::int64_t, std::int64_t> snapshot() const {
    const std::lock_guard lock(mutex_);
    return {promptTokens_, completionTokens_};
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t promptTokens_ = 0;
  std::int64_t completionTokens_ = 0;
};

// The model the engine chose for the turn.
class ChatModelRouteAccumulator {
 public:
  // A later choice replaces an earlier one, so the turn is priced and reported under the last
  // model recorded.
  void record(RemoteModelOption model) {
    const std::lock_guard lock(mutex_);
    model_ = std::move(model);
  }
  // Empty until the engine has named a model; the ends of a send then fall back to
  // RemoteModelOption::manualDefault().
  std::optional<RemoteModelOption> snapshot() const {
    const std::lock_guard lock(mutex_);
    return model_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RemoteModelOption> model_;
};

// The task that reports the start of a chat, so the turn's end is reported after it.
class ChatAnalyticsStartAccumulator {
 public:
  void record(platform::TaskHandle task) {
    const std::lock_guard lock(mutex_);
    task_ = std::move(task);
  }
  std::optional<platform::TaskHandle> snapshot() const {
    const std::lock_guard lock(mutex_);
    return task_;
  }
  // Copies the handle through snapshot(), which releases the mutex before this coroutine suspends;
  // holding it across the wait could block a thread that calls record(). Returns at once when no
  // start was reported, as for every prompt after the first.
  asio::awaitable<void> waitForCompletion() const {
    const std::optional<platform::TaskHandle> task = snapshot();
    if (task) co_await task->completion();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::TaskHandle> task_;
};

// The "ChatSend" interval of one send, ended exactly once: by the end the send reached, or when
// the send's coroutine is destroyed before any end.
class ChatSendIntervalGuard {
 public:
  // The interval opens on construction and its id is kept, because the end must name the same id
  // and log. The log is held by pointer and must outlive the guard.
  explicit ChatSendIntervalGuard(const platform::SignpostLog& log)
      : log_(&log), id_(ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kChatSend, log)) {}
  ~ChatSendIntervalGuard() { end(); }
  // A copy would carry its own ended_ flag and close the same interval a second time.
  ChatSendIntervalGuard(const ChatSendIntervalGuard&) = delete;
  ChatSendIntervalGuard& operator=(const ChatSendIntervalGuard&) = delete;

  // The flag is set before the interval is closed, so the destructor does nothing after an
  // explicit call.
  void end() {
    if (ended_) return;
    ended_ = true;
    ChatPerformanceSignposts::end(ChatPerformanceSignposts::kChatSend, id_, *log_);
  }

 private:
  const platform::SignpostLog* log_;
  ChatPerformanceSignposts::ID id_;
  bool ended_ = false;
};

std::vector<std::int64_t> chatSendUniqueIds(const std::vector<std::int64_t>& ids) {
  return ChatContextMetadata::dedupeItemIdsPreservingOrder(ids);
}

// Keeps "no ids" apart from a list: empty input gives nullopt, so the request carries no override
// ids at all, while 7, 7, 9 gives 7, 9.
std::optional<std::vector<std::int64_t>> chatSendUniqueIdsOrNothing(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  return chatSendUniqueIds(ids);
}

}  // namespace

// The state of one send, shared by the send coroutine, the engine's callbacks, the flush and the
// end that closes the turn. The coroutine owns it through a shared_ptr while callbacks and flush
// hold it weakly, so a callback arriving after the send has returned finds nothing to act on.
struct ChatModel::SendRun {
  SendRun(std::weak_ptr<ChatModel> owner, platform::MainQueue& queue, platform::Clock& time)
      : model(std::move(owner)),
        mainQueue(&queue),
        clock(&time),
        throttler(kReasoningThrottleNanoseconds, {&queue, &time}),
        reasoning(kReasoningVisibleLineLimit, kReasoningVisibleCharacterLimit) {}

  // Weak, so a run never keeps the model alive; work posted to the main queue must lock it and
  // give up when that fails.
  const std::weak_ptr<ChatModel> model;
  platform::MainQueue* const mainQueue;
  platform::Clock* const clock;

  // Fixed before the engine is asked.
  std::string prompt;
  // Names the empty assistant message the answer is written into. Updates find the message by this
  // id and not by position, so other changes to the list do not misdirect them.
  std::string placeholderId;
  // One id for the whole turn, so each reasoning update replaces the text of the same thought
  // instead of looking like a new one.
  std::string thoughtId;
  bool firstPrompt = false;
  AnalyticsCounters::ChatScope scope = AnalyticsCounters::ChatScope::all;
  std::string mode;
  std::chrono::steady_clock::time_point start;
  // Kept after the request is built because the ends read it: only a send without an override
  // context turned the retrieval indicator on, so only such a send turns it off.
  SendContext sendContext;
  std::string contextType;
  std::string contextMetadataJSON;
  AnalyticsService* analytics = nullptr;
  // Null means the shared recorder, looked up when the first event is recorded.
  ChatStreamRecorder* recorder = nullptr;
  std::function<bool()> recordingEnabled;

  // Main queue only.
  std::string streamedText;
  // Set by the first answer chunk or by completion. From then on, reasoning updates already on
  // their way are ignored, so a thought cannot reappear over the answer.
  bool answerStarted = false;
  // Set by the ends that follow streaming, so that a flush already past its sleep cannot overwrite
  // the final message with partial text.
  bool finished = false;
  // Present while a flush is scheduled; its presence is what keeps a second one from being
  // started.
  std::optional<platform::TaskHandle> pendingFlush;

  // Safe from any thread.
  CoalescingMainActorThrottler<std::string> throttler;
  ChatReasoningTextBuffer reasoning;
  ChatUsageAccumulator usage;
  ChatModelRouteAccumulator route;
  ChatAnalyticsStartAccumulator started;

  bool recording() const { return recordingEnabled && recordingEnabled(); }
  // The shared recorder is made on first use only, so sends that never record never create it.
  ChatStreamRecorder& streamRecorder() const {
    return recorder != nullptr ? *recorder : ChatStreamRecorder::shared();
  }
  // The length is that of the whole text while the preview is cut: a chunk of 200 characters is
  // recorded with length 200 and its first 80 characters. Without text both fields stay unset.
  void record(ChatStreamEvent::Kind kind, std::optional<std::string_view> text) const {
    ChatStreamEvent event;
    event.t = ChatStreamEvent::uptimeSeconds(*clock);
    event.kind = kind;
    if (text) {
      event.len = characterCount(*text);
      event.preview = std::string(characterPrefix(*text, kChatSendPreviewCharacters));
    }
    streamRecorder().record(std::move(event));
  }
  // Dropping the handle as well as cancelling it marks the slot as free.
  void cancelPendingFlush() {
    if (pendingFlush) pendingFlush->cancel();
    pendingFlush.reset();
  }
};

// ---- Collaborators and small helpers -----------------------------------------------------------------

void ChatModel::bindSendCollaborators(const Collaborators& collaborators) {
  // May stay null: send() then picks the shared service. The pricing lookup, mode, signpost log
  // and recording switch get their defaults here, so send() can use them without a check.
  analytics_ = collaborators.analytics;
  pricingLookup_ = collaborators.pricingLookup;
  if (!pricingLookup_) {
    pricingLookup_ = [](std::string modelId) {
      return OpenRouterPricingService::shared().pricing(std::move(modelId));
    };
  }
  operationalMode_ = collaborators.operationalMode;
  if (!operationalMode_) operationalMode_ = [] { return AIOperationalModeSettings::current(); };
  signposts_ =
      collaborators.signposts != nullptr ? collaborators.signposts : &ChatPerformanceSignposts::log();
  streamRecorder_ = collaborators.streamRecorder;
  streamRecordingEnabled_ = collaborators.streamRecordingEnabled;
  if (!streamRecordingEnabled_) streamRecordingEnabled_ = [] { return ChatStreamRecording::enabled(); };
}

// A restored context that is at least partly available decides first, then help mode, then the
// active scope. A restored context with any other availability is passed over. send() also uses
// the result to hold back help prompts until the help docs are ready.
ChatSessionContextType ChatModel::meteringContextTypeAtSendStart() const {
  using Availability = RestoredContextState::Availability;
  if (activeRestoredContext_ && (activeRestoredContext_->availability == Availability::available ||
                                 activeRestoredContext_->availability == Availability::partiallyAvailable)) {
    return activeRestoredContext_->type;
  }
  if (helpModeEnabled_) return ChatSessionContextType::help;
  return activeConversationScope_.contextType();
}

ChatModel::SendContext ChatModel::makeSendContext() const {
  return buildSendContext(activeConversationScope_, helpModeEnabled_, noteContext_, selectionContext_,
                          overrideContextItemIds_);
}

// Turns the scope into one of three outcomes: a ready context text (overrideContext), a
// restriction to certain items (filterItemIds), or neither, which leaves retrieval unrestricted.
// The first two are never set together. Example: an item scope without a note and with override
// ids 7, 7, 9 gives the filter 7, 9 and no text.
ChatModel::SendContext ChatModel::buildSendContext(const ConversationScope& scope, bool helpModeEnabled,
                                                   const std::optional<std::string>& noteContext,
                                                   const std::optional<std::string>& selectionContext,
                                                   const std::vector<std::int64_t>& overrideContextItemIds) {
  SendContext context;
  // Help mode is tested before the scope is looked at, so it wins even when an item or a search is
  // still the active scope.
  if (helpModeEnabled || scope.as<ConversationScope::Help>() != nullptr ||
      scope.as<ConversationScope::All>() != nullptr) {
    return context;
  }
  if (const auto* search = scope.as<ConversationScope::Search>()) {
    // The ids of a search are passed on as they are, even when there are none; the list is still
    // set, which differs from having no filter.
    context.filterItemIds = search->context.itemIds;
    return context;
  }
  if (scope.as<ConversationScope::Item>() != nullptr) {
    // The note's text takes precedence over the ids. The ids then only accompany the text as
    // override ids and do not become a filter.
    if (noteContext) {
      context.overrideContext = "Selected note context:\n\n" + *noteContext;
      context.overrideItemIds = chatSendUniqueIdsOrNothing(overrideContextItemIds);
    } else if (!overrideContextItemIds.empty()) {
      context.filterItemIds = chatSendUniqueIds(overrideContextItemIds);
    } else {
      // The item is gone: a chat with it answers from nothing else, never from the whole library.
      context.overrideContext = std::string(kNoRelevantNotesContext);
    }
    return context;
  }
  if (const auto* items = scope.as<ConversationScope::Items>()) {
    context.filterItemIds = items->ids;
    return context;
  }
  // A day, a daypart or a tag.
  if (selectionContext && !selectionContext->empty()) {
    // Selected text goes in without a heading, unlike a note. An empty selection counts as none
    // and falls through to the ids.
    context.overrideContext = *selectionContext;
    context.overrideItemIds = chatSendUniqueIdsOrNothing(overrideContextItemIds);
  } else if (overrideContextItemIds.empty()) {
    // With neither text nor ids, the fixed "no relevant notes" text stands in, so an empty day or
    // tag does not widen into an unrestricted search.
    context.overrideContext = std::string(kNoRelevantNotesContext);
  } else {
    context.filterItemIds = chatSendUniqueIds(overrideContextItemIds);
  }
  return context;
}

// A selection of exactly one item counts as an item chat; an empty selection or one of two or more
// counts as a selection. A scope matched by none of the tests is reported as all.
AnalyticsCounters::ChatScope ChatModel::analyticsChatScope(const ConversationScope& scope) {
  using Scope = AnalyticsCounters::ChatScope;
  if (scope.as<ConversationScope::Search>() != nullptr) return Scope::search;
  if (scope.as<ConversationScope::Item>() != nullptr) return Scope::item;
  if (const auto* items = scope.as<ConversationScope::Items>()) {
    return items->ids.size() == 1 ? Scope::item : Scope::selection;
  }
  if (scope.as<ConversationScope::Day>() != nullptr || scope.as<ConversationScope::Daypart>() != nullptr) {
    return Scope::timePeriod;
  }
  if (scope.as<ConversationScope::Tag>() != nullptr) return Scope::tag;
  if (scope.as<ConversationScope::Help>() != nullptr) return Scope::kb;
  return Scope::all;
}

// Prices are dollars per token and the result is millionths of a dollar. Example: 1000 prompt
// tokens at 0.000003 and 200 completion tokens at 0.000015 make 0.003 + 0.003 = 0.006 dollars, so
// 6000. An unknown price gives 0, the same as a turn that used no tokens.
std::int64_t ChatModel::costMicros(const std::optional<ModelPricing>& pricing, std::int64_t promptTokens,
                                   std::int64_t completionTokens) {
  if (promptTokens < 1 && completionTokens < 1) return 0;
  if (!pricing) return 0;
  const double dollars = pricing->prompt * static_cast<double>(promptTokens) +
                         pricing->completion * static_cast<double>(completionTokens);
  // Also catches NaN and infinity from the price, which the comparison with zero alone would not.
  if (!std::isfinite(dollars) || dollars <= 0) return 0;
  const double micros = std::round(dollars * 1'000'000.0);
  // A corrupt price must not overflow the conversion: an amount beyond 64 bits counts as none.
  if (!std::isfinite(micros) || micros >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(micros);
}

// Rethrows the stored exception to learn its type. A SendError is only a wrapper, so the function
// calls itself on the underlying error until it reaches one that is not wrapped. Null,
// unrecognised and cause-less errors all share the "other" domain with code 0.
ChatModel::AnalyticsErrorIdentity ChatModel::analyticsErrorIdentity(const std::exception_ptr& error) {
  if (!error) return {std::string(kOtherErrorDomain), 0};
  try {
    std::rethrow_exception(error);
  } catch (const ChatController::SendError& failure) {
    if (failure.underlyingError()) return analyticsErrorIdentity(failure.underlyingError());
    return {std::string(kOtherErrorDomain), 0};
  } catch (const PlatformError& failure) {
    return {failure.domain, failure.code};
  } catch (const platform::UrlError& failure) {
    return {std::string(kChatSendURLErrorDomain), static_cast<std::int64_t>(failure.code())};
  } catch (const DBWriteError& failure) {
    // A write error that carries no SQLite code is reported with code 0.
    return {"DBWriteError", failure.sqliteCode.value_or(0)};
  } catch (...) {
    return {std::string(kOtherErrorDomain), 0};
  }
}

// True while no user message is in the list. It has to be asked before send() appends the new
// question, or no turn would ever count as the first.
bool ChatModel::shouldCountChatStartedForAnalytics() const {
  return std::none_of(messages_.begin(), messages_.end(),
                      [](const ChatMessage& message) { return message.role == ChatRole::user; });
}

// Rounds to the nearest millisecond, so 1234.6 ms becomes 1235, and never returns a negative
// duration.
std::int64_t ChatModel::analyticsDurationMS(std::chrono::steady_clock::time_point since) const {
  const std::chrono::duration<double, std::milli> elapsed = clock_->steadyNow() - since;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround(elapsed.count())));
}

// The model id is taken by value because the coroutine may outlive the caller's argument.
asio::awaitable<std::int64_t> ChatModel::openRouterCostMicros(std::string modelId, std::int64_t promptTokens,
                                                              std::int64_t completionTokens) {
  // The same test as in costMicros, made here first so that a turn without usage skips the price
  // lookup.
  if (promptTokens < 1 && completionTokens < 1) co_return 0;
  auto looking = pricingLookup_(std::move(modelId));
  const std::optional<ModelPricing> pricing = co_await std::move(looking);
  co_return costMicros(pricing, promptTokens, completionTokens);
}

// Finds the items the prompt links to, which send() then passes to the engine as forced items.
// Help mode yields none. Links that match no stored item, or an item outside the selected
// namespaces, are dropped without an error.
asio::awaitable<std::vector<std::int64_t>> ChatModel::resolvedItemDeepLinkItemIds(std::string prompt) {
  if (helpModeEnabled_) co_return std::vector<std::int64_t>{};
  std::vector<std::string> uuids = ItemDeepLinkFormatter::stableUUIDs(prompt);
  if (uuids.empty()) co_return std::vector<std::int64_t>{};
  // An empty set means no restriction. Blank names are skipped, so a selection made only of blank
  // names restricts nothing either.
  std::set<std::string> allowed;
  for (const std::string& name : selectedSourceNamespaces_) {
    std::string trimmed = trimWhitespaceAndNewlines(name);
    if (!trimmed.empty()) allowed.insert(std::move(trimmed));
  }
  // The closure owns its inputs and touches no member of the model, so the read does not depend on
  // model state that changes meanwhile.
  auto reading = database_->performRead([uuids = std::move(uuids), allowed = std::move(allowed)](
                                            SourcesDatabase& db) -> std::vector<std::int64_t> {
    std::vector<std::int64_t> ids;
    for (const std::string& uuid : uuids) {
      const std::optional<Item> item = db.items().getItemByStableUUIDOrAlias(uuid);
      if (!item || !item->id) continue;
      if (!allowed.empty()) {
        const std::optional<std::string> itemNamespace = db.sources().getSourceNamespaceForNoteId(*item->id);
        // With a restriction in force, an item whose namespace cannot be found is left out too.
        if (!itemNamespace || !allowed.contains(*itemNamespace)) continue;
      }
      // Two different links can lead to one item, for instance through an alias; its id is kept
      // once, at its first place.
      if (std::find(ids.begin(), ids.end(), *item->id) == ids.end()) ids.push_back(*item->id);
    }
    return ids;
  });
  co_return co_await std::move(reading);
}

// Builds a new list and hands it to setMessages() instead of editing messages_ in place. An
// unknown id leaves the contents as they were.
void ChatModel::removeMessage(const std::string& messageId) {
  std::vector<ChatMessage> remaining = messages_;
  std::erase_if(remaining, [&](const ChatMessage& message) { return message.id == messageId; });
  setMessages(std::move(remaining));
}

// ---- The send ---------------------------------------------------------------------------------------

asio::awaitable<void> ChatModel::send(std::string prompt) {
  assertOnMainQueue("send");
  const std::string trimmed = trimWhitespaceAndNewlines(prompt);
  if (trimmed.empty()) co_return;
  // Checked before anything changes, so a help prompt sent too early leaves no message and no
  // loading state behind.
  if (meteringContextTypeAtSendStart() == ChatSessionContextType::help &&
      !helpDocsReadiness_->helpDocsReadiness().isReady()) {
    co_return;
  }
  // The model stays alive until the send has ended; the engine's callbacks hold it weakly.
  const std::shared_ptr<ChatModel> self = shared_from_this();
  invalidateInitialHydration();
  // Clears a request left from an earlier turn. One that arrives during the suspensions below is
  // seen just before streaming, and a later one when the stream fails.
  cancelSendRequested_ = false;
  ChatSendIntervalGuard interval(*signposts_);

  auto run = std::make_shared<SendRun>(weak_from_this(), *mainQueue_, *clock_);
  run->prompt = trimmed;
  // The scope and the first-prompt flag are fixed before the first suspension, so the turn is
  // reported as it was when the user sent it.
  run->scope = analyticsChatScope(activeConversationScope_);
  run->firstPrompt = shouldCountChatStartedForAnalytics();
  run->start = clock_->steadyNow();
  run->mode = operationalMode_() == AIOperationalMode::mixed ? "mixed" : "online";
  run->analytics = analytics_ != nullptr ? analytics_ : &AnalyticsService::shared();
  run->recorder = streamRecorder_;
  run->recordingEnabled = streamRecordingEnabled_;
  run->placeholderId = platform::randomUuidString();
  run->thoughtId = platform::randomUuidString();

  // The question and the empty answer are published as two separate updates, so the second copy
  // must be taken from messages_ after the first has been set.
  std::vector<ChatMessage> withQuestion = messages_;
  withQuestion.push_back(
      ChatMessage{platform::randomUuidString(), ChatRole::user, trimmed, clock_->wallNow(), {}, true});
  setMessages(std::move(withQuestion));
  std::vector<ChatMessage> withPlaceholder = messages_;
  withPlaceholder.push_back(
      ChatMessage{run->placeholderId, ChatRole::assistant, "", clock_->wallNow(), {}, false});
  setMessages(std::move(withPlaceholder));
  setThinkingState(ThinkingState{ThinkingState::CollectingContext{}}, run->placeholderId);
  setLoading(true);

  // The local pointer keeps this engine alive across the suspensions below, whatever engine_
  // refers to by then.
  const std::shared_ptr<ChatEngine> engine = engine_;
  // The earlier send is stopped before the stats are cleared and the new context is built.
  co_await engine->cancelActiveSend();
  setContextStats(std::nullopt);
  run->sendContext = makeSendContext();
  auto resolving = resolvedItemDeepLinkItemIds(trimmed);
  const std::vector<std::int64_t> forced = co_await std::move(resolving);
  auto describing = currentContextDescriptor();
  const ContextDescriptor descriptor = co_await std::move(describing);
  run->contextType = std::string(toString(descriptor.type));
  run->contextMetadataJSON = ChatContextMetadata::encodeContextMetadata(descriptor.metadata);
  // With no items in the context, the session id, citations and scores are cleared as well.
  // Existing items stay until the engine reports the new context.
  if (chatContextItemIds_.empty()) updateChatContextItems({}, 0, {}, {}, {});

  // The last chance to stop before the engine is asked. Past this point a cancellation ends the
  // turn only through an exception from the stream.
  if (cancelSendRequested_) {
    co_await finishCancelledBeforeStreaming(run);
    interval.end();
    co_return;
  }
  // A ready context text needs no retrieval. The ends test the same condition when they switch the
  // indicator off, so the two must change together.
  if (!run->sendContext.overrideContext) setRetrievingContext(true);

  ChatEngine::SendRequest request;
  request.text = trimmed;
  request.namespaces = selectedSourceNamespaces_;
  request.includeCitations = true;
  request.overrideContext = run->sendContext.overrideContext;
  request.overrideItemIds = run->sendContext.overrideItemIds;
  request.filterItemIds = run->sendContext.filterItemIds;
  // The field is left unset rather than given an empty list.
  if (!forced.empty()) request.forcedItemIds = forced;
  request.contextType = run->contextType;
  request.contextMetadataJSON = run->contextMetadataJSON;

  const std::weak_ptr<SendRun> weakRun = run;
  auto onModelResolved = [weakRun](const RemoteModelOption& option) {
    const std::shared_ptr<SendRun> current = weakRun.lock();
    if (!current) return;
    current->route.record(option);
    // The route is recorded for every turn, but only the first prompt of a conversation reports a
    // chat start.
    if (!current->firstPrompt) return;
    AnalyticsService* analytics = current->analytics;
    // The closure copies plain values instead of capturing the run, so the report can still be
    // made if the run is gone. Its handle goes into started, where the ends wait for it before
    // reporting the outcome.
    auto report = [analytics, scope = std::string(AnalyticsCounters::rawValue(current->scope)),
                   mode = current->mode,
                   family = std::string(option.analyticsFamily())]() -> asio::awaitable<void> {
      analytics->trackChatStarted(scope, mode, family);
      co_return;
    };
    current->started.record(platform::coSpawn(current->mainQueue->executor(), std::move(report)));
  };
  auto onUsage = [weakRun](std::int64_t promptTokens, std::int64_t completionTokens) {
    if (const std::shared_ptr<SendRun> current = weakRun.lock())
      current->usage.record(promptTokens, completionTokens);
  };
  auto onContextReady = [weakRun](const ChatContextUpdate& update) {
    const std::shared_ptr<SendRun> current = weakRun.lock();
    if (!current) return;
    // Recorded directly in the callback, so the timestamp shows when the event arrived and not
    // when the main queue got to it.
    if (current->recording()) {
      ChatStreamEvent event;
      event.t = ChatStreamEvent::uptimeSeconds(*current->clock);
      event.kind = ChatStreamEvent::Kind::contextReady;
      event.sessionId = update.sessionId;
      event.itemIds = update.itemIds;
      current->streamRecorder().record(std::move(event));
    }
    // The update is copied because the reference is not used beyond this callback. The posted work
    // needs only the model, so it does not depend on the run still existing.
    current->mainQueue->post([model = current->model, update] {
      const std::shared_ptr<ChatModel> owner = model.lock();
      if (!owner) return;
      owner->setRetrievingContext(false);
      owner->updateChatContextItems(update.itemIds, update.sessionId, update.semanticCitations,
                                    update.citationNumbers, update.similarityScoresByItemId);
    });
  };
  auto onSegment = [weakRun](const ChatEngine::StreamSegment& segment) {
    const std::shared_ptr<SendRun> current = weakRun.lock();
    if (!current) return;
    using Kind = ChatEngine::StreamSegment::Kind;
    switch (segment.kind) {
      case Kind::text: {
        if (current->recording()) current->record(ChatStreamEvent::Kind::text, segment.text);
        // The text is accumulated on the main queue, which is why streamedText and answerStarted
        // need no lock.
        current->mainQueue->post([weakRun, chunk = segment.text] {
          const std::shared_ptr<SendRun> active = weakRun.lock();
          if (!active) return;
          const std::shared_ptr<ChatModel> owner = active->model.lock();
          if (!owner) return;
          active->answerStarted = true;
          active->streamedText += chunk;
          // Drops a reasoning update still waiting its turn. With answerStarted set just before,
          // one already on its way is ignored as well.
          active->throttler.cancel();
          owner->setThinkingState(std::nullopt, active->placeholderId);
          scheduleFlush(active);
        });
        return;
      }
      case Kind::reasoning: {
        const std::optional<std::string> tail = current->reasoning.append(segment.text);
        // No tail means there is nothing new to show; the segment is then neither recorded nor
        // submitted.
        if (!tail) return;
        if (current->recording()) current->record(ChatStreamEvent::Kind::reasoning, segment.text);
        // The throttler gets the visible tail, while the recorder above got the raw segment.
        current->throttler.submit(*tail, [weakRun](std::string visible) {
          const std::shared_ptr<SendRun> active = weakRun.lock();
          if (!active || active->answerStarted) return;
          const std::shared_ptr<ChatModel> owner = active->model.lock();
          if (!owner) return;
          owner->setThinkingState(
              ThinkingState{ThinkingState::Thought{active->thoughtId, std::move(visible)}},
              active->placeholderId);
        });
        return;
      }
      case Kind::reasoningComplete: {
        if (current->recording()) current->record(ChatStreamEvent::Kind::reasoningComplete, std::nullopt);
        current->mainQueue->post([weakRun] {
          const std::shared_ptr<SendRun> active = weakRun.lock();
          // If answer text was handled first, the "preparing" state would cover an answer that is
          // already showing.
          if (!active || active->answerStarted) return;
          const std::shared_ptr<ChatModel> owner = active->model.lock();
          if (!owner) return;
          owner->setThinkingState(ThinkingState{ThinkingState::PreparingFinalResponse{}},
                                  active->placeholderId);
        });
        return;
      }
    }
  };

  // A co_await is not allowed inside a catch handler, so the outcome is stored here and the
  // matching end runs after the try block.
  std::optional<ChatSendResult> result;
  std::exception_ptr failure;
  try {
    auto streaming =
        engine->streamMessage(std::move(request), std::nullopt, std::move(onModelResolved),
                              std::move(onSegment), std::move(onUsage), std::move(onContextReady));
    result.emplace(co_await std::move(streaming));
  } catch (...) {
    failure = std::current_exception();
  }

  // A result wins over a cancel request: if the answer arrived all the same, the turn ends as
  // completed.
  if (result) {
    co_await finishCompletedSend(run, std::move(*result));
  } else if (cancelSendRequested_ || ChatController::isCancellationError(failure)) {
    finishCancelledWhileStreaming(run);
  } else {
    co_await finishFailedSend(run, failure);
  }
  // Reached after every end that follows streaming. If one of them throws, the guard's destructor
  // closes the interval.
  interval.end();
}

// Shows the accumulated text once per interval instead of once per chunk. Example: chunks at 0, 50
// and 100 ms cause one update at about 120 ms with all three; a chunk at 130 ms starts the next
// wait.
void ChatModel::scheduleFlush(const std::shared_ptr<SendRun>& run) {
  if (run->pendingFlush) return;
  // The lambda captures nothing and takes the run as a parameter, because a coroutine copies its
  // parameters into its frame but not the captures of a lambda object that is soon destroyed.
  auto flush = [](std::weak_ptr<SendRun> weakRun) -> asio::awaitable<void> {
    platform::Clock* clock = nullptr;
    asio::any_io_executor executor;
    {
      // The strong reference ends with this block, before the sleep, so a waiting flush does not
      // keep a finished run alive.
      const std::shared_ptr<SendRun> current = weakRun.lock();
      if (!current) co_return;
      clock = current->clock;
      executor = current->mainQueue->executor();
    }
    bool woke = true;
    try {
      co_await clock->sleep(executor, kTextFlushInterval);
    } catch (...) {
      // A sleep that throws, as on cancellation, shows nothing, but the code below still runs.
      woke = false;
    }
    const std::shared_ptr<SendRun> current = weakRun.lock();
    if (!current) co_return;
    if (woke && !current->streamedText.empty() && !current->finished) {
      if (const std::shared_ptr<ChatModel> owner = current->model.lock()) {
        // Writes the whole text so far and not just the newest chunk, so a skipped or merged flush
        // loses nothing.
        owner->updateAssistantMessage(current->placeholderId, current->streamedText, std::nullopt, false);
      }
    }
    // Cleared last, so that the next chunk can schedule a new flush.
    current->pendingFlush.reset();
  };
  run->pendingFlush = platform::coSpawn(run->mainQueue->executor(), flush(run));
}

// ---- The four ends --------------------------------------------------------------------------------------

asio::awaitable<void> ChatModel::finishCompletedSend(std::shared_ptr<SendRun> run, ChatSendResult result) {
  // Set before anything else, since the awaits further down let other main-queue work run,
  // including late chunks that would schedule a flush.
  run->finished = true;
  run->cancelPendingFlush();
  cancelSendRequested_ = false;
  // Needed for an answer that came without text chunks: without it, a late reasoning update could
  // bring the thinking indicator back.
  run->answerStarted = true;
  run->throttler.cancel();
  setThinkingState(std::nullopt, run->placeholderId);

  // The engine's final response is preferred; the streamed text serves only when that response is
  // empty.
  const std::string finalText = result.response.empty() ? run->streamedText : result.response;
  if (!finalText.empty()) {
    const std::int64_t length = characterCount(finalText);
    if (run->recording()) {
      ChatStreamEvent event;
      event.t = ChatStreamEvent::uptimeSeconds(*clock_);
      event.kind = ChatStreamEvent::Kind::final;
      event.len = length;
      event.preview = std::string(characterPrefix(finalText, kChatSendPreviewCharacters));
      event.citedItemCount = static_cast<std::int64_t>(result.citedItemIds.size());
      event.citationsCount = static_cast<std::int64_t>(result.citations.size());
      run->streamRecorder().record(std::move(event));
    }
    const std::string detail =
        "len=" + std::to_string(length) + " citations=" + std::to_string(result.citations.size());
    ChatPerformanceSignposts::event(ChatPerformanceSignposts::kChatFinal, detail, *signposts_);
    updateAssistantMessage(run->placeholderId, finalText, result.citations, true);
  }
  // Posted even when the answer is empty or cites nothing, so listeners must expect an empty
  // itemIds list.
  notifications_->post(quorvelChatCitationsUsed, nlohmann::json{{"itemIds", result.citedItemIds},
                                                                {"sessionId", chatContextSessionId_}});

  const auto [promptTokens, completionTokens] = run->usage.snapshot();
  const RemoteModelOption model = run->route.snapshot().value_or(RemoteModelOption::manualDefault());
  // Keeps the order of events: the start of a chat is reported before its completion. The duration
  // is measured after this wait and the price lookup, so it includes both.
  co_await run->started.waitForCompletion();
  auto pricing = openRouterCostMicros(model.modelId, promptTokens, completionTokens);
  const std::int64_t cost = co_await std::move(pricing);
  const std::int64_t duration = analyticsDurationMS(run->start);
  const std::string_view scope = AnalyticsCounters::rawValue(run->scope);
  // Uses the flag fixed before the question was added; the list now holds a user message, so
  // asking again would give false.
  if (run->firstPrompt) {
    run->analytics->trackChatCompleted(scope, 1, duration, promptTokens, completionTokens, cost, run->mode,
                                       model.analyticsFamily());
  } else {
    run->analytics->trackChatContinued(scope, 1, duration, promptTokens, completionTokens, cost, run->mode,
                                       model.analyticsFamily());
  }

  // The loading state is lifted only after the usage has been reported, so it also covers the
  // price lookup.
  setLoading(false);
  run->throttler.cancel();
  if (!run->sendContext.overrideContext) setRetrievingContext(false);
}

// Turns the error into an assistant reply that is both shown in the placeholder and recorded by
// the engine, then reports the failure. The error must not be null, because it is rethrown at once
// to find its type.
asio::awaitable<void> ChatModel::finishFailedSend(std::shared_ptr<SendRun> run, std::exception_ptr error) {
  cancelSendRequested_ = false;
  run->finished = true;
  run->cancelPendingFlush();

  std::string context;
  try {
    std::rethrow_exception(error);
  } catch (const ChatController::SendError& failure) {
    // A SendError brings the context the engine had already put together. For other errors it is
    // rebuilt from the override text or, without one, from the "no relevant notes" text, a
    // separator and the prompt.
    context = failure.context();
  } catch (...) {
    if (run->sendContext.overrideContext) {
      context = *run->sendContext.overrideContext;
    } else {
      context = std::string(kNoRelevantNotesContext) + "\n\n---\n\nUser: " + run->prompt;
    }
  }
  setThinkingState(std::nullopt, run->placeholderId);
  const std::string reply = std::string(kErrorReplyPrefix) + describeException(error);
  updateAssistantMessage(run->placeholderId, reply, std::vector<ChatCitation>{}, true);

  const std::shared_ptr<ChatEngine> engine = engine_;
  // The same string as on screen, so the stored conversation matches what the user saw.
  auto recording = engine->recordAssistantMessage(reply, context);
  co_await std::move(recording);

  // Taken from the original error and not from the reply text, so the figures do not depend on its
  // wording.
  const AnalyticsErrorIdentity identity = analyticsErrorIdentity(error);
  const auto [promptTokens, completionTokens] = run->usage.snapshot();
  const RemoteModelOption model = run->route.snapshot().value_or(RemoteModelOption::manualDefault());
  co_await run->started.waitForCompletion();
  auto pricing = openRouterCostMicros(model.modelId, promptTokens, completionTokens);
  const std::int64_t cost = co_await std::move(pricing);
  const std::int64_t duration = analyticsDurationMS(run->start);
  run->analytics->trackChatFailed(AnalyticsCounters::rawValue(run->scope), duration, promptTokens,
                                  completionTokens, cost, run->mode, model.analyticsFamily(), identity.domain,
                                  identity.code);

  setLoading(false);
  run->throttler.cancel();
  if (!run->sendContext.overrideContext) setRetrievingContext(false);
}

// Removes the answer together with any text already streamed into it; the question stays in the
// list. It never suspends, so no other main-queue work sees a half-finished state, and it reports
// no analytics.
void ChatModel::finishCancelledWhileStreaming(const std::shared_ptr<SendRun>& run) {
  cancelSendRequested_ = false;
  run->finished = true;
  run->cancelPendingFlush();
  setThinkingState(std::nullopt, run->placeholderId);
  removeMessage(run->placeholderId);
  setLoading(false);
  run->throttler.cancel();
  if (!run->sendContext.overrideContext) setRetrievingContext(false);
}

// The engine was never asked to stream, so it has not been given the question; it is recorded here
// to keep the stored session in step with the list on screen. No flush was scheduled and the
// retrieval indicator was not turned on, so neither needs undoing.
asio::awaitable<void> ChatModel::finishCancelledBeforeStreaming(std::shared_ptr<SendRun> run) {
  cancelSendRequested_ = false;
  setThinkingState(std::nullopt, run->placeholderId);
  removeMessage(run->placeholderId);
  const std::shared_ptr<ChatEngine> engine = engine_;
  auto recording = engine->recordUserMessage(run->prompt, selectedSourceNamespaces_, run->contextType,
                                             run->contextMetadataJSON);
  co_await std::move(recording);
  setLoading(false);
  run->throttler.cancel();
}

}  // namespace quorvel
