// The window report's Qt side under the offscreen platform, over a small window with the main
// window's object names: SIGUSR1 asks for it, the sidebar's tabs are chosen as clicks choose them
// and the one before comes back, toolbar items without room are reported behind the overflow button,
// the grabs are PNGs of the window, and the report comes last.
#include "app/qt/QtAutomationWindowReporter.h"

#include "platform/WholeFile.h"
#include "support/TempDir.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/status/TimelineStatusBarView.h"
#include "ui/qt/timeline/TimelineSourceLauncherEmptyStateView.h"
#include "ui/qt/timeline/TimelineTableModel.h"
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"

#include "QtLoopTestSupport.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::runLoopUntil;
using testing_support::TempDir;

// The parts of the main window the report reads, by the main window's object names.
class SmallMainWindow {
 public:
  // Builds the whole tree under `window`, which owns every widget in it; the raw pointers kept as
  // members are valid only as long as that window lives.
  SmallMainWindow() {
    // Qt needs its application object before the first widget is constructed.
    testing_support::qtApplication();
    window = std::make_unique<QWidget>();
    window->setObjectName("quorvel.main.window");
    window->resize(640, 400);
    auto* layout = new QVBoxLayout(window.get());

    auto* table = new QTableView(window.get());
    table->setObjectName("quorvel.timeline.table");
    // The table is the model's parent because setModel() does not take ownership.
    model = new QStandardItemModel(0, 1, table);
    // Four rows of three kinds, told apart by the prefix of their identity. The report counts all
    // four as rows but lists titles for the two `I:` rows only.
    addRow("D:2026-12-30", "Today");
    addRow("P:2026-12-30:morning", "Morning");
    addRow("I:one", "Field notes kept in the folder");
    addRow("I:two", "Garden log");
    table->setModel(model);
    layout->addWidget(table);

    tabs = new QTabBar(window.get());
    tabs->setObjectName("quorvel.sidebar.tabs");
    for (const char* name : {"Summary", "Original", "Chat"}) tabs->addTab(QString::fromLatin1(name));
    // Chosen before the connection below. Adding the first tab and this call both emit
    // currentChanged, and neither may appear in `chosenTabs`.
    tabs->setCurrentIndex(1);
    // Records each change of the current tab, whether it comes from the reporter or from a test.
    // The lambda captures `this`, so the object has to stay where it was constructed.
    QObject::connect(tabs, &QTabBar::currentChanged,
                     [this](int index) { chosenTabs.push_back(tabs->tabText(index).toStdString()); });
    layout->addWidget(tabs);

    auto* status = new QWidget(window.get());
    status->setObjectName("quorvel.main.status");
    auto* statusLayout = new QHBoxLayout(status);
    indicator = new OpenRouterStatusIndicatorButton(status);
    statusLayout->addWidget(indicator);
    auto* gate = new QLabel("Paused", status);
    gate->setObjectName("ui.status.gate");
    // An explicit hide() keeps a child hidden when its window is shown later. The label's text
    // must then stay out of the reported status text.
    gate->hide();
    auto* totals = new QLabel("Total items: 2", status);
    totals->setObjectName("ui.status.totals");
    retry = new QPushButton("Retry", status);
    retry->setObjectName("ui.status.retry");
    retry->hide();
    for (QWidget* widget : std::vector<QWidget*>{gate, totals, retry}) statusLayout->addWidget(widget);
    layout->addWidget(status);
    window->show();
  }

  // The title is the cell's text and the identity goes under the role the real table model uses,
  // which lets the report tell items from headings.
  void addRow(const char* identity, const char* title) {
    auto* item = new QStandardItem(QString::fromLatin1(title));
    item->setData(QString::fromLatin1(identity), TimelineTableModel::kRowIdentityRole);
    model->appendRow(item);
  }

  std::unique_ptr<QWidget> window;
  QStandardItemModel* model = nullptr;
  QTabBar* tabs = nullptr;
  OpenRouterStatusIndicatorButton* indicator = nullptr;
  QPushButton* retry = nullptr;
  std::vector<std::string> chosenTabs;
};

// Parsing throws on malformed JSON, so a half-written report fails the test instead of reading as
// empty.
nlohmann::json readReport(const std::filesystem::path& folder) {
  return nlohmann::json::parse(platform::readWholeFile(folder / AutomationWindowReport::kReportFileName));
}

// One report of the window asked for directly, run to its end and read back.
nlohmann::json reportOnce(SmallMainWindow& main, const std::filesystem::path& folder) {
  QtAutomationWindowReporter reporter(folder, [&] { return main.window.get(); });
  int finished = 0;
  reporter.setReportFinished([&] { ++finished; });
  reporter.requestReport();
  // An EXPECT because this function returns a value; the ASSERT macros work only in functions
  // returning void.
  EXPECT_TRUE(runLoopUntil([&] { return finished == 1; }));
  return readReport(folder);
}

// What the system test checks of a small screen: the status header's whole text against what it
// draws, the empty state's tiles against each other and against it, and every window against its
// screen's available area (here no keeper moves them in).
TEST(QtAutomationWindowReporter, TheHeadersCutTheTilesAndEveryWindowAgainstTheScreenAreReported) {
  SmallMainWindow main;
  // Placed by hand and not added to the layout, so its width stays at the 60 pixels set below.
  // That is far too narrow for the text, which must therefore be drawn cut, with an ellipsis at
  // its end.
  auto* header = new ElidedLabel(QString(), Qt::ElideRight, main.window.get());
  header->setObjectName("quorvel.timeline.statusHeaderLabel");
  header->setText("12 of 12 Sources \u00B7 Chat View \u00B7 3 items");
  header->setGeometry(0, 0, 60, 20);
  header->show();
  auto* empty = new TimelineSourceLauncherEmptyStateView(main.window.get());
  // The height is the one the view itself asks for at 260 pixels, so its tiles have the room they
  // need and none should be reported as cut.
  empty->setGeometry(0, 40, 260, empty->heightForWidth(260));
  empty->show();
  // Layouts normally run from a posted event. Activating this one places the tiles now, before the
  // report measures them.
  empty->layout()->activate();

  QWidget outside;
  outside.setWindowTitle("Outside");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The window starts 50 pixels before the last column of the area and is 200 wide, so 149 pixels
  // of it lie beyond the right edge.
  outside.setGeometry(area.right() - 50, area.top() + 10, 200, 100);
  outside.show();

  TempDir folder;
  const nlohmann::json report = reportOnce(main, folder.path());
  EXPECT_EQ(report["statusHeader"]["text"], "12 of 12 Sources \u00B7 Chat View \u00B7 3 items");
  EXPECT_TRUE(report["statusHeader"]["cut"].get<bool>());
  EXPECT_TRUE(report["statusHeader"]["shownText"].get<std::string>().ends_with("\u2026"));
  EXPECT_EQ(report["sourceLauncher"],
            (nlohmann::json{{"shown", true}, {"tilesOverlap", false}, {"tilesCut", false}}));
  std::vector<std::pair<std::string, bool>> windows;
  for (const nlohmann::json& window : report["windows"])
    windows.emplace_back(window["title"].get<std::string>(), window["withinAvailableArea"].get<bool>());
  // Searched for by its pair because the list holds the other windows as well, and their order
  // does not matter here.
  EXPECT_NE(std::find(windows.begin(), windows.end(), std::pair<std::string, bool>{"Outside", false}),
            windows.end());
  EXPECT_FALSE(report["allWindowsWithinAvailableArea"].get<bool>());

  // With the outside window and the empty state hidden, a second report into the same folder must
  // drop both findings, which shows they come from the present state of the window.
  outside.hide();
  empty->hide();
  const nlohmann::json later = reportOnce(main, folder.path());
  EXPECT_TRUE(later["allWindowsWithinAvailableArea"].get<bool>());
  EXPECT_FALSE(later["sourceLauncher"]["shown"].get<bool>());
}

TEST(QtAutomationWindowReporter, SigusrOneGrabsTheSummaryAndChatTabsAndReportsWhatTheWindowShows) {
  SmallMainWindow main;
  TempDir temp;
  const std::filesystem::path folder = temp / "report";
  QtAutomationWindowReporter reporter(folder, [&] { return main.window.get(); });
  int finished = 0;
  reporter.setReportFinished([&] { ++finished; });
  // Raised from inside the loop, after the reporter's constructor has put its handler in place.
  // The default action of SIGUSR1 would end the process.
  QTimer::singleShot(0, [] { ::raise(SIGUSR1); });
  ASSERT_TRUE(runLoopUntil([&] { return finished == 1; }));

  // Summary, then Chat, then back to the tab shown before, each as a click chooses it.
  EXPECT_EQ(main.chosenTabs, (std::vector<std::string>{"Summary", "Chat", "Original"}));
  EXPECT_EQ(main.tabs->currentIndex(), 1);

  const nlohmann::json report = readReport(folder);
  EXPECT_EQ(report["mainWindowFound"], true);
  EXPECT_EQ(report["mainWindowObjectName"], "quorvel.main.window");
  EXPECT_EQ(report["timeline"]["rowCount"], 4);
  EXPECT_EQ(report["timeline"]["itemTitles"],
            nlohmann::json::array({"Field notes kept in the folder", "Garden log"}));
  // The hidden gate label is not shown text.
  EXPECT_EQ(report["statusBar"]["text"], "Total items: 2");
  EXPECT_EQ(report["statusBar"]["showsError"], false);
  EXPECT_EQ(report["sidebar"]["currentTab"], "Original");
  EXPECT_EQ(report["sidebar"]["tabAfterGrabs"], "Original");
  // The Retry button is hidden in this window and still counts as found: this list is about
  // widgets that exist, not widgets that are visible. The indicator's name is set by its own
  // class, not by the test.
  const std::vector<std::string> found = report["objectNamesFound"];
  for (const char* name : {"quorvel.timeline.table", "quorvel.sidebar.tabs", "quorvel.main.status",
                           "ui.status.openrouter", "ui.status.totals", "ui.status.retry"})
    EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
  const std::vector<std::string> missing = report["objectNamesMissing"];
  // The small window has no widget of this name, so it must turn up among the missing ones.
  EXPECT_NE(std::find(missing.begin(), missing.end(), "quorvel.summary.pane"), missing.end());

  // Stops the test on any other count, because two images are compared by index below.
  ASSERT_EQ(report["grabs"].size(), 2u);
  std::vector<QImage> images;
  for (const nlohmann::json& grab : report["grabs"]) {
    EXPECT_EQ(grab["tabShown"], true) << grab.dump();
    EXPECT_EQ(grab["written"], true) << grab.dump();
    images.emplace_back(QString::fromStdString((folder / grab["file"].get<std::string>()).string()), "PNG");
    // The window's size is in logical pixels and the image's in device pixels. At a ratio of 1 the
    // grab is 640 by 400, at a ratio of 2 it would be 1280 by 800.
    EXPECT_EQ(images.back().size(), main.window->size() * main.window->devicePixelRatio()) << grab.dump();
  }
  // Each grab shows its own tab chosen.
  EXPECT_NE(images[0], images[1]);
}

// A link that opens an item on its Original tab can land between two grabs: the tab it chose is the
// window's, not one the report put back to what it found.
TEST(QtAutomationWindowReporter, ATabChosenWhileTheGrabsRunIsTheOneLeftShown) {
  SmallMainWindow main;
  main.tabs->setCurrentIndex(0);
  // Going from Original to Summary was itself recorded, so the list is emptied before the report
  // starts.
  main.chosenTabs.clear();
  TempDir temp;
  {
    // The inner scope destroys this reporter before reportOnce() below creates its own, so only
    // one at a time handles SIGUSR1.
    QtAutomationWindowReporter reporter(temp.path(), [&] { return main.window.get(); });
    int finished = 0;
    reporter.setReportFinished([&] { ++finished; });
    reporter.requestReport();
    // Queued behind the first grab: it runs once the report has chosen Chat for the second.
    QTimer::singleShot(0, main.tabs, [&] { main.tabs->setCurrentIndex(1); });
    ASSERT_TRUE(runLoopUntil([&] { return finished == 1; }));
  }

  // Summary was current already, so the first grab changes no tab. Chat is the report's choice for
  // the second and Original is the queued one; no Summary follows, as the report does not go back
  // over a tab chosen meanwhile.
  EXPECT_EQ(main.chosenTabs, (std::vector<std::string>{"Chat", "Original"}));
  EXPECT_EQ(main.tabs->currentIndex(), 1);
  const nlohmann::json report = readReport(temp.path());
  // Original had replaced Chat by the time of the second grab, so the entry says that its tab was
  // not the one shown.
  EXPECT_EQ(report["grabs"][1]["tabShown"], false);
  EXPECT_EQ(report["sidebar"]["tabAfterGrabs"], "Original");

  // The next report finds Original and leaves it.
  main.chosenTabs.clear();
  EXPECT_EQ(reportOnce(main, temp.path())["sidebar"]["tabAfterGrabs"], "Original");
  EXPECT_EQ(main.chosenTabs, (std::vector<std::string>{"Summary", "Chat", "Original"}));
}

TEST(QtAutomationWindowReporter, ADisabledTabIsNotChosenAndTheBarsIssueAndRetryAreReported) {
  SmallMainWindow main;
  // The sidebar's own order: the tabs' states, then the current tab (a disabled one stays current).
  main.tabs->setTabEnabled(0, false);
  main.tabs->setTabEnabled(2, false);
  // QTabBar moves to another tab when the current one is disabled, but accepts a disabled one
  // through setCurrentIndex(). Disabling Summary while Original is current and switching
  // afterwards leaves Summary both current and disabled.
  main.tabs->setCurrentIndex(0);
  main.chosenTabs.clear();
  main.indicator->setIndicator(
      OpenRouterIndicatorState::issue(OpenRouterHealthIssueKind::invalidApiKey(), "Invalid API key"), false,
      "OpenRouter: Invalid API key");
  // The constructor hid the button explicitly, so it takes an explicit show() to make it visible;
  // its visibility is what adds the second error below.
  main.retry->show();
  TempDir temp;
  const nlohmann::json report = reportOnce(main, temp.path());

  // Summary is shown already, though no click could choose it; Chat cannot be chosen.
  EXPECT_EQ(main.chosenTabs, std::vector<std::string>{});
  // `tabShown` tells whether the tab was current for its grab, not whether the report had to
  // choose it.
  EXPECT_EQ(report["grabs"][0]["tabShown"], true);
  EXPECT_EQ(report["grabs"][1]["tab"], "Chat");
  EXPECT_EQ(report["grabs"][1]["tabShown"], false);
  // Summary is current but disabled, so Original alone is listed; the current tab need not be
  // among the enabled ones.
  EXPECT_EQ(report["sidebar"]["enabledTabs"], nlohmann::json::array({"Original"}));
  EXPECT_EQ(report["sidebar"]["tabAfterGrabs"], "Summary");
  EXPECT_EQ(report["statusBar"]["showsError"], true);
  EXPECT_EQ(report["statusBar"]["openRouter"], "issue");
  EXPECT_EQ(report["statusBar"]["errors"],
            nlohmann::json::array({"OpenRouter: Invalid API key", "Retry offered for failed work"}));
}

TEST(QtAutomationWindowReporter, TheTabShownBeforeComesBackEvenWhereNoClickCouldChooseItNow) {
  SmallMainWindow main;
  main.tabs->setTabEnabled(0, false);
  main.tabs->setCurrentIndex(0);
  main.chosenTabs.clear();
  TempDir temp;
  const nlohmann::json report = reportOnce(main, temp.path());

  // As the program starts: Summary shown, though nothing is selected for it.
  EXPECT_EQ(main.chosenTabs, (std::vector<std::string>{"Chat", "Summary"}));
  EXPECT_EQ(report["grabs"][0]["tabShown"], true);
  EXPECT_EQ(report["grabs"][1]["tabShown"], true);
  EXPECT_EQ(report["sidebar"]["currentTab"], "Summary");
  EXPECT_EQ(report["sidebar"]["tabAfterGrabs"], "Summary");
}

TEST(QtAutomationWindowReporter, ToolbarItemsWithoutRoomAreReportedBehindTheOverflowButton) {
  SmallMainWindow main;
  auto* toolbar = new QToolBar(main.window.get());
  toolbar->setObjectName("quorvel.main.toolbar");
  for (const char* name : {"quorvel.toolbar.sources", "quorvel.toolbar.titles", "quorvel.toolbar.search"}) {
    auto* item = new QWidget;
    item->setObjectName(QString::fromLatin1(name));
    // Three items of 260 need 780 pixels plus spacing. In the 640 wide window two fit with 520 and
    // the third overflows; at 900 all three fit.
    item->setFixedSize(260, 24);
    // Only the search item holds a line edit with the real search field's name, by which the
    // report can find the field separately from the toolbar item around it.
    if (std::string_view(name) == "quorvel.toolbar.search") {
      auto* field = new QLineEdit(item);
      field->setObjectName(TimelineSearchFieldWidget::kObjectName);
    }
    toolbar->addWidget(item);
  }
  // The constructor installed a QVBoxLayout, so the cast holds. Index 0 puts the toolbar above the
  // table, where it gets the window's width.
  static_cast<QVBoxLayout*>(main.window->layout())->insertWidget(0, toolbar);
  toolbar->show();
  const auto overflowShown = [&] {
    // Qt's own object name for a toolbar's extension button. The lookup may find nothing, so null
    // counts as not shown.
    const auto* overflow = toolbar->findChild<QWidget*>(QStringLiteral("qt_toolbar_ext_button"));
    return overflow != nullptr && overflow->isVisible();
  };
  // The button appears only after a layout pass, which needs the loop. A report asked for earlier
  // could miss the overflow.
  ASSERT_TRUE(runLoopUntil(overflowShown));
  TempDir temp;

  // 640 wide: the search group does not fit.
  nlohmann::json report = reportOnce(main, temp / "narrow");
  EXPECT_EQ(report["window"]["width"], 640);
  EXPECT_EQ(report["toolbar"]["overflowShown"], true);
  EXPECT_EQ(report["toolbar"]["searchField"]["visible"], false);
  EXPECT_EQ(report["toolbar"]["searchField"]["inOverflow"], true);
  ASSERT_EQ(report["toolbar"]["items"].size(), 3u);
  EXPECT_EQ(report["toolbar"]["items"][0]["identifier"], "quorvel.toolbar.sources");
  EXPECT_EQ(report["toolbar"]["items"][0]["visible"], true);
  EXPECT_EQ(report["toolbar"]["items"][2]["identifier"], "quorvel.toolbar.search");
  EXPECT_EQ(report["toolbar"]["items"][2]["inOverflow"], true);

  main.window->resize(900, 400);
  // The same wait in the other direction: resizing takes effect on the toolbar through the loop,
  // and the wide report must not see the old arrangement.
  ASSERT_TRUE(runLoopUntil([&] { return !overflowShown(); }));
  report = reportOnce(main, temp / "wide");
  EXPECT_EQ(report["window"]["width"], 900);
  EXPECT_EQ(report["toolbar"]["overflowShown"], false);
  EXPECT_EQ(report["toolbar"]["searchField"]["visible"], true);
  for (const nlohmann::json& item : report["toolbar"]["items"]) EXPECT_EQ(item["inOverflow"], false) << item;
}

TEST(QtAutomationWindowReporter, ARequestWhileOneRunsGetsAReportOfItsOwnAndNoWindowIsReportedMissing) {
  TempDir temp;
  testing_support::qtApplication();
  // The reporter gets its window from this callback, so returning null stands for a program whose
  // main window does not exist.
  QtAutomationWindowReporter reporter(temp.path(), [] { return nullptr; });
  int finished = 0;
  reporter.setReportFinished([&] { ++finished; });
  reporter.requestReport();
  // Asked for before the loop has run, so the first report cannot have finished. If the two were
  // merged, `finished` would stay at 1 and the wait below would fail.
  reporter.requestReport();
  ASSERT_TRUE(runLoopUntil([&] { return finished == 2; }));
  const nlohmann::json report = readReport(temp.path());
  EXPECT_EQ(report["mainWindowFound"], false);
  EXPECT_EQ(report["objectNamesFound"], nlohmann::json::array());
  // The grab is still listed without a window, marked as not written, so a reader of the report
  // finds the entry either way.
  EXPECT_EQ(report["grabs"][0]["written"], false);
}

TEST(QtAutomationWindowReporter, SigusrOnesHandlingBeforeComesBackWhenTheReporterGoes) {
  testing_support::qtApplication();
  TempDir temp;
  struct sigaction before {};
  ::sigaction(SIGUSR1, nullptr, &before);
  {
    // No report is requested here: constructing the reporter is enough to install the handler, and
    // destroying it is enough to put the earlier one back.
    QtAutomationWindowReporter reporter(temp.path(), [] { return nullptr; });
    struct sigaction during {};
    ::sigaction(SIGUSR1, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
