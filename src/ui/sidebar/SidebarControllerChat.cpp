// The sidebar's header labels and its chat-mode actions: fresh and documentation chats from the
// toolbar, and the timeline's chat-retrieval mode kept in step with the Chat tab's conversation.
#include <utility>

#include "analytics/AnalyticsService.h"
#include "core/net/ProductWebsite.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemNotifications.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/sidebar/SidebarController.h"

namespace quorvel {

// ---- Header labels -----------------------------------------------------------------------------------

void SidebarController::setLabels(std::string title, std::string subtitle) {
  // Both fields are written before the single publish(), so no one sees a new title beside the old
  // subtitle.
  presentation_.title = std::move(title);
  presentation_.subtitle = std::move(subtitle);
  publish();
}

// Help mode and an empty selection set fixed labels at once, and help wins over a selection. Any
// other case starts runLabelUpdate, which reads off the main queue and applies its result later.
void SidebarController::updateLabels() {
  if (labelUpdateTask_) {
    labelUpdateTask_->cancel();
    labelUpdateTask_.reset();
  }
  // Raised on the immediate paths too. If load 4 is still running when help mode sets its title,
  // the counter moves to 5, and load 4 drops its result instead of overwriting the help labels.
  const std::uint64_t generation = ++labelGeneration_;
  if (isHelpDocsMode()) {
    setLabels(std::string(kHelpTitle), std::string(kHelpSubtitle));
    return;
  }
  if (!currentSelection_) {
    setLabels(std::string(kAllItemsTitle), "");
    return;
  }
  // The labels keep their text until the load below finishes.
  labelUpdateTask_ =
      platform::coSpawn(mainQueue_.executor(), runLabelUpdate(liveness_, *currentSelection_, generation));
}

// Static, with its arguments held by value, so that it can outlive the controller: it reaches the
// controller only through alive(), asked again after each suspension. The format is read before
// the hop to the worker, which gets copies of selection and format and a reference to the
// database.
asio::awaitable<void> SidebarController::runLabelUpdate(Liveness liveness, TimelineSelection selection,
                                                        std::uint64_t generation) {
  SidebarController* self = alive(liveness);
  if (self == nullptr) co_return;
  const SummaryLabelFormat format =
      self->collaborators_.labelFormat ? self->collaborators_.labelFormat() : SummaryLabelFormat::current();
  auto making =
      platform::awaitOn(self->workerExecutor_, makeHeaderLabels(self->database_, selection, format));
  const HeaderLabels labels = co_await std::move(making);
  self = alive(liveness);
  if (self == nullptr || co_await platform::isCancelled()) co_return;
  // Asking for the cancel state is itself a co_await, so the pointer fetched before it can't be
  // relied on.
  self = alive(liveness);
  if (self == nullptr || generation != self->labelGeneration_) co_return;
  // The generation moves only in updateLabels(). This check also drops labels for a selection that
  // has changed without such a call so far.
  if (self->currentSelection_ != selection) co_return;
  // Must stay below the generation check: before it, the handle may belong to a newer load, which
  // could then no longer be cancelled.
  self->labelUpdateTask_.reset();
  std::string subtitle = labels.subtitle;
  // Read after the load, so the suffix follows the search state at the time of display. A daypart
  // with subtitle "T" becomes "T • Filtered", and an empty one becomes plain "Filtered" with no
  // leading bullet. A whole day swaps its subtitle, and other selections keep theirs.
  if (self->currentScopeResolution_.searchContext) {
    if (selection.as<TimelineSelection::Daypart>() != nullptr) {
      subtitle = subtitle.empty() ? std::string(kFiltered) : subtitle + std::string(kFilteredSuffix);
    } else if (selection.as<TimelineSelection::Day>() != nullptr) {
      subtitle = std::string(kFilteredDaySubtitle);
    }
  }
  self->setLabels(labels.title, std::move(subtitle));
}

// Uses no controller state, which lets it run on the worker. The selection is a by-value
// parameter, so the pointers that as<>() yields stay valid across the co_await below.
asio::awaitable<SidebarController::HeaderLabels> SidebarController::makeHeaderLabels(
    SourcesDatabase& database, TimelineSelection selection, SummaryLabelFormat format) {
  if (const auto* item = selection.as<TimelineSelection::Item>()) {
    auto reading = SummaryLabelBuilder::itemHeaderDisplay(database, item->itemId);
    const std::optional<ItemHeaderDisplay> display = co_await std::move(reading);
    if (!display) co_return HeaderLabels{std::string(kItemFallbackTitle), std::string(kItemGoneSubtitle)};
    co_return HeaderLabels{display->title, display->subtitle};
  }
  if (const auto* items = selection.as<TimelineSelection::Items>()) {
    const std::size_t count = items->ids.size();
    // A count of 1 gives "1 item selected"; 0 and 3 give "0 items selected" and "3 items
    // selected".
    co_return HeaderLabels{std::to_string(count) + " item" + (count == 1 ? "" : "s") + " selected", ""};
  }
  // The start of day and the printed date use the same time zone. With two different zones,
  // midnight in one could print as the neighbouring date in the other.
  const auto dayTitle = [&format](TimelineSelection::Date date) {
    const auto start = SummaryLabelBuilder::startOfDay(date, format.timeZoneId);
    return string(format.dateFormat, start, format.localeId, format.timeZoneId);
  };
  if (const auto* day = selection.as<TimelineSelection::Day>())
    co_return HeaderLabels{dayTitle(day->day), std::string(kDaySubtitle)};
  if (const auto* daypart = selection.as<TimelineSelection::Daypart>()) {
    co_return HeaderLabels{dayTitle(daypart->day),
                           SummaryLabelBuilder::timeRangeText(daypart->startHour, daypart->endHour, format)};
  }
  // Last case: whatever matched none of the branches above is handled as a tag, and a selection
  // that isn't one yields just "#".
  const auto* tag = selection.as<TimelineSelection::Tag>();
  co_return HeaderLabels{"#" + (tag ? tag->name : std::string()), std::string(kTagSubtitle)};
}

// ---- Toolbar chats -----------------------------------------------------------------------------------

asio::awaitable<void> SidebarController::startFreshChatFromToolbar(bool preservingContext) {
  // A local copy, because the controller may be gone after any co_await here, and reading the
  // member would then be invalid. Each wait is followed by a check before a member is touched.
  const Liveness liveness = liveness_;
  UIModeController& modes = *collaborators_.uiModeController;
  if (modes.isHelpDocsMode()) modes.exitHelpDocs(UIModeTrigger::userAction);
  // The flag decides twice: which scope is applied here, and whether startNewChat() below is told
  // to keep the context. The scope is awaited first, so the new chat starts after it has been
  // applied.
  if (preservingContext) {
    auto applying = applyResolvedConversationScopeToChatView();
    co_await std::move(applying);
  } else {
    // The whole library, whatever scope is resolved.
    auto applying = chatHost_->applyConversationScopeImmediately(ConversationScope::all(), activeSourceList(),
                                                                 std::nullopt);
    co_await std::move(applying);
  }
  if (alive(liveness) == nullptr) co_return;
  auto starting = chatHost_->startNewChat(preservingContext);
  co_await std::move(starting);
  if (alive(liveness) == nullptr) co_return;
  showProgrammaticTab(Tab::chat);
}

asio::awaitable<void> SidebarController::startHelpDocsChatFromToolbar() {
  const Liveness liveness = liveness_;
  // A refused mode change ends the action before anything is tracked, so only help chats that
  // really entered the mode are counted.
  if (!collaborators_.uiModeController->enterHelpDocs(std::string(helpDocsNamespace),
                                                      UIModeTrigger::userAction))
    co_return;
  analytics_.trackKnowledgebaseHelpStarted(kHelpChatTrigger);
  auto applying = chatHost_->applyConversationScopeImmediately(ConversationScope::help(),
                                                               documentationNamespaces(), std::nullopt);
  co_await std::move(applying);
  if (alive(liveness) == nullptr) co_return;
  auto starting = chatHost_->startNewChat(false);
  co_await std::move(starting);
  if (alive(liveness) == nullptr) co_return;
  showProgrammaticTab(Tab::chat);
}

// ---- Chat retrieval and the timeline -----------------------------------------------------------------

void SidebarController::postChatCitationsUsed(std::int64_t sessionId) {
  // The posted ids are those cited by the model's last answer, which can differ from the context
  // items put into the retrieval state.
  center_.post(quorvelChatCitationsUsed,
               nlohmann::json{{"itemIds", chatModel_->lastAnswerCitedItemIds()}, {"sessionId", sessionId}});
}

// The caller can't count on the mode having changed on return, since the coroutine first waits for
// the session snapshot.
void SidebarController::syncChatRetrievalModeToTimeline() {
  platform::coSpawn(mainQueue_.executor(), runChatRetrievalSync(liveness_));
}

asio::awaitable<void> SidebarController::runChatRetrievalSync(Liveness liveness) {
  SidebarController* self = alive(liveness);
  if (self == nullptr) co_return;
  // Holding the model by shared_ptr keeps it alive during the wait even if the controller is
  // destroyed meanwhile.
  const std::shared_ptr<ChatModelInterface> model = self->chatModel_;
  auto reading = model->currentSessionRestoreSnapshot();
  const SessionRestoreSnapshot snapshot = co_await std::move(reading);
  self = alive(liveness);
  if (self == nullptr) co_return;
  UIModeController& modes = *self->collaborators_.uiModeController;
  if (snapshot.contextType == ChatSessionContextType::all) {
    modes.exitChatRetrieval(UIModeTrigger::chatSync);
    co_return;
  }
  if (snapshot.contextType == ChatSessionContextType::help) {
    modes.enterHelpDocs(std::string(helpDocsNamespace), UIModeTrigger::chatSync);
    co_return;
  }
  // Id 0 must not match: latestChatSessionId_ starts at 0, so a snapshot without a session would
  // otherwise count as the same one.
  const bool sameSession = snapshot.sessionId != 0 && snapshot.sessionId == self->latestChatSessionId_;
  ChatRetrievalState state;
  // The snapshot's ids win. If session 7 comes back without ids and the last update was for
  // session 7 with {3, 9}, those are used; if it was for session 8, the list stays empty and
  // retrieval mode is left below.
  state.itemIds = !snapshot.itemIds.empty() ? snapshot.itemIds
                  : sameSession             ? self->latestChatContextItems_
                                            : std::vector<std::int64_t>{};
  if (state.itemIds.empty()) {
    modes.exitChatRetrieval(UIModeTrigger::chatSync);
    co_return;
  }
  state.citationNumbers = !snapshot.citationNumbers.empty() ? snapshot.citationNumbers
                          : sameSession                     ? self->latestChatCitationNumbers_
                                                            : std::map<std::int64_t, std::int64_t>{};
  if (sameSession) state.semanticCitations = self->latestChatSemanticCitations_;
  state.similarityScoresByItemId = snapshot.similarityScoresByItemId;
  state.sessionId = snapshot.sessionId;
  state.conversationScope = model->activeConversationScope();
  modes.enterChatRetrieval(std::move(state), UIModeTrigger::chatSync);
  // Entering the mode runs code outside this class that could release the controller, so it is
  // looked up afresh instead of reusing self.
  if (SidebarController* still = alive(liveness)) still->postChatCitationsUsed(snapshot.sessionId);
}

void SidebarController::chatModelDidUpdateContextItems(
    ChatModelInterface&, const std::vector<std::int64_t>& itemIds,
    const std::vector<std::int64_t>& /*newlyAdded*/,
    const std::vector<ChatSemanticCitation>& semanticCitations,
    const std::map<std::int64_t, std::int64_t>& citationNumbers, std::int64_t sessionId) {
  // Stored before the checks below, even while another tab shows, because runChatRetrievalSync
  // falls back on these values when a snapshot lacks them.
  latestChatContextItems_ = itemIds;
  latestChatSemanticCitations_ = semanticCitations;
  latestChatCitationNumbers_ = citationNumbers;
  latestChatSessionId_ = sessionId;
  // An empty list leaves the timeline mode as it is here, whereas runChatRetrievalSync leaves
  // retrieval mode when it finds no items.
  if (presentation_.currentTab != Tab::chat || chatHost_->historySessionRestoreInProgress() ||
      isHelpDocsMode() || itemIds.empty())
    return;
  ChatRetrievalState state;
  state.itemIds = itemIds;
  state.semanticCitations = semanticCitations;
  state.citationNumbers = citationNumbers;
  // Scores and scope aren't among the arguments, so they are read from the model as it stands now.
  state.similarityScoresByItemId = chatModel_->contextSimilarityScoresByItemId();
  state.sessionId = sessionId;
  state.conversationScope = chatModel_->activeConversationScope();
  const Liveness liveness = liveness_;
  collaborators_.uiModeController->enterChatRetrieval(std::move(state), UIModeTrigger::chatSync);
  if (alive(liveness) != nullptr) postChatCitationsUsed(sessionId);
}

void SidebarController::chatModelDidRestoreContext(ChatModelInterface&, const RestoredContextState& state) {
  if (presentation_.currentTab != Tab::chat || chatHost_->historySessionRestoreInProgress()) return;
  UIModeController& modes = *collaborators_.uiModeController;
  if (state.type == ChatSessionContextType::all) {
    modes.exitChatRetrieval(UIModeTrigger::chatSync);
  } else if (state.type == ChatSessionContextType::help) {
    modes.enterHelpDocs(std::string(helpDocsNamespace), UIModeTrigger::chatSync);
  } else if (const ChatRetrievalState* shown = modes.mode().as<ChatRetrievalState>()) {
    // The timeline may have entered chat retrieval with the restored items before the model put
    // the session's scope back: from now on the chat is about that scope, not the selection.
    ChatRetrievalState restored = *shown;
    restored.conversationScope = chatModel_->activeConversationScope();
    // An unchanged scope causes no second mode change. The state goes in as a copy, since shown
    // points into the mode that this call replaces.
    if (restored != *shown) modes.enterChatRetrieval(std::move(restored), UIModeTrigger::chatSync);
  }
}

asio::awaitable<void> SidebarController::restoreExplicitHistoryTimelineContext(
    SessionRestoreSnapshot snapshot) {
  if (presentation_.currentTab != Tab::chat) co_return;
  const Liveness liveness = liveness_;
  // Waited for before any mode change, so that scope applies still pending from earlier are dealt
  // with before the restored session takes over the timeline.
  auto cancelling = chatHost_->cancelPendingScopeAppliesForHistoryRestore();
  co_await std::move(cancelling);
  if (alive(liveness) == nullptr) co_return;
  UIModeController& modes = *collaborators_.uiModeController;
  if (snapshot.contextType == ChatSessionContextType::help) {
    modes.enterHelpDocs(std::string(helpDocsNamespace), UIModeTrigger::chatSync);
    co_return;
  }
  // Items outrank the context type, help excepted: a snapshot of type all with item 4 still enters
  // retrieval mode.
  if (!snapshot.itemIds.empty()) {
    if (modes.isHelpDocsMode()) modes.exitHelpDocs(UIModeTrigger::chatSync);
    // Must be computed before latestChatSessionId_ is overwritten below; afterwards the comparison
    // would hold for every non-zero id.
    const bool sameSession = snapshot.sessionId != 0 && snapshot.sessionId == latestChatSessionId_;
    latestChatContextItems_ = snapshot.itemIds;
    latestChatCitationNumbers_ = snapshot.citationNumbers;
    latestChatSessionId_ = snapshot.sessionId;
    ChatRetrievalState state;
    state.itemIds = snapshot.itemIds;
    if (sameSession) state.semanticCitations = latestChatSemanticCitations_;
    state.citationNumbers = snapshot.citationNumbers;
    state.similarityScoresByItemId = snapshot.similarityScoresByItemId;
    state.sessionId = snapshot.sessionId;
    state.conversationScope = chatModel_->activeConversationScope();
    modes.enterChatRetrieval(std::move(state), UIModeTrigger::chatSync);
    if (alive(liveness) != nullptr) postChatCitationsUsed(snapshot.sessionId);
    co_return;
  }
  // Reached only without items. Type all leaves retrieval mode; any other type keeps the
  // timeline's current mode.
  if (snapshot.contextType == ChatSessionContextType::all) modes.exitChatRetrieval(UIModeTrigger::chatSync);
}

}  // namespace quorvel
