/*
 * Holds one mode value and sends its changes through transition(), which swaps the value and then
 * tells the observers; the enter and exit methods decide beforehand whether a change is allowed.
 * Documentation shuts out the other modes until it is left, and chat retrieval displaces a summary
 * view but not the reverse. Entering and leaving documentation also saves and restores the
 * selection and switches the search namespaces. Legacy notices reach the same methods through
 * queued main-queue jobs.
 */
#include "ui/UIModeController.h"

#include <utility>

#include "core/net/ProductWebsite.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "platform/MainQueue.h"
#include "search/SearchNamespaceScoping.h"

namespace quorvel {

std::string_view toString(UIModeTrigger trigger) {
  switch (trigger) {
    case UIModeTrigger::programmatic:
      return "programmatic";
    case UIModeTrigger::chatSync:
      return "chatSync";
    case UIModeTrigger::legacyNotification:
      return "legacyNotification";
    case UIModeTrigger::userAction:
      return "userAction";
  }
  return "programmatic";
}

UIModeController::UIModeController(SelectionModel& selectionModel,
                                   SearchNamespaceScoping& searchNamespaceScoper,
                                   HelpDocsReadinessProviding* helpDocsReadiness, Options options)
    : selectionModel_(selectionModel),
      searchNamespaceScoper_(searchNamespaceScoper),
      helpDocsReadiness_(helpDocsReadiness != nullptr ? helpDocsReadiness
                                                      : &HelpDocsReadinessController::shared()),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      liveness_(std::make_shared<UIModeController*>(this)) {
  // Called from the body, when all members exist: the handlers copy the main-queue pointer and
  // take a weak reference to liveness_.
  registerLegacyNotifications();
}

UIModeController::UIModeController(SelectionModel& selectionModel,
                                   SearchNamespaceScoping& searchNamespaceScoper,
                                   HelpDocsReadinessProviding* helpDocsReadiness)
    : UIModeController(selectionModel, searchNamespaceScoper, helpDocsReadiness, Options{}) {}

UIModeController::~UIModeController() {
  // A notice job already queued on the main queue finds the controller gone.
  *liveness_ = nullptr;
  for (platform::NotificationCenter::Observation& token : notificationTokens_) token.reset();
}

void UIModeController::registerLegacyNotifications() {
  struct Legacy {
    std::string_view name;
    void (*perform)(UIModeController&);
  };
  // Captureless lambdas convert to plain function pointers, so the table can be constexpr. The
  // result of enterHelpDocs is dropped: a notice that comes while the documentation is not ready
  // changes nothing.
  static constexpr Legacy kLegacy[] = {
      {quorvelEnterHelpMode,
       [](UIModeController& self) {
         (void)self.enterHelpDocs(std::string(helpDocsNamespace), Trigger::legacyNotification);
       }},
      {quorvelExitHelpMode, [](UIModeController& self) { self.exitHelpDocs(Trigger::legacyNotification); }},
      {quorvelExitChatView,
       [](UIModeController& self) { self.exitChatRetrieval(Trigger::legacyNotification); }},
      {quorvelExitSummaryView,
       [](UIModeController& self) { self.exitSummaryView(Trigger::legacyNotification); }},
  };
  for (const Legacy& legacy : kLegacy) {
    // The transition runs in a main-queue job of its own, never inside the poster's call, and only
    // while the controller still exists.
    auto handler = [weak = std::weak_ptr(liveness_), mainQueue = mainQueue_,
                    perform = legacy.perform](const platform::Notification&) {
      mainQueue->post([weak, perform] {
        const Liveness alive = weak.lock();
        if (alive && *alive != nullptr) perform(**alive);
      });
    };
    notificationTokens_.push_back(
        center_->addObserver(std::string(legacy.name), mainQueue_->executor(), std::move(handler)));
  }
}

void UIModeController::addObserver(const std::shared_ptr<UIModeControllerObserver>& observer) {
  observers_.add(observer);
}

bool UIModeController::enterHelpDocs(std::string namespaceName, Trigger trigger) {
  if (!helpDocsReadiness_->helpDocsReadiness().isReady()) return false;
  // Returning here protects the selection saved by the first entry, which a second save would
  // replace with the one current inside the documentation. The namespace passed now is ignored and
  // the first one stays.
  if (mode_.isHelpDocs()) return true;

  // Saved before chat retrieval or summary view are left, so it is the selection of before both.
  cachedSelectionBeforeHelpDocs_ = selectionModel_.selection();
  // Leaving the old mode first makes observers see two changes: chat retrieval to normal with the
  // programmatic trigger, then normal to help docs with the caller's.
  if (mode_.isChatRetrieval()) exitChatRetrieval(Trigger::programmatic);
  if (mode_.isSummaryView()) exitSummaryView(Trigger::programmatic);
  transition(Mode::helpDocs(std::move(namespaceName)), trigger);
  // Cleared only after the transition, so code that reacts to the selection change already finds
  // help docs in mode().
  selectionModel_.clear(SelectionModel::Trigger::programmatic);
  syncSearchNamespaces();
  return true;
}

void UIModeController::exitHelpDocs(Trigger trigger) {
  if (!mode_.isHelpDocs()) return;
  transition(Mode::normal(), trigger);
  // Must follow the transition, because the sync picks the namespaces by the current mode. It
  // comes before the selection is restored, so the source namespaces are back in force by then.
  syncSearchNamespaces();
  // Taken out before it is handed on, so a nested entry into help docs saves its own value.
  std::optional<TimelineSelection> restored = std::exchange(cachedSelectionBeforeHelpDocs_, std::nullopt);
  selectionModel_.setSelection(std::move(restored), SelectionModel::Trigger::programmatic);
}

// Entering again with another state goes straight from one chat state to the next, without passing
// through normal.
void UIModeController::enterChatRetrieval(ChatRetrievalState state, Trigger trigger) {
  if (mode_.isHelpDocs()) return;
  if (mode_.isSummaryView()) exitSummaryView(Trigger::programmatic);
  transition(Mode::chatRetrieval(std::move(state)), trigger);
}

// The mode check lets a late exit arrive harmlessly: leaving chat retrieval while help docs are
// shown does not end help docs.
void UIModeController::exitChatRetrieval(Trigger trigger) {
  if (mode_.isChatRetrieval()) transition(Mode::normal(), trigger);
}

void UIModeController::enterSummaryView(SummaryViewState state, Trigger trigger) {
  // Chat retrieval is never left for a summary view.
  if (mode_.isHelpDocs() || mode_.isChatRetrieval()) return;
  transition(Mode::summaryView(std::move(state)), trigger);
}

void UIModeController::exitSummaryView(Trigger trigger) {
  if (mode_.isSummaryView()) transition(Mode::normal(), trigger);
}

// During help docs the new list is only remembered, as the sync keeps sending the documentation's
// namespace; exitHelpDocs() then applies the latest list.
void UIModeController::updateActiveSourceNamespaces(std::vector<std::string> namespaces) {
  latestSourceNamespaces_ = std::move(namespaces);
  syncSearchNamespaces();
}

// Hydration makes no difference here: the list is taken over as given, even when empty.
void UIModeController::sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                                   bool /*isHydrated*/) {
  updateActiveSourceNamespaces(namespaces);
}

void UIModeController::sourcesCoordinatorDidUpdateActiveSourceList(
    const std::vector<std::string>& namespaces) {
  updateActiveSourceNamespaces(namespaces);
}

void UIModeController::transition(Mode mode, Trigger trigger) {
  // Equality covers the whole state, not just the kind of mode: the same chat answer with one more
  // item id counts as a change, while an identical state notifies nobody.
  if (mode == mode_) return;
  std::optional<Mode> previousMode = std::exchange(mode_, mode);
  // The pass hands its own copies on: a nested transition from inside a callback changes mode_,
  // while the observers still waiting in this pass receive this pass's arguments.
  notifyObservers(mode, previousMode, trigger);
}

void UIModeController::notifyObservers(const Mode& mode, const std::optional<Mode>& previousMode,
                                       Trigger trigger) {
  for (const std::shared_ptr<UIModeControllerObserver>& observer : observers_.snapshot()) {
    observer->uiModeController(*this, mode, previousMode, trigger);
  }
}

void UIModeController::syncSearchNamespaces() {
  if (const auto* helpDocs = mode_.as<Mode::HelpDocs>()) {
    searchNamespaceScoper_.setActiveNamespaces({helpDocs->namespaceName});
  } else {
    // Until the first update from the sources this list is empty, and it is passed on that way.
    searchNamespaceScoper_.setActiveNamespaces(latestSourceNamespaces_);
  }
}

}  // namespace quorvel
