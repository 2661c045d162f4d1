/*
 * Turns a request into one AutomationWindowFacts value, in steps that share facts_. requestReport
 * reads the widgets at once, showTabForGrab and grabShownTab then alternate over kReportGrabs by
 * way of zero-delay timers, and finish restores the tab and writes the report. running_ spans that
 * whole chain, so facts_ belongs to one report at a time. The main window and its tab bar are
 * looked up afresh in each step, because either may appear or go between two turns of the loop;
 * without them the chain still runs to its end.
 */
#include "app/qt/QtAutomationWindowReporter.h"

#include "app/qt/QtFrameRect.h"
#include "app/qt/QtSignalNotifier.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/status/TimelineStatusBarView.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

#include <array>
#include <csignal>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// tab is matched against the text the tab bar shows, so a tab relabelled there has to be
// relabelled here too; otherwise its grab is still taken, but with tabShown false.
struct ReportGrab {
  const char* tab;
  const char* file;
};
constexpr std::array<ReportGrab, 2> kReportGrabs = {{
    {"Summary", QtAutomationWindowReporter::kSummaryGrabFile},
    {"Chat", QtAutomationWindowReporter::kChatGrabFile},
}};

// The status bar's labels, in the bar's order.
constexpr std::array<const char*, 5> kReportStatusLabels = {
    "ui.status.gate", "ui.status.totals", "ui.status.processing", "ui.status.cost", "ui.status.selection"};

std::string reportText(const QString& text) { return text.toStdString(); }

const char* openRouterStateName(OpenRouterIndicatorState::Case state) {
  switch (state) {
    case OpenRouterIndicatorState::Case::issue:
      return "issue";
    case OpenRouterIndicatorState::Case::idle:
      return "idle";
    case OpenRouterIndicatorState::Case::active:
      return "active";
    case OpenRouterIndicatorState::Case::waiting:
      return "waiting";
  }
  // Reached only by a value outside the listed ones. The switch has no default, so a compiler that
  // checks enum switches can point out a state added later.
  return "idle";
}

// An exact, case-sensitive match, the first one winning; callers take -1 as "choose nothing".
int tabIndexNamed(const QTabBar& tabs, const char* name) {
  for (int index = 0; index < tabs.count(); ++index)
    if (tabs.tabText(index) == QLatin1String(name)) return index;
  return -1;
}

// The empty state's tiles against each other and against the launcher that shows them.
void readSourceTiles(const QWidget& window, AutomationWindowFacts& facts) {
  const auto* empty = window.findChild<QWidget*>(QStringLiteral("quorvel.timeline.sourceLauncherEmptyState"));
  // isVisible() is also false when a parent is hidden, so tiles that are not on show are never
  // measured and the launcher's facts keep their defaults.
  if (empty == nullptr || !empty->isVisible()) return;
  const auto* launcher = empty->findChild<SourceLauncherView*>();
  if (launcher == nullptr) return;
  facts.sourceLauncherShown = true;
  const QRect bounds = empty->rect();
  std::vector<QRect> tiles;
  for (const SourceLauncherTileButton* tile : launcher->tileButtons()) {
    // Tile positions are relative to their own parents; mapped into the empty state's coordinates
    // they can be compared with bounds and with each other.
    const QRect shown(tile->mapTo(empty, QPoint(0, 0)), tile->size());
    // One tile reaching outside is enough: in bounds 400 wide (0 to 399), a tile at x 320 that is
    // 100 wide ends at 419 and counts as cut.
    facts.sourceLauncherTilesCut = facts.sourceLauncherTilesCut || !bounds.contains(shown);
    // Comparing with the earlier tiles only tests each pair once. Tiles that merely touch do not
    // overlap: 0 to 99 and 100 to 199 share no pixel.
    for (const QRect& other : tiles)
      facts.sourceLauncherTilesOverlap = facts.sourceLauncherTilesOverlap || other.intersects(shown);
    tiles.push_back(shown);
  }
}

}  // namespace

std::vector<AutomationWindowFacts::OpenWindow> QtAutomationWindowReporter::readOpenWindows() {
  std::vector<AutomationWindowFacts::OpenWindow> windows;
  for (const QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    const Qt::WindowType type = window->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
    // The frame includes the title bar and borders, so a window whose contents fit but whose title
    // bar is off the screen is not reported as inside.
    const QRect frame = window->frameGeometry();
    // The screen under the frame's centre is the one it is judged by; when the centre lies on no
    // screen, the window's own screen stands in.
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr) screen = window->screen();
    // The available area leaves out panels and docks where the platform reports them. Without a
    // screen the empty rectangle contains nothing, so the window counts as not inside.
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    windows.push_back({reportText(window->windowTitle()), reportText(window->objectName()),
                       frameRectOf(frame), frameRectOf(area), area.contains(frame)});
  }
  return windows;
}

// findWindow may be empty: each use tests it first and then goes on as if there were no window.
QtAutomationWindowReporter::QtAutomationWindowReporter(std::filesystem::path folder, FindWindow findWindow)
    : folder_(std::move(folder)), findWindow_(std::move(findWindow)) {
  // Taken on the loop as the quit signals are; a second reporter would take SIGUSR1 again, which
  // is a fatal error.
  signalNotifier_ = new QtSignalNotifier(
      {SIGUSR1}, [this] { requestReport(); }, this);
}

QtAutomationWindowReporter::~QtAutomationWindowReporter() = default;

AutomationWindowFacts QtAutomationWindowReporter::readWindow(const QWidget* window) {
  AutomationWindowFacts facts;
  if (window == nullptr) {
    // With no window every expected name is listed as missing, so the report still says what was
    // looked for.
    facts.objectNamesMissing = AutomationWindowReport::objectNames();
    return facts;
  }
  facts.mainWindowFound = true;
  facts.mainWindowObjectName = reportText(window->objectName());
  for (const std::string& name : AutomationWindowReport::objectNames()) {
    // Searched as QObject through the whole tree, so named objects that are not widgets count too,
    // and hidden ones count as found.
    const bool found = window->findChild<QObject*>(QString::fromStdString(name)) != nullptr;
    (found ? facts.objectNamesFound : facts.objectNamesMissing).push_back(name);
  }

  facts.windowWidth = window->width();
  facts.windowHeight = window->height();
  if (const auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("quorvel.main.toolbar"))) {
    // An item the toolbar has no room for is hidden there and offered behind its overflow button.
    for (QAction* action : toolbar->actions()) {
      const QWidget* item = toolbar->widgetForAction(action);
      // An action the program itself has hidden is left out entirely; only a visible action whose
      // widget is hidden is reported, as an item that did not fit.
      if (item == nullptr || item->objectName().isEmpty() || !action->isVisible()) continue;
      facts.toolbarItems.push_back({reportText(item->objectName()), item->isVisible()});
    }
    // The name Qt itself gives the toolbar's overflow button; there is no public accessor for it.
    if (const auto* overflow = toolbar->findChild<QWidget*>(QStringLiteral("qt_toolbar_ext_button")))
      facts.toolbarOverflowShown = overflow->isVisible();
    if (const auto* field =
            toolbar->findChild<QWidget*>(QLatin1String(TimelineSearchFieldWidget::kObjectName)))
      facts.searchFieldVisible = field->isVisible();
  }

  if (const auto* table = window->findChild<QAbstractItemView*>(QStringLiteral("quorvel.timeline.table"));
      table != nullptr && table->model() != nullptr) {
    const QAbstractItemModel& model = *table->model();
    // Read from the model and not from the painted cells, so rows scrolled out of view are
    // included.
    for (int row = 0; row < model.rowCount(); ++row) {
      const QModelIndex index = model.index(row, 0);
      facts.timelineRows.push_back(
          {reportText(model.data(index, TimelineTableModel::kRowIdentityRole).toString()),
           reportText(model.data(index, Qt::DisplayRole).toString())});
    }
  }

  if (const auto* status = window->findChild<QWidget*>(QStringLiteral("quorvel.main.status"))) {
    for (const char* name : kReportStatusLabels) {
      // isHidden() asks about the label itself, not its parents, so the texts are read even while
      // the window is not on show. Skipped labels leave no gap: with the gate label hidden, the
      // totals text is the first entry.
      const auto* label = status->findChild<QLabel*>(QLatin1String(name));
      if (label != nullptr && !label->isHidden() && !label->text().isEmpty())
        facts.statusTexts.push_back(reportText(label->text()));
    }
    if (const auto* indicator =
            status->findChild<OpenRouterStatusIndicatorButton*>(QStringLiteral("ui.status.openrouter"))) {
      facts.openRouterState = openRouterStateName(indicator->healthState().state);
      facts.openRouterMessage = indicator->healthState().message;
    }
    if (const auto* retry = status->findChild<QWidget*>(QStringLiteral("ui.status.retry")))
      facts.retryShown = !retry->isHidden();
  }

  if (const auto* tabs = window->findChild<QTabBar*>(QStringLiteral("quorvel.sidebar.tabs"))) {
    if (tabs->currentIndex() >= 0) facts.sidebarTab = reportText(tabs->tabText(tabs->currentIndex()));
    for (int index = 0; index < tabs->count(); ++index)
      if (tabs->isTabEnabled(index)) facts.enabledSidebarTabs.push_back(reportText(tabs->tabText(index)));
  }

  if (const auto* header =
          window->findChild<ElidedLabel*>(QStringLiteral("quorvel.timeline.statusHeaderLabel"))) {
    facts.statusHeaderText = reportText(header->text());
    facts.statusHeaderShownText = reportText(header->shownText());
  }
  readSourceTiles(*window, facts);
  return facts;
}

QTabBar* QtAutomationWindowReporter::sidebarTabs() const {
  QWidget* window = findWindow_ ? findWindow_() : nullptr;
  return window != nullptr ? window->findChild<QTabBar*>(QStringLiteral("quorvel.sidebar.tabs")) : nullptr;
}

void QtAutomationWindowReporter::requestReport() {
  if (running_) {
    // A flag and not a count: three requests during one run lead to one further report.
    requestedAgain_ = true;
    return;
  }
  running_ = true;
  // Read before any tab is chosen, so the facts show the user's tab and not the report's. The
  // assignment also drops the previous report's grabs.
  facts_ = readWindow(findWindow_ ? findWindow_() : nullptr);
  facts_.windows = readOpenWindows();
  const QTabBar* tabs = sidebarTabs();
  tabBefore_ = tabs != nullptr ? tabs->currentIndex() : -1;
  // Without this reset, the tab left over from an earlier report would be taken for this one's own
  // choice.
  tabShownByReport_ = -1;
  showTabForGrab(0);
}

// Each tab is chosen, then grabbed on a later turn of the loop, once the layout requests and
// repaints the choice posted have been handled.
void QtAutomationWindowReporter::showTabForGrab(std::size_t grab) {
  // With two grabs the chain calls this with 0, 1 and 2, and 2 ends it.
  if (grab >= kReportGrabs.size()) {
    finish();
    return;
  }
  int tabIndex = -1;
  if (QTabBar* tabs = sidebarTabs()) {
    // Has to come before the choice below, which would overwrite a tab the user picked since the
    // last grab. If the report showed tab 0 and the bar is now on 3, tabBefore_ becomes 3.
    keepTabChosenMeanwhile(*tabs);
    tabIndex = tabIndexNamed(*tabs, kReportGrabs[grab].tab);
    // A click on a disabled tab chooses nothing; the grab then shows the tab the sidebar keeps.
    if (tabIndex >= 0 && tabs->isTabEnabled(tabIndex)) tabs->setCurrentIndex(tabIndex);
    // Read back instead of taken from tabIndex, since a missing or disabled tab leaves the bar
    // where it was.
    tabShownByReport_ = tabs->currentIndex();
  }
  // With this as the timer's context, a reporter destroyed in between is not called back.
  QTimer::singleShot(0, this, [this, grab, tabIndex] { grabShownTab(grab, tabIndex); });
}

void QtAutomationWindowReporter::grabShownTab(std::size_t grab, int tabIndex) {
  AutomationWindowFacts::Grab shot{kReportGrabs[grab].tab, kReportGrabs[grab].file};
  const QTabBar* tabs = sidebarTabs();
  // Checked again here because the tab may have changed during the turn of the loop.
  shot.tabShown = tabs != nullptr && tabIndex >= 0 && tabs->currentIndex() == tabIndex;
  if (QWidget* window = findWindow_ ? findWindow_() : nullptr) {
    // A folder that cannot be made is not an error of its own: the save then fails and written is
    // false.
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    const QString path = QString::fromStdString((folder_ / kReportGrabs[grab].file).string());
    shot.written = window->grab().save(path, "PNG");
  }
  // Added even when there was no window, so the report has an entry for each planned grab.
  facts_.grabs.push_back(std::move(shot));
  showTabForGrab(grab + 1);
}

void QtAutomationWindowReporter::keepTabChosenMeanwhile(const QTabBar& tabs) {
  if (tabShownByReport_ >= 0 && tabs.currentIndex() != tabShownByReport_) tabBefore_ = tabs.currentIndex();
}

void QtAutomationWindowReporter::finish() {
  if (QTabBar* tabs = sidebarTabs()) {
    // The window is left as it was found, on the tab it showed, through the sidebar's own path for
    // a chosen tab, even when that tab is one no click can choose now (Summary while nothing is
    // selected, as the program starts): leaving it on Chat would have the sidebar remember Chat
    // for the next start. A tab chosen while the grabs ran (a link opened on its Original tab, say)
    // is the window's own choice and stays.
    keepTabChosenMeanwhile(*tabs);
    if (tabBefore_ >= 0 && tabs->currentIndex() != tabBefore_) tabs->setCurrentIndex(tabBefore_);
    if (tabs->currentIndex() >= 0) facts_.sidebarTabAfter = reportText(tabs->tabText(tabs->currentIndex()));
  }
  // Nothing may escape here: an exception would pass into Qt's event loop and leave running_ set,
  // and later requests would then only be noted.
  try {
    AutomationWindowReport::write(folder_, facts_);
  } catch (...) {
    LogError("The window report was not written: " + describeException(std::current_exception()),
             LogCategory::error);
  }
  // Cleared before the callback and the repeat, since requestReport would otherwise just set the
  // flag again.
  running_ = false;
  if (finished_) finished_();
  // The flag is cleared before the new report starts, so one repeated request does not repeat
  // forever.
  if (std::exchange(requestedAgain_, false)) requestReport();
}

}  // namespace quorvel
