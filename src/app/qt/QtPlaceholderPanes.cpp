/*
 * Fills the main window's pane interfaces with plain widgets that carry at most a centred label.
 * Item commands do nothing and the coroutines finish without waiting, while the widget's own
 * enabled state doubles as the interaction flag. The sidebar also remembers its current tab.
 * Walkthrough steps are answered through one shared helper, to which each pane passes its own
 * range of steps and the edge to point at.
 */
#include "app/qt/QtPlaceholderPanes.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// The anchor of the widget's whole bounds when the step is one of the pane's, else nothing.
std::optional<WalkthroughAnchor> wholeWidgetAnchor(const QtWidgetAnchorView& view,
                                                   QuorvelWalkthroughStep step, QuorvelWalkthroughStep first,
                                                   QuorvelWalkthroughStep last, WalkthroughAnchorEdge edge) {
  // Both ends of the range count, and the comparison relies on the order of the enum. The sidebar
  // passes sidebarSummary to sidebarChat, so those two steps and those declared between them
  // match; moving a step in the enum can change which pane answers for it.
  if (step < first || step > last || view.widget() == nullptr) return std::nullopt;
  // The anchor keeps a pointer to the view, so it may be used only while the pane that holds the
  // view exists.
  return WalkthroughAnchor{&view, view.bounds(), edge};
}

// The widget owns both the layout and the label, so neither needs deleting. Call it once per
// widget, since a QWidget takes only one layout. Disabling the label just greys its text.
void addCentredLabel(QWidget* widget, const QString& text) {
  auto* layout = new QVBoxLayout(widget);
  auto* label = new QLabel(text, widget);
  label->setAlignment(Qt::AlignCenter);
  label->setEnabled(false);
  layout->addWidget(label);
}

}  // namespace

// ---- Timeline ----------------------------------------------------------------------------------------

QtTimelinePlaceholder::QtTimelinePlaceholder(QWidget* parent, QuickLookPresenting& quickLook)
    : QWidget(parent), quickLook_(quickLook) {
  setObjectName("quorvel.main.timeline");
  // Takes the keyboard, as the timeline's table does, so keys reach the window's panes.
  setFocusPolicy(Qt::StrongFocus);
  addCentredLabel(this, "Timeline");
}

// Also false while a parent widget is disabled, even if setInteractionEnabled(true) was called
// here, because Qt passes the disabled state down to children.
bool QtTimelinePlaceholder::isInteractionEnabled() const { return isEnabled(); }

void QtTimelinePlaceholder::setInteractionEnabled(bool enabled) { setEnabled(enabled); }

// The co_return makes this a coroutine: awaiting it completes straight away, with nothing asked
// and nothing deleted.
asio::awaitable<void> QtTimelinePlaceholder::confirmDelete(std::vector<std::int64_t>) { co_return; }

asio::awaitable<void> QtTimelinePlaceholder::moveBrowserClipsToOtherSet(std::vector<std::int64_t>) {
  co_return;
}

void QtTimelinePlaceholder::exportMarkdownFromContextMenu(const std::vector<std::int64_t>&) {}

void QtTimelinePlaceholder::toggleQuickLookFromItemMenu() {}

void QtTimelinePlaceholder::toggleStarForSelected() {}

void QtTimelinePlaceholder::regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>&) {}

void QtTimelinePlaceholder::generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>&) {}

void QtTimelinePlaceholder::reextractHTMLForSelectedItemFromDeveloperMenu() {}

// ---- Sidebar -----------------------------------------------------------------------------------------

QtSidebarPlaceholder::QtSidebarPlaceholder(QWidget* parent) : QWidget(parent) {
  setObjectName("quorvel.main.sidebar");
  addCentredLabel(this, "Summary \u00b7 Original \u00b7 Chat");
}

// Only the tab is recorded; the two flags are ignored and the label stays as it is.
void QtSidebarPlaceholder::applyTabSelection(SidebarTab tab, bool, bool) { currentTab_ = tab; }

void QtSidebarPlaceholder::setInteractionEnabled(bool enabled) { setEnabled(enabled); }

// The tab changes when the result is awaited, not at the call, because the coroutine's body
// doesn't run before that.
asio::awaitable<void> QtSidebarPlaceholder::startFreshChatFromToolbar(bool) {
  currentTab_ = SidebarTab::chat;
  co_return;
}

// Answers false for every id, as no session is loaded.
asio::awaitable<bool> QtSidebarPlaceholder::loadHistorySessionFromDeepLink(std::int64_t) { co_return false; }

// The tab doesn't matter: all of them follow the widget's enabled state.
bool QtSidebarPlaceholder::isTabEnabled(SidebarTab) const { return isEnabled(); }

// Stays false to match triggerManualRegenerationFromMenu, which has nothing to run.
bool QtSidebarPlaceholder::isRegenerateSummaryEnabled() const { return false; }

void QtSidebarPlaceholder::triggerManualRegenerationFromMenu() {}

double QtSidebarPlaceholder::viewWidth() const { return width(); }

std::optional<WalkthroughAnchor> QtSidebarPlaceholder::walkthroughAnchor(QuorvelWalkthroughStep step) const {
  return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::sidebarSummary,
                           QuorvelWalkthroughStep::sidebarChat, WalkthroughAnchorEdge::bottom);
}

// ---- Status strip ------------------------------------------------------------------------------------

QtStatusStrip::QtStatusStrip(QWidget* parent) : QWidget(parent) {
  setObjectName("quorvel.main.status");
  // Fixes the height only, so the layout can still stretch the strip across the window.
  setFixedHeight(kHeight);
}

std::optional<WalkthroughAnchor> QtStatusStrip::walkthroughAnchor(QuorvelWalkthroughStep step) const {
  // Anchored at the top edge, unlike the sidebar and toolbar, which use the bottom.
  return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::statusOpenRouter,
                           QuorvelWalkthroughStep::statusCost, WalkthroughAnchorEdge::top);
}

// ---- Toolbar -----------------------------------------------------------------------------------------

std::optional<WalkthroughAnchor> PlaceholderToolbarController::walkthroughAnchor(
    QuorvelWalkthroughStep step) const {
  // Covers the steps from chatWithKnowledgeBase to chatWithAll, and gives nothing while
  // anchorView_ has no widget.
  return wholeWidgetAnchor(anchorView_, step, QuorvelWalkthroughStep::chatWithKnowledgeBase,
                           QuorvelWalkthroughStep::chatWithAll, WalkthroughAnchorEdge::bottom);
}

}  // namespace quorvel
