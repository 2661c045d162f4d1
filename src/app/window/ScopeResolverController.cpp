/*
 * Keeps one scope resolution in step with the selection, the search results, the window's mode and
 * the processing state of the item in scope. Each input is stored in a field on the main queue and
 * followed by a rebuild, which resolves all the fields together and sets the result if it differs.
 * When the scope is an item, a coroutine on the worker executor reads its state and hands the
 * reason back to the main queue, where it leads to another rebuild. Entering chat retrieval
 * freezes the conversation scope, so later selections do not move it.
 */
#include "app/window/ScopeResolverController.h"

#include <array>
#include <charconv>
#include <type_traits>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/identity/NoticeItemId.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "search/SearchController.h"

namespace quorvel {

namespace {

// The longest 64-bit value, the minimum with its sign, takes 20 characters, so the 24-byte buffer
// cannot overflow and the error code needs no check.
std::string decimal(std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// Gives a JSON string literal, so quotes and line breaks in the text stay escaped in a trigger.
// The replace handler substitutes invalid UTF-8, where the default handler would throw.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<ScopeResolverController> ScopeResolverController::create(
    std::shared_ptr<SelectionModel> selectionModel, SearchController& searchController,
    std::shared_ptr<UIModeController> uiModeController, Options options) {
  // Registration needs a shared owner, so the work after the fields is done once there is one.
  std::shared_ptr<ScopeResolverController> controller(new ScopeResolverController(
      std::move(selectionModel), searchController, std::move(uiModeController), std::move(options)));
  controller->start();
  return controller;
}

// Null pointers and an empty executor in the options fall back to the shared objects. Nothing is
// observed yet: shared_from_this() works only once a shared_ptr owns the object, which is why
// start() is separate.
ScopeResolverController::ScopeResolverController(std::shared_ptr<SelectionModel> selectionModel,
                                                 SearchController& searchController,
                                                 std::shared_ptr<UIModeController> uiModeController,
                                                 Options options)
    : resolution_(ScopeResolution::initial()),
      selectionModel_(std::move(selectionModel)),
      searchController_(searchController),
      uiModeController_(std::move(uiModeController)),
      database_(options.database != nullptr ? options.database : &SourcesDatabase::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      workerExecutor_(options.workerExecutor ? options.workerExecutor
                                             : platform::GlobalQueue::shared().executor()) {
  assertOnMainQueue("init(selectionModel:searchController:uiModeController:)");
}

// The read holds only a weak reference to the controller, so an answer that arrives after this
// finds no owner and is dropped. It holds the database and the main queue by plain reference, so
// both must outlive it.
ScopeResolverController::~ScopeResolverController() { itemReasonTask_.cancel(); }

void ScopeResolverController::start() {
  // The fields are filled before any observer is registered, so a callback finds a complete set of
  // inputs.
  currentSelection_ = selectionModel_->selection();
  currentSearchContext_ = searchContext(searchController_.latestResults().get());
  isHelpDocsMode_ = uiModeController_->isHelpDocsMode();
  isChatRetrievalMode_ = uiModeController_->isChatRetrievalMode();

  selectionModel_->addObserver(shared_from_this());
  uiModeController_->addObserver(shared_from_this());

  applyCurrentMode();

  // Each value is handled in a main-queue job of its own, the current one included, so it comes
  // once more after the first resolution below.
  const std::weak_ptr<ScopeResolverController> weak = weak_from_this();
  // Copied out as a pointer so that the observer can post without touching the controller, which
  // is locked only inside the posted job.
  platform::MainQueue* mainQueue = mainQueue_;
  searchResultsToken_ = searchController_.latestResults().observe(
      [weak, mainQueue](const std::optional<SearchResults>& results) {
        // The context is built here, before the post, so the job owns its text and ids and does
        // not depend on the results still being there when it runs.
        mainQueue->post([weak, context = searchContext(results)]() mutable {
          if (const std::shared_ptr<ScopeResolverController> self = weak.lock()) {
            self->handleSearchResults(std::move(context));
          }
        });
      });
  // Both notices share one handler and are delivered through the main queue's executor, which that
  // handler asserts.
  for (const std::string_view name : {quorvelItemProcessingComplete, quorvelItemProcessingStateChanged}) {
    notificationTokens_.push_back(center_->addObserver(
        std::string(name), mainQueue_->executor(), [weak](const platform::Notification& notification) {
          if (const std::shared_ptr<ScopeResolverController> self = weak.lock()) {
            self->handleItemProcessingNotification(notification);
          }
        }));
  }

  rebuild("init");
}

// The fields have no lock; running on the main queue is what protects them, so entry points that
// change them check it first.
void ScopeResolverController::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("ScopeResolverController." + std::string(operation) + " ran off the main queue");
  }
}

// ---- Inputs -----------------------------------------------------------------------------------------

void ScopeResolverController::selectionModel(SelectionModel& /*model*/,
                                             const std::optional<TimelineSelection>& selection,
                                             SelectionModelTrigger /*trigger*/) {
  assertOnMainQueue("selectionModel(_:didUpdate:trigger:)");
  currentSelection_ = selection;
  rebuild("selection");
}

void ScopeResolverController::uiModeController(UIModeController& /*controller*/, const UIMode& /*mode*/,
                                               const std::optional<UIMode>& /*previousMode*/,
                                               UIModeTrigger /*trigger*/) {
  assertOnMainQueue("uiModeController(_:didUpdate:from:trigger:)");
  applyCurrentMode();
}

void ScopeResolverController::applyCurrentMode() {
  // The controller's mode now, not the one handed over: a nested change may already have replaced
  // it.
  const UIMode& mode = uiModeController_->mode();
  // The old flags are kept before the fields are overwritten, because the branches below tell
  // entering a mode from staying in it. Staying in chat retrieval with no named scope matches no
  // branch and leaves the frozen scope as it was.
  const bool wasHelpDocsMode = isHelpDocsMode_;
  const bool wasChatRetrievalMode = isChatRetrievalMode_;
  isHelpDocsMode_ = mode.isHelpDocs();
  isChatRetrievalMode_ = mode.isChatRetrieval();

  const ChatRetrievalState* chat = mode.as<ChatRetrievalState>();
  if (isHelpDocsMode_) {
    frozenConversationScope_.reset();
  } else if (wasChatRetrievalMode && !isChatRetrievalMode_) {
    frozenConversationScope_.reset();
  } else if (chat != nullptr && chat->conversationScope) {
    // The conversation names its own scope (a restored session's), whatever is selected now.
    frozenConversationScope_ = *chat->conversationScope;
  } else if (!wasChatRetrievalMode && isChatRetrievalMode_) {
    // With item 7 as the resolved scope on entry, item 7 is frozen; selecting item 9 afterwards
    // still passes item 7 to resolve. The new help-docs flag is already stored, so coming straight
    // from help docs resolves as outside them.
    frozenConversationScope_ = resolveConversationScopeWithoutFreeze();
  } else if (wasHelpDocsMode && !isHelpDocsMode_) {
    frozenConversationScope_.reset();
  }
  rebuild("ui-mode:" + describe(mode));
}

// Passes false for chat retrieval although the field may already be true, and no frozen scope, so
// the answer comes from the live inputs alone.
ConversationScope ScopeResolverController::resolveConversationScopeWithoutFreeze() const {
  const Inputs inputs{currentSelection_, currentSearchContext_, isHelpDocsMode_, false,
                      itemInputDisabledReason_};
  return ScopeResolution::resolve(inputs, std::nullopt).conversationScope;
}

void ScopeResolverController::handleSearchResults(std::optional<ScopeSearchContext> context) {
  assertOnMainQueue("handleSearchResults(_:)");
  currentSearchContext_ = std::move(context);
  rebuild("search-results");
}

// No results gives no context, while results without headers give a context with an empty id list.
// Headers without an item id are skipped, and order and duplicates are kept: ids 4, none, 4 become
// 4, 4.
std::optional<ScopeSearchContext> ScopeResolverController::searchContext(
    const std::optional<SearchResults>& results) {
  if (!results) return std::nullopt;
  ScopeSearchContext context;
  context.queryText = trimWhitespaceAndNewlines(results->query.text);
  context.itemIds.reserve(results->headers.size());
  for (const ItemHeader& header : results->headers) {
    if (header.itemId) context.itemIds.push_back(*header.itemId);
  }
  return context;
}

// ---- Resolution -------------------------------------------------------------------------------------

void ScopeResolverController::rebuild(const std::string& trigger) {
  assertOnMainQueue("rebuild(trigger:)");
  // A copy, since both the comparison and the log line need the former value beside the new one.
  const ScopeResolution old = resolution_.get();
  Inputs inputs{currentSelection_, currentSearchContext_, isHelpDocsMode_, isChatRetrievalMode_,
                itemInputDisabledReason_};
  ScopeResolution next = ScopeResolution::resolve(inputs, frozenConversationScope_);

  if (const auto* item = next.conversationScope.as<ConversationScope::Item>()) {
    const std::int64_t itemId = item->itemId;
    // A new item starts without a reason until its own read answers.
    if (itemReasonItemId_ != itemId) {
      // Moving from item 5 to item 8, the first resolve above still used item 5's reason. The
      // field and its copy in the inputs are therefore both cleared and the scope resolved again
      // before the read for item 8 starts.
      itemReasonItemId_ = itemId;
      itemInputDisabledReason_.reset();
      inputs.itemInputDisabledReason.reset();
      next = ScopeResolution::resolve(inputs, frozenConversationScope_);
      refreshItemDisabledReason(itemId);
    }
  } else {
    // Clearing the id as well makes a return to the same item count as new, so its state is read
    // afresh.
    cancelItemReasonRead();
    itemReasonItemId_.reset();
    itemInputDisabledReason_.reset();
  }

  // Repeated triggers with the same outcome end here, such as the search results delivered again
  // after start.
  if (next == old) return;
  // The level is checked first so that the description strings are not built for nothing.
  if (LogManager::shared().currentLevel() == LogLevel::full) {
    LogDebug("[ScopeResolver] trigger=" + trigger + " " + quorvel::describe(old.conversationScope) + " -> " +
             quorvel::describe(next.conversationScope) +
             " frozen=" + (next.isFrozenByChatRetrieval ? "true" : "false"));
  }
  resolution_.set(std::move(next));
}

std::string ScopeResolverController::describe(const UIMode& mode) {
  return std::visit(
      [](const auto& value) -> std::string {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, UIMode::Normal>) {
          return "normal";
        } else if constexpr (std::is_same_v<Case, SummaryViewState>) {
          std::string text = "summaryView(" + quoted(value.dayKey);
          // Hours appear if at least one is set, with a dash for the other: day key d1 with start
          // hour 9 gives summaryView("d1",9,-).
          if (value.startHour || value.endHour) {
            text += "," + (value.startHour ? decimal(*value.startHour) : std::string("-"));
            text += "," + (value.endHour ? decimal(*value.endHour) : std::string("-"));
          }
          return text + ")";
        } else if constexpr (std::is_same_v<Case, ChatRetrievalState>) {
          return "chatRetrieval(session=" + decimal(value.sessionId) +
                 ",items=" + decimal(static_cast<std::int64_t>(value.itemIds.size())) + ")";
        } else {
          // A further mode added to the variant stops compilation here instead of being described
          // as help docs.
          static_assert(std::is_same_v<Case, UIMode::HelpDocs>);
          return "helpDocs(" + quoted(value.namespaceName) + ")";
        }
      },
      mode.value());
}

// ---- The item's disabled reason ---------------------------------------------------------------------

void ScopeResolverController::cancelItemReasonRead() {
  itemReasonTask_.cancel();
  itemReasonTask_ = platform::TaskHandle();
  // Cancelling cannot recall an answer already queued for the main queue; the new number makes
  // applyItemDisabledReason drop it.
  ++itemReasonGeneration_;
}

void ScopeResolverController::refreshItemDisabledReason(std::int64_t itemId) {
  // Must come before the spawn, which passes on the raised number. If it goes from 3 to 4, the new
  // read carries 4 and a late answer with 3 is ignored.
  cancelItemReasonRead();
  // A strand of its own, so the cancel is delivered in step with the task on the pool.
  itemReasonTask_ = platform::coSpawn(
      asio::make_strand(workerExecutor_),
      readItemDisabledReason(*database_, *mainQueue_, weak_from_this(), itemId, itemReasonGeneration_));
}

asio::awaitable<void> ScopeResolverController::readItemDisabledReason(
    SourcesDatabase& database, platform::MainQueue& mainQueue,
    std::weak_ptr<ScopeResolverController> controller, std::int64_t itemId, std::uint64_t generation) {
  // Cancellation is checked at the points below rather than thrown from every wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancellation] {
    return cancellation.cancelled() != asio::cancellation_type::none;
  };
  if (cancelled()) co_return;

  auto read = [itemId](SourcesDatabase& db) { return db.processing().getProcessingState(itemId); };
  const std::optional<std::int64_t> stored = co_await database.performRead(std::move(read));
  // A cancel during the read saves the trip to the main queue; one that comes later is caught by
  // the generation check.
  if (cancelled()) co_return;

  // No row, or a number that names no state, reads as pending.
  std::optional<std::string> reason;
  // For a state that is not active work the reason stays empty, and applying it clears an earlier
  // one.
  if (isActiveWork(pipelineProcessingStateFrom(stored.value_or(0))))
    reason = std::string(kItemProcessingReason);

  auto apply = [controller = std::move(controller), itemId, generation,
                reason = std::move(reason)]() mutable {
    // Locked only on the main queue, so the worker never holds a strong reference and cannot be
    // the one to destroy the controller.
    if (const std::shared_ptr<ScopeResolverController> self = controller.lock()) {
      self->applyItemDisabledReason(itemId, generation, std::move(reason));
    }
  };
  co_await platform::runOn(mainQueue.executor(), std::move(apply));
}

void ScopeResolverController::applyItemDisabledReason(std::int64_t itemId, std::uint64_t generation,
                                                      std::optional<std::string> reason) {
  assertOnMainQueue("refreshItemDisabledReason(itemId:)");
  if (generation != itemReasonGeneration_) return;
  const auto* item = resolution_->conversationScope.as<ConversationScope::Item>();
  // The answer counts only while the published scope and the tracked id both still name this item.
  if (item == nullptr || item->itemId != itemId || itemReasonItemId_ != itemId) return;
  itemInputDisabledReason_ = std::move(reason);
  // The tracked id already matches, so this rebuild starts no further read while the scope stays
  // on the item.
  rebuild("item-processing:" + decimal(itemId));
}

void ScopeResolverController::handleItemProcessingNotification(const platform::Notification& notification) {
  assertOnMainQueue("handleItemProcessingNotification(_:)");
  const auto* item = resolution_->conversationScope.as<ConversationScope::Item>();
  if (item == nullptr) return;
  const std::optional<std::int64_t> named = noticeItemId(notification);
  // A notice that names no item may concern this one, so it leads to a read too. The present
  // reason stays in place until the new answer arrives.
  if (named && *named != item->itemId) return;
  refreshItemDisabledReason(item->itemId);
}


}  // namespace quorvel
