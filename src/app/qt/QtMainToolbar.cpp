/*
 * Puts the timeline's toolbar view on the window's QToolBar and tells the walkthrough which
 * control a card should point at. The constructor looks up the control for each toolbar step and
 * ties an anchor to it, plus one to Qt's overflow button; walkthroughAnchor() then picks between
 * the two by what is visible at that moment. The window calls for setup() separately, after
 * construction. mainToolbarCollaborators() gathers the shared services and the callbacks into the
 * sidebar and the timeline that the toolbar's controller uses.
 */
#include "app/qt/QtMainToolbar.h"

#include <QToolBar>
#include <QToolButton>

#include "app/composition/AppEnvironment.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/window/ScopeResolverController.h"
#include "database/sources/SetManager.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {

QtMainToolbar::QtMainToolbar(QToolBar& toolbar, TimelineToolbarController::Collaborators collaborators)
    : view_(new TimelineToolbarView(toolbar, std::move(collaborators))) {
  // Steps count from 1 and slots from 0, so step 1 fills slot 0 and step 9 fills slot 8. A step
  // without a toolbar control leaves its slot without a widget.
  for (int step = 1; step <= static_cast<int>(anchorViews_.size()); ++step) {
    if (const auto control = TimelineToolbarController::walkthroughControl(step))
      anchorViews_[static_cast<std::size_t>(step - 1)].setWidget(view_->controlWidget(*control));
  }
  // The toolbar's own button for the items that do not fit (Qt names it so).
  overflowAnchorView_.setWidget(toolbar.findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")));
}

void QtMainToolbar::setup() {
  // The view goes with the toolbar, so a call after that finds the QPointer null and does nothing.
  if (view_) view_->controller().setup();
}

std::optional<WalkthroughAnchor> QtMainToolbar::walkthroughAnchor(QuorvelWalkthroughStep step) const {
  const int raw = static_cast<int>(step);
  // Has to precede the subscript below: it turns away steps that belong to other panes, whose raw
  // - 1 could lie outside the nine slots. Step 3, for example, reads slot 2.
  if (!TimelineToolbarController::walkthroughControl(raw)) return std::nullopt;
  const QtWidgetAnchorView& anchor = anchorViews_[static_cast<std::size_t>(raw - 1)];
  // The step belongs to the toolbar, but no widget is tied to its anchor, so there is nothing to
  // point at.
  if (anchor.widget() == nullptr) return std::nullopt;
  // A control behind the overflow button is hidden while the toolbar shows: the card points there.
  if (!anchor.isShownInWindow() && view_ && view_->toolbar().isVisible() &&
      overflowAnchorView_.isShownInWindow())
    return WalkthroughAnchor{&overflowAnchorView_, overflowAnchorView_.bounds(),
                             WalkthroughAnchorEdge::bottom};
  // Also the result when the whole toolbar is hidden or the overflow button is not shown: the
  // control's own anchor is returned even though it is not visible.
  return WalkthroughAnchor{&anchor, anchor.bounds(), WalkthroughAnchorEdge::bottom};
}

// The sidebar is captured by reference in two callbacks, so the pane must outlive the toolbar's
// controller. The environment's objects are borrowed in the same way.
TimelineToolbarController::Collaborators mainToolbarCollaborators(AppEnvironment& environment,
                                                                  SidebarPane& sidebar,
                                                                  std::function<void(bool)> setUseAiTitles) {
  TimelineToolbarController::Collaborators c;
  c.mainQueue = &platform::MainQueue::shared();
  c.clock = &platform::Clock::system();
  c.notificationCenter = &platform::NotificationCenter::shared();
  c.defaults = &platform::UserDefaults::standard();
  c.searchController = &environment.searchController();
  c.setManager = &SetManager::shared();
  c.selectionModel = &environment.selectionModel();
  c.uiModeController = &environment.uiModeController();
  c.helpDocsReadiness = &environment.helpDocsReadiness();
  // The address of the resolver's own object and not a copy, so the toolbar reads the resolution
  // as it stands at the time.
  c.scopeResolution = &environment.scopeResolver().resolution();
  c.startFreshChatFromToolbar = [&sidebar](bool preservingContext) {
    return sidebar.startFreshChatFromToolbar(preservingContext);
  };
  c.startHelpDocsChatFromToolbar = [&sidebar] { return sidebar.startHelpDocsChatFromToolbar(); };
  c.setUseAiTitles = std::move(setUseAiTitles);
  c.openSearchGuide = [](std::string_view linkID, std::string_view trigger) {
    const ExternalLink link = ExternalLinks::searchGuide();
    // A link without a URL opens nothing. The link ID and the trigger are passed through unchanged
    // to the opener.
    if (const std::optional<Url> url = link.url()) ExternalLinkOpener::shared().open(*url, linkID, trigger);
  };
  return c;
}

}  // namespace quorvel
