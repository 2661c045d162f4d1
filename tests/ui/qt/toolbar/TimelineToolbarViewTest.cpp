// The main toolbar's widgets under the offscreen platform, over the real search controller and Set
// manager on a SQLite file, on a manual main queue: the items in order with their captions, the
// search field's keys, clear button and menu, the segmented controls, the Set switcher's menu and
// the buttons' states.
#include "ui/qt/toolbar/TimelineToolbarView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetManager.h"
#include "knowledge/SelectionModel.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SemanticSearchService.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/UIModeController.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/toolbar/TimelineSearchFieldWidget.h"
#include "ui/toolbar/ToolbarModelsWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Drives the real toolbar view by clicks, keys and menu actions, then compares its widgets with
// the search state and the stored defaults. The fixture seeds two Sets and one folder source,
// makes Set "a" current and fixes the documentation readiness before the view exists, so the first
// state drawn is known. The view is built, set up and deleted inside main-queue jobs, and the
// queue is drained before a test looks at anything. Tests put each user action in run and read the
// results after it returns. The view is a raw pointer that the fixture deletes, while the toolbar
// is a member and outlives it.
class TimelineToolbarViewTest : public testing::Test, public testing_support::ToolbarModelsWorld {
 protected:
  TimelineToolbarViewTest()
      : ToolbarModelsWorld(
            "INSERT INTO sets(id, name, created_at) VALUES('a', 'R&D', 1), ('b', 'Beta', 2);"
            "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'f', 'a', 1);",
            "f") {
    defaults.setString(SetManager::kCurrentSetIdKey, "a");
    // These numbers come back in SegmentsFuzzyAndChatButtons, where the knowledge base button is
    // disabled and its tooltip says 3 of 10.
    docs.readiness = HelpDocsReadiness::preparing(3, 10);
    onMain([&] {
      makeModes();
      view = new TimelineToolbarView(toolbar, collaborators());
      view->controller().setup();
    });
    // Whatever setup has posted to the queues runs here, before the toolbar is sized and before a
    // test reads a title or a state.
    manual.runUntilIdle();
    // A QToolBar hides items that do not fit its width, so it gets ample room for its six items,
    // and it is shown because the key tests give focus to the search field.
    toolbar.resize(1400, 80);
    toolbar.show();
  }
  ~TimelineToolbarViewTest() override {
    // The deletion runs in the destructor's body, thus before the toolbar member goes. A test that
    // has already deleted the view must leave the pointer null, which makes this a no-op.
    onMain([&] { delete view; });
    manual.runUntilIdle();
  }

  TimelineSearchFieldWidget& field() { return *view->searchField(); }
  // Flattens a menu to one string per action so that a whole menu is compared at once. A separator
  // becomes "---", and the disabled mark comes before the checked mark: an enabled, checked "Beta"
  // gives "Beta *", a disabled header gives "Predefined (off)".
  static std::vector<std::string> titles(const QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions())
      out.push_back(action->isSeparator()
                        ? "---"
                        : action->text().toStdString() + (action->isEnabled() ? "" : " (off)") +
                              (action->isChecked() ? " *" : ""));
    return out;
  }

  // Members are initialised in the order they are declared, and a QWidget needs an application
  // object, so this has to stay above the toolbar.
  QCoreApplication& application = testing_support::qtApplication();
  // As a desktop without an icon theme shows the toolbar.
  testing_support::EmptyIconTheme noTheme;
  QToolBar toolbar;
  TimelineToolbarView* view = nullptr;
};

TEST_F(TimelineToolbarViewTest, ItemsInOrderWithTheirCaptions) {
  std::vector<std::string> names;
  std::vector<std::string> captions;
  for (QAction* action : toolbar.actions()) {
    // An action that holds no widget would give null here, and the next steps read the widget's
    // name and children.
    QWidget* widget = toolbar.widgetForAction(action);
    ASSERT_NE(widget, nullptr);
    names.push_back(widget->objectName().toStdString());
    // The flexible space has no caption label, so the six items yield five captions.
    if (auto* caption = widget->findChild<QLabel*>("caption"))
      captions.push_back(caption->text().toStdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"quorvel.toolbar.setSwitcher", "quorvel.toolbar.sources",
                                             "quorvel.toolbar.titles", "quorvel.toolbar.flexibleSpace",
                                             "quorvel.toolbar.search", "quorvel.toolbar.chat.buttons"}));
  EXPECT_EQ(captions, (std::vector<std::string>{"Set", "Manage Sources", "Titles", "Search", "Chat"}));
  EXPECT_EQ(view->setSwitcherButton()->toolTip(), "Switch Set");
  EXPECT_EQ(view->sourcesButton()->text(), "Sources");
  // The button has a name of its own, apart from that of the toolbar item around it,
  // "quorvel.toolbar.sources".
  EXPECT_EQ(view->sourcesButton()->objectName(), "ui.toolbar.sources");
  EXPECT_EQ(view->controlWidget(TimelineToolbarControl::searchField), view->searchField());
  EXPECT_EQ(view->itemWidget(TimelineToolbarController::ItemID::search)->objectName(),
            "quorvel.toolbar.search");
}

TEST_F(TimelineToolbarViewTest, RemovingAnItemTakesTheFirstWithItsIdentifierOnly) {
  // An unknown identifier must leave all six items alone; the next removal then takes the count to
  // five.
  view->removeToolbarItem("quorvel.toolbar.none");
  EXPECT_EQ(toolbar.actions().size(), 6);
  view->removeToolbarItem(TimelineToolbarController::ItemID::titles);
  EXPECT_EQ(toolbar.actions().size(), 5);
  EXPECT_EQ(view->itemWidget(TimelineToolbarController::ItemID::titles), nullptr);
}

TEST_F(TimelineToolbarViewTest, TheViewCanGoBeforeItsToolbar) {
  onMain([&] {
    delete view;
    // Without this the fixture's destructor would delete the view a second time.
    view = nullptr;
  });
  EXPECT_TRUE(toolbar.actions().isEmpty()) << "its items go with it";
}

TEST_F(TimelineToolbarViewTest, SetSwitcherShowsDataTitlesLiterallyAndSwitches) {
  // Qt reads a single ampersand in a button or menu text as the mark of a shortcut key, so the Set
  // name "R&D" must be doubled to appear with its ampersand.
  EXPECT_EQ(view->setSwitcherButton()->text(), "Set: R&&D");
  EXPECT_EQ(titles(*view->setSwitcherButton()->menu()), (std::vector<std::string>{"R&&D *", "Beta"}));
  // Index 1 is Beta, the Set that is not current. The choice must reach both the stored default
  // and the button's title.
  run([&] { view->setSwitcherButton()->menu()->actions()[1]->trigger(); });
  EXPECT_EQ(defaults.string(SetManager::kCurrentSetIdKey), "b");
  EXPECT_EQ(view->setSwitcherButton()->text(), "Set: Beta");
}

TEST_F(TimelineToolbarViewTest, SearchFieldShapeKeysAndClearButton) {
  EXPECT_EQ(field().width(), 350);
  EXPECT_EQ(field().placeholderText(), "Search summary scope…");
  field().setFocus();
  run([&] { QTest::keyClicks(&field(), "budget"); });
  // The draft follows each key, while the committed query stays empty until a plain Return.
  EXPECT_EQ(search->draftQuery().get().text, "budget");
  EXPECT_FALSE(search->committedQuery().get().has_value()) << "typing searches nothing";
  run([&] { QTest::keyClick(&field(), Qt::Key_Return, Qt::AltModifier); });
  EXPECT_FALSE(search->committedQuery().get().has_value()) << "Alt+Return opens the editor, no commit";
  ASSERT_NE(view->searchEditorPopover(), nullptr);
  EXPECT_TRUE(view->searchEditorPopover()->isVisible());
  EXPECT_TRUE(view->controller().isSearchEditorOpen());
  // The same button serves to close the editor here because Alt+Return has left it open;
  // afterwards the popover pointer must be null, not just a hidden widget.
  run([&] { view->searchExpandButton()->click(); });
  EXPECT_FALSE(view->controller().isSearchEditorOpen()) << "the expand button closes the open editor";
  EXPECT_EQ(view->searchEditorPopover(), nullptr);
  field().setFocus();
  run([&] { QTest::keyClick(&field(), Qt::Key_Return); });
  ASSERT_TRUE(search->committedQuery().get().has_value());
  // The text typed before the editor was opened and closed is still the draft, so this Return
  // commits "budget".
  EXPECT_EQ(search->committedQuery().get()->text, "budget");
  EXPECT_EQ(field().placeholderText(), "Search summary scope (filtered)");
  EXPECT_TRUE(field().clearAction()->isVisible());
  // One trigger has to empty the text, end the search and bring back the unfiltered placeholder.
  run([&] { field().clearAction()->trigger(); });
  EXPECT_EQ(field().text(), "");
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(field().placeholderText(), "Search summary scope…");
}

TEST_F(TimelineToolbarViewTest, BackspaceOnTheLastCharacterEndsTheSearch) {
  field().setFocus();
  run([&] { QTest::keyClicks(&field(), "b"); });
  run([&] { QTest::keyClick(&field(), Qt::Key_Return); });
  ASSERT_TRUE(search->isActive().get());
  // QColor keeps its channels as integers, so 0.18 does not come back exactly: 11796 / 65535 is
  // about 0.179995. Hence the tolerance.
  EXPECT_NEAR(field().backgroundColor().alphaF(), 0.18, 0.001);
  // Emptying the field by key ends the search at once, with no Return needed, and the tint gives
  // way to the palette's base colour.
  run([&] { QTest::keyClick(&field(), Qt::Key_Backspace); });
  EXPECT_FALSE(search->isActive().get());
  EXPECT_EQ(field().backgroundColor(), field().palette().color(QPalette::Base));
}

TEST_F(TimelineToolbarViewTest, SearchMenuFromDataAndAChoiceRunsIt) {
  // The commit comes first so that the query is listed under the recent searches, with its
  // ampersand doubled and its scope in parentheses.
  run([&] { search->commit("R&D"); });
  QMenu* menu = field().searchMenu();
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Predefined (off)", "All Starred", "All YouTube", "---",
                                                     "Recent searches (off)", "R&&D (Summary)",
                                                     "Clear recent searches", "---", "Advanced Search…"}));
  // Index 0 is the disabled header, so index 1 is "All Starred". Its query is committed and also
  // written into the field.
  run([&] { menu->actions()[1]->trigger(); });
  ASSERT_TRUE(search->committedQuery().get().has_value());
  EXPECT_EQ(search->committedQuery().get()->text, "is:starred");
  EXPECT_EQ(field().text(), "is:starred");
}

TEST_F(TimelineToolbarViewTest, EveryIconButtonHasTheProgramsIconWithoutAnIconTheme) {
  // The check returns the names of the buttons that fail it, so a failure says which button has no
  // picture.
  EXPECT_EQ(testing_support::undrawnIconButtons(toolbar), std::vector<std::string>{});
  // The image-only buttons are images, and the chat buttons show theirs beside their titles.
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           view->searchExpandButton(), view->searchMoreInfoButton(), view->chatButton(),
           view->chatSelectedButton(), view->chatKnowledgeBaseButton()})
    EXPECT_TRUE(testing_support::drawsPixels(button->icon())) << button->objectName().toStdString();
  // With no text to fall back on, these two buttons would be blank if their icon drew nothing.
  EXPECT_EQ(view->searchExpandButton()->text(), "");
  EXPECT_EQ(view->searchMoreInfoButton()->text(), "");
}

TEST_F(TimelineToolbarViewTest, SegmentsFuzzyAndChatButtons) {
  EXPECT_TRUE(view->searchScopeGroup()->exclusive());
  // The group's button ids choose the scope: 1 is full, 3 is semantic, and the fuzzy toggle is on
  // show again for 0.
  EXPECT_TRUE(view->searchScopeGroup()->button(1)->isChecked()) << "the full scope is Summary";
  EXPECT_TRUE(view->titlesGroup()->button(0)->isChecked());
  run([&] { view->searchScopeGroup()->button(3)->click(); });
  EXPECT_EQ(search->selectedScope().get(), SearchScope::semantic);
  // isHidden reports the widget's own hidden flag, so the answer does not depend on whether its
  // parents are on screen.
  EXPECT_TRUE(view->fuzzyToggleButton()->isHidden());
  run([&] { view->searchScopeGroup()->button(0)->click(); });
  EXPECT_FALSE(view->fuzzyToggleButton()->isHidden());
  run([&] { view->fuzzyToggleButton()->click(); });
  EXPECT_TRUE(search->fuzzyTitlesEnabled().get());

  run([&] { view->titlesGroup()->button(1)->click(); });
  EXPECT_TRUE(defaults.boolean("useAiTitles"));

  EXPECT_EQ(view->chatButton()->text(), "Library");
  // Nothing is selected in this test, so there is nothing to chat about.
  EXPECT_FALSE(view->chatSelectedButton()->isEnabled());
  EXPECT_FALSE(view->chatKnowledgeBaseButton()->isEnabled());
  EXPECT_EQ(view->chatKnowledgeBaseButton()->toolTip(), "<qt>Preparing documentation… 3 of 10</qt>");
  // The tooltip is rich text, so angle brackets and ampersands from data must be escaped to be
  // shown as typed.
  EXPECT_EQ(plainTextToolTip("a <b> & c"), "<qt>a &lt;b&gt; &amp; c</qt>");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
