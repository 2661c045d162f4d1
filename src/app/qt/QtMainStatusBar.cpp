/*
 * Builds the status bar's view under the given parent and tells the walkthrough where on it a card
 * should point. The constructor ties an anchor to each of six widgets of the view;
 * walkthroughAnchor() later asks the view which widget a step means and hands out the anchor tied
 * to that widget. The view is held through a QPointer, so invalidate() and walkthroughAnchor()
 * check it first and do nothing once Qt has deleted it. mainStatusBarCollaborators() prepares what
 * the view's controller works with: borrowed pointers to shared objects, and callbacks that reach
 * the shared services when called.
 */
#include "app/qt/QtMainStatusBar.h"

#include <utility>

#include "ai/ProcessingQueueManager.h"
#include "ai/online/OpenRouterCostTracker.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "analytics/AnalyticsService.h"
#include "app/composition/AppEnvironment.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/SourcesDatabase.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// The entry at index i fills anchorViews_[i], and lookup goes by widget, so the order is free. The
// count is not: it has to stay equal to the size of anchorViews_ in the header, as the
// constructor's loop runs over this table and would write past a shorter array.
constexpr std::array<StatusBarAnchorView, 6> kStatusAnchorViews = {
    StatusBarAnchorView::openRouterIndicator, StatusBarAnchorView::webAccessIndicator,
    StatusBarAnchorView::retryButton,         StatusBarAnchorView::processingLabel,
    StatusBarAnchorView::gateLabel,           StatusBarAnchorView::costLabel};

}  // namespace

QtMainStatusBar::QtMainStatusBar(TimelineStatusController::Collaborators collaborators, QWidget* parent)
    : view_(new TimelineStatusBarView(std::move(collaborators), parent)) {
  for (std::size_t i = 0; i < kStatusAnchorViews.size(); ++i)
    anchorViews_[i].setWidget(view_->anchorWidget(kStatusAnchorViews[i]));
}

void QtMainStatusBar::invalidate() {
  if (view_) view_->controller().invalidate();
}

std::optional<WalkthroughAnchor> QtMainStatusBar::walkthroughAnchor(QuorvelWalkthroughStep step) const {
  if (!view_) return std::nullopt;
  // The view takes the step as its raw number and names the widget for it, or null for a step that
  // is not shown here.
  QWidget* widget = view_->walkthroughWidget(static_cast<int>(step));
  // Has to come before the loop: an anchor whose own widget is null would otherwise compare equal
  // to a null result and be handed out.
  if (widget == nullptr) return std::nullopt;
  for (const QtWidgetAnchorView& anchor : anchorViews_) {
    // The result points into anchorViews_, so it is valid only as long as this adapter; the bounds
    // are those of this moment and do not follow a later resize.
    if (anchor.widget() == widget)
      return WalkthroughAnchor{&anchor, anchor.bounds(), WalkthroughAnchorEdge::top};
  }
  // Reached when the view names a widget that is not among the six in kStatusAnchorViews.
  return std::nullopt;
}

// The pointers set here are borrowed, so the environment, alerts, pasteboard and web source must
// outlive the bar. The callbacks capture nothing and look up their shared service at each call.
TimelineStatusController::Collaborators mainStatusBarCollaborators(AppEnvironment& environment,
                                                                   AlertPresenter& alerts,
                                                                   Pasteboard& pasteboard,
                                                                   WebAccessStatusSource& webServer) {
  TimelineStatusController::Collaborators c;
  c.mainQueue = &platform::MainQueue::shared();
  c.notificationCenter = &platform::NotificationCenter::shared();
  c.defaults = &platform::UserDefaults::standard();
  c.backgroundExecutor = platform::GlobalQueue::shared().executor();
  c.database = &SourcesDatabase::shared();
  c.pipeline = &ProcessingQueueManager::shared();
  c.sourcesCoordinator = &environment.sourcesCoordinator();
  c.selectionModel = &environment.selectionModel();
  c.searchController = &environment.searchController();
  c.alerts = &alerts;
  c.pasteboard = &pasteboard;
  c.webServer = &webServer;
  // An asio awaitable can only be moved, so the named one is moved into co_await. The lambda has
  // no captures, so the running coroutine does not depend on the closure staying alive.
  c.healthSnapshot = []() -> asio::awaitable<OpenRouterHealthMonitor::Snapshot> {
    auto taking = OpenRouterHealthMonitor::shared().snapshot();
    co_return co_await std::move(taking);
  };
  c.costFigures = [] {
    const OpenRouterCostTracker& tracker = OpenRouterCostTracker::shared();
    return TimelineStatusController::CostFigures{tracker.currentMonthCost(), tracker.currentLastAddedCost()};
  };
  // On the main queue: the key as the run's read found it, nothing while that read runs.
  c.loadStoredKey = []() -> std::optional<std::string> {
    // Nothing comes back in two cases: the read is still running (read is empty), or it has
    // finished without a key (read->key is empty). whenStoredKeyRead tells the two apart by
    // calling back after the read.
    const std::optional<OpenRouterAPIKeyStore::ReadKey> read =
        OpenRouterAPIKeyStore::loadIfRead(OpenRouterAPIKeyStore::keychain());
    return read ? read->key : std::nullopt;
  };
  c.storedKeyRefused = [] {
    const std::optional<OpenRouterAPIKeyStore::ReadKey> read =
        OpenRouterAPIKeyStore::loadIfRead(OpenRouterAPIKeyStore::keychain());
    // False also while the read is still running, so it does not by itself mean that the key was
    // granted.
    return read && read->refused;
  };
  // The key passed to the inner callback is dropped; done() only signals, and the caller then asks
  // loadStoredKey or storedKeyRefused again.
  c.whenStoredKeyRead = [](std::function<void()> done) {
    OpenRouterAPIKeyStore::loadWhenRead(
        OpenRouterAPIKeyStore::keychain(),
        [done = std::move(done)](const OpenRouterAPIKeyStore::ReadKey&) { done(); });
  };
  c.openLink = [](std::string_view linkID, std::string_view trigger) {
    std::optional<ExternalLink> link;
    if (linkID == TimelineStatusController::kFeedbackLinkID) link = ExternalLinks::feedbackForm();
    if (linkID == TimelineStatusController::kOpenRouterKeysLinkID) link = ExternalLinks::openRouterKeys();
    if (linkID == TimelineStatusController::kOpenRouterDashboardLinkID)
      link = ExternalLinks::openRouterDashboard();
    // An ID that matches none of the three links ends here without opening anything, as does a
    // link without a URL on the next line.
    if (!link) return;
    if (const std::optional<Url> url = link->url()) ExternalLinkOpener::shared().open(*url, linkID, trigger);
  };
  // Evaluated once, while the collaborators are put together, unlike the callbacks around it; the
  // bar keeps this answer for its lifetime.
  c.offersFeedback = ExternalLinks::feedbackForm().leadsSomewhere();
  c.trackWalkthroughHelpStarted = [](std::string_view trigger) {
    AnalyticsService::shared().trackWalkthroughHelpStarted(trigger);
  };
  return c;
}

}  // namespace quorvel
