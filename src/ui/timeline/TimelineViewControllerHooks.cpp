// How the timeline follows its mode, the shared selection and the notices with which the sidebar
// and the chat point into it, and what its four mode buttons do.
#include <nlohmann/json.hpp>

#include "core/time/DateStringCache.h"
#include "database/items/ItemStore.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/TimelineViewController.h"

namespace quorvel {

namespace {

// Gives null both for a payload of another type and for JSON that is not an object, so the readers
// below need only one test. The result points at the notice's own data and must not be kept past
// the handler.
const nlohmann::json* userInfoOf(const platform::Notification& notice) {
  const nlohmann::json* info = notice.payloadAs<nlohmann::json>();
  return info != nullptr && info->is_object() ? info : nullptr;
}

// A key that is present with a JSON null still gives a non-null pointer; only a missing key or a
// missing object gives nullptr. Callers therefore check the type of the value themselves.
const nlohmann::json* field(const platform::Notification& notice, const char* key) {
  const nlohmann::json* info = userInfoOf(notice);
  if (info == nullptr) return nullptr;
  const auto found = info->find(key);
  return found == info->end() ? nullptr : &*found;
}

// Leaves the type check to decodeItemId, so a value it cannot decode looks the same to the caller
// as an absent key.
std::optional<std::int64_t> integerField(const platform::Notification& notice, const char* key) {
  const nlohmann::json* value = field(notice, key);
  return value == nullptr ? std::nullopt : ItemStore::decodeItemId(*value);
}

// A JSON Boolean, or a number (non-zero is true); nothing for anything else.
std::optional<bool> booleanField(const platform::Notification& notice, const char* key) {
  const nlohmann::json* value = field(notice, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  return std::nullopt;
}

// The ids that read as integers; an absent key or one of another type gives none.
std::vector<std::int64_t> itemIdsField(const platform::Notification& notice) {
  std::vector<std::int64_t> ids;
  const nlohmann::json* value = field(notice, "itemIds");
  if (value == nullptr || !value->is_array()) return ids;
  for (const nlohmann::json& entry : *value) {
    // Non-numbers are dropped before decodeItemId sees them, so a string entry never becomes an id
    // whatever the decoder accepts. One bad entry does not spoil the list: from [3, "4", 5] only
    // the string is left out, and the order of the rest is kept.
    if (!entry.is_number()) continue;
    if (const std::optional<std::int64_t> id = ItemStore::decodeItemId(entry)) ids.push_back(*id);
  }
  return ids;
}

// The chat mode's state keeps ordered maps while the coordinator is handed hash maps, so each
// context update copies the entries.
std::unordered_map<std::int64_t, std::int64_t> unorderedOf(const std::map<std::int64_t, std::int64_t>& map) {
  return {map.begin(), map.end()};
}

std::unordered_map<std::int64_t, double> unorderedOf(const std::map<std::int64_t, double>& map) {
  return {map.begin(), map.end()};
}

}  // namespace

// ---- The mode ----

void TimelineViewController::uiModeController(UIModeController& controller, const UIMode& mode,
                                              const std::optional<UIMode>& previousMode, UIModeTrigger) {
  if (!coordinator_) return;
  // The mode another observer may have changed in between.
  const UIMode current = controller.mode();
  // The tail shared by the help branches, the way out of summary view and the fall-through. The
  // chat branches do without it and set their overlays through updateChatOverlays instead.
  auto commonTail = [this] {
    updateHelpModeOverlays();
    updateStatusHeaderLabel();
    updateSourceLauncherEmptyStateVisibility();
  };
  // The branches are tried in order and each returns, so the order decides which one a change
  // takes. Help is judged by the mode the controller holds now, while most later tests look at the
  // mode this call reports; the two differ when an observer changed the mode in between.
  const bool wasHelp = previousMode && previousMode->isHelpDocs();
  if (wasHelp && !current.isHelpDocs()) {
    coordinator_->exitHelpDocsMode();
    refreshActiveSources();
    commonTail();
    return;
  }
  if (!wasHelp && current.isHelpDocs()) {
    if (const UIMode::HelpDocs* help = mode.as<UIMode::HelpDocs>())
      coordinator_->enterHelpDocsMode(help->namespaceName);
    refreshActiveSources();
    commonTail();
    return;
  }
  // The full rows come back only when neither the reported mode nor the present one is chat
  // retrieval. If an observer has already gone back into chat, its rows must not be replaced here.
  if (previousMode && previousMode->isChatRetrieval() && !mode.isChatRetrieval() &&
      !current.isChatRetrieval()) {
    coordinator_->restoreFromChatRetrievalMode();
    updateChatOverlays({}, true);
    updateStatusHeaderLabel();
    updateSourceLauncherEmptyStateVisibility();
    return;
  }
  // Runs on entering chat retrieval and again for a later change of its state, so the whole
  // context is handed over each time and not just a difference.
  if (const ChatRetrievalState* chat = mode.as<ChatRetrievalState>()) {
    coordinator_->updateChatRetrievalContext(chat->itemIds, chat->semanticCitations,
                                             unorderedOf(chat->citationNumbers), chat->sessionId,
                                             unorderedOf(chat->similarityScoresByItemId));
    updateChatOverlays(chat->itemIds, true);
    updateStatusHeaderLabel();
    updateSourceLauncherEmptyStateVisibility();
    return;
  }
  if (previousMode && previousMode->isSummaryView() && !mode.isSummaryView()) {
    // When the controller is already in summary view again, its rows stay and only the tail runs.
    // Otherwise the selection is applied after the exit, read from the model: selectionModel()
    // does not apply it itself when it ends summary view.
    if (!current.isSummaryView()) {
      coordinator_->exitSummaryViewMode();
      coordinator_->applySelection(collaborators_.selectionModel->selection());
    }
    commonTail();
    return;
  }
  if (const SummaryViewState* summary = mode.as<SummaryViewState>()) {
    const TimelineTableCoordinating::SummaryViewContext context{summary->dayKey, summary->startHour,
                                                                summary->endHour};
    // The coordinator can refuse the context. The controller is then taken out of the mode as
    // well, so that mode and rows agree; that nested run already refreshes the overlays and the
    // header.
    if (coordinator_->enterSummaryViewMode(context)) {
      updateHelpModeOverlays();
      updateStatusHeaderLabel();
      updateSourceLauncherEmptyStateVisibility();
    } else {
      // Re-enters this handler for summary view to normal, which runs to its end first.
      controller.exitSummaryView(UIModeTrigger::programmatic);
      updateSourceLauncherEmptyStateVisibility();
    }
    return;
  }
  // Reached when no branch above took the change, for example when help stays on or normal follows
  // normal.
  commonTail();
}

// ---- The selection ----

std::optional<SummaryViewState> TimelineViewController::summaryViewState(
    const std::optional<TimelineSelection>& selection) const {
  // Only a day or a daypart has a summary. A daypart from 6 to 12 gives the day's key with hours 6
  // and 12; a whole day gives the key with both hours empty; other selections give nothing.
  if (!selection) return std::nullopt;
  const DateStringCache& dates =
      collaborators_.dates != nullptr ? *collaborators_.dates : DateStringCache::shared();
  if (const TimelineSelection::Day* day = selection->as<TimelineSelection::Day>())
    return SummaryViewState{dates.dayKey(day->day), std::nullopt, std::nullopt};
  if (const TimelineSelection::Daypart* part = selection->as<TimelineSelection::Daypart>())
    return SummaryViewState{dates.dayKey(part->day), part->startHour, part->endHour};
  return std::nullopt;
}

// Does nothing when the selection is neither a day nor a daypart, so callers need not check first.
void TimelineViewController::enterSummaryViewForCurrentSelection(UIModeTrigger trigger) {
  if (std::optional<SummaryViewState> state = summaryViewState(collaborators_.selectionModel->selection()))
    collaborators_.uiModeController->enterSummaryView(std::move(*state), trigger);
}

void TimelineViewController::selectionModel(SelectionModel&,
                                            const std::optional<TimelineSelection>& selection,
                                            SelectionModelTrigger) {
  // Comes before the mode check because the button follows the selection in help and chat as well,
  // where the selection is not applied to the rows.
  updateClearSelectionButtonVisibility(selection);
  if (!coordinator_ || isHelpDocsMode() || isChatRetrievalMode()) return;
  if (std::optional<SummaryViewState> state = summaryViewState(selection)) {
    // The mode is entered before the selection is applied, so applySelection finds the controller
    // already asked for summary view.
    collaborators_.uiModeController->enterSummaryView(std::move(*state), UIModeTrigger::userAction);
    coordinator_->applySelection(selection);
    return;
  }
  if (isSummaryViewMode()) {
    // The mode handler puts the full rows back and applies the selection then.
    collaborators_.uiModeController->exitSummaryView(UIModeTrigger::programmatic);
    return;
  }
  coordinator_->applySelection(selection);
}

// ---- The notices ----

void TimelineViewController::handleChatCitationsUsed(const platform::Notification& notice) {
  if (!coordinator_) return;
  // Comparing the optional with true treats an absent or unreadable key as false, while a non-zero
  // number counts as true.
  if (booleanField(notice, "clearChatRetrievalPresentation") == true) {
    coordinator_->clearChatRetrievalPresentationForFreshChat();
    updateChatOverlays({}, false);
    updateStatusHeaderLabel();
    return;
  }
  const ChatRetrievalState* chat = collaborators_.uiModeController->mode().as<ChatRetrievalState>();
  if (chat == nullptr) return;
  const std::optional<std::int64_t> sessionId = integerField(notice, "sessionId");
  // A notice is dropped only when both sides name a session and the names differ: 5 against 7 is
  // ignored, while a 0 on either side, or no session in the notice, lets the citations through.
  if (sessionId && *sessionId != 0 && chat->sessionId != 0 && *sessionId != chat->sessionId) return;
  coordinator_->updateChatCitationHighlights(itemIdsField(notice));
}

void TimelineViewController::handleChatSelectItemInTimeline(const platform::Notification& notice) {
  if (!coordinator_) return;
  const std::optional<std::int64_t> itemId = integerField(notice, "itemId");
  if (!itemId) return;
  // A notice without the key opens Quick Look; only an explicit false or 0 closes a panel that is
  // showing.
  const bool openQuickLook = booleanField(notice, "openQuickLook").value_or(true);
  QuickLookPresenting* quickLook = collaborators_.quickLook;
  if (!openQuickLook && quickLook != nullptr && quickLook->isShowing()) quickLook->close();
  coordinator_->selectItemCentered(*itemId);
  if (surface_ != nullptr) surface_->focusTable();
  if (openQuickLook && quickLook != nullptr) quickLook->show(*itemId);
}

void TimelineViewController::handleSummarySelectItemInTimeline(const platform::Notification& notice) {
  if (!coordinator_) return;
  const std::optional<std::int64_t> itemId = integerField(notice, "itemId");
  if (!itemId) return;
  const std::optional<TimelineSelection>& selection = collaborators_.selectionModel->selection();
  // Settled before the mode change below, so it reflects the selection as the notice found it.
  const bool openQuickLook = selection && (selection->as<TimelineSelection::Day>() != nullptr ||
                                           selection->as<TimelineSelection::Daypart>() != nullptr);
  // Summary view is entered first so that the item is then selected among the rows that mode
  // shows. Without a day or daypart selected the mode stays as it is, and the item is still
  // selected but not opened in Quick Look.
  if (!isSummaryViewMode()) enterSummaryViewForCurrentSelection(UIModeTrigger::userAction);
  coordinator_->selectItemCentered(*itemId);
  if (surface_ != nullptr) surface_->focusTable();
  if (openQuickLook && collaborators_.quickLook != nullptr) collaborators_.quickLook->show(*itemId);
}

void TimelineViewController::handleSummaryCitationHighlightsUpdated(const platform::Notification& notice) {
  // A missing or unreadable list is not ignored: it reaches the coordinator as an empty one.
  if (coordinator_) coordinator_->updateSummaryCitationHighlights(itemIdsField(notice));
}

// ---- The buttons ----

void TimelineViewController::exitChatViewTapped() {
  // The buttons only ask the controller for the change. The rows and overlays follow when the
  // change comes back through uiModeController().
  collaborators_.uiModeController->exitChatRetrieval(UIModeTrigger::userAction);
}

void TimelineViewController::exitSummaryViewTapped() {
  collaborators_.uiModeController->exitSummaryView(UIModeTrigger::userAction);
}

void TimelineViewController::exitHelpModeTapped() {
  collaborators_.uiModeController->exitHelpDocs(UIModeTrigger::userAction);
}

void TimelineViewController::clearSelectionTapped() {
  // The effect on the table comes through selectionModel(), which either leaves summary view or
  // applies the empty selection.
  collaborators_.selectionModel->clear(SelectionModelTrigger::programmatic);
}

}  // namespace quorvel
