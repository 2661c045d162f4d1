// The Qt menu bar built from the menu model, its shortcuts and validation at firing, the clipboard
// and the settings window, under the offscreen platform.
#include "app/qt/QtMenuBar.h"
#include "app/qt/QtPlatformServices.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "QtLoopTestSupport.h"
#include "support/SvgReferenceTrap.h"
#include "ui/qt/PlainText.h"

// QtGui's own entry to the shortcut map, as Qt's test library uses it for a key press.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::qtApplication;

// Drives a menu bar built from a menu model, together with the clipboard wrapper, through real Qt
// events and objects. The fixture puts a bare focusable widget and a line edit in one active
// window and wires the bar to two handlers that record selector names in `validated` and
// `performed`. Tests press keys, emit menu signals or fire model items, then compare those vectors
// and the resulting QActions. The `allow` flag decides what validation answers. The clipboard
// tests stand apart from the fixture and need only the application object.
class QtMenuBarTest : public testing::Test {
 protected:
  QtMenuBarTest() {
    model = makeMainMenu();
    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);
    timeline = new QWidget(central);
    timeline->setFocusPolicy(Qt::StrongFocus);
    field = new QLineEdit(central);
    layout->addWidget(timeline);
    layout->addWidget(field);
    window.setCentralWidget(central);
    auto* bar = new QMenuBar();
    // Both handlers capture `this` and read the fixture when they are called, so a test can change
    // `allow` after construction. The validating one also writes its answer to the model item, so
    // each validation overwrites an enabled state set earlier.
    menus = std::make_unique<QtMenuBar>(
        *bar, model,
        QtMenuBar::Handlers{[this](MenuItem& item) {
                              validated.push_back(std::string(selectorName(item.action())));
                              item.setEnabled(allow);
                              return allow;
                            },
                            [this](MenuAction action, MenuItem*) {
                              performed.push_back(std::string(selectorName(action)));
                            }});
    // The window takes ownership of the bar here, while `menus` goes on using it by reference.
    window.setMenuBar(bar);
    menus->setTimelineWidget(timeline);
    window.show();
    QApplication::setActiveWindow(&window);
    // Qt matches window shortcuts only in the active window, so the key tests depend on activation
    // having arrived before they press anything.
    testing_support::runLoopUntil([&] { return window.isActiveWindow(); }, std::chrono::seconds(2));
  }

  // A key press as the window system delivers it: shortcuts first, then the focused widget.
  void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    target->setFocus();
    QCoreApplication::processEvents();
    // A true result means a shortcut consumed the key, and the widget must then not see it. A
    // widget can claim the key first by accepting the override event, as a line edit does for
    // printable text; the result is then false and the ordinary key press follows.
    if (qt_sendShortcutOverrideEvent(target, 0, key, modifiers, text)) return;
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &event);
  }

  // Before any widget.
  bool hasApplication = (qtApplication(), true);
  std::shared_ptr<Menu> model;
  QMainWindow window;
  QWidget* timeline = nullptr;
  QLineEdit* field = nullptr;
  // Declared after `window` so that it is destroyed first, while the bar owned by the window still
  // exists.
  std::unique_ptr<QtMenuBar> menus;
  bool allow = true;
  std::vector<std::string> validated;
  std::vector<std::string> performed;
};

TEST_F(QtMenuBarTest, BuildsEveryMenuWithTheModelsTitlesAndShortcuts) {
  QStringList titles;
  for (QAction* action : menus->bar().actions()) titles << action->text();
  EXPECT_EQ(titles, (QStringList{"tessaro", "Edit", "Item", "View", "Sources", "AI", "Help"}));

  struct Case {
    MenuAction action;
    const char* shortcut;
  };
  const Case cases[] = {{MenuAction::focusSearch, "Ctrl+K"},  {MenuAction::toggleDetailSidebar, "Ctrl+Alt+B"},
                        {MenuAction::redo, "Ctrl+Shift+Z"},   {MenuAction::undo, "Ctrl+Z"},
                        {MenuAction::showSettings, "Ctrl+,"}, {MenuAction::selectChatPane, "Ctrl+3"},
                        {MenuAction::toggleQuickLook, ""},    {MenuAction::copyLinkToSelectedItem, ""}};
  for (const Case& expected : cases) {
    QAction* action = menus->actionFor(expected.action);
    ASSERT_NE(action, nullptr) << selectorName(expected.action);
    // Portable text keeps the comparison independent of locale and platform key names. An item
    // expected to have no shortcut on its action yields an empty string, Quick Look among them.
    EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText).toStdString(), expected.shortcut)
        << selectorName(expected.action);
  }
  // Qt reads a single ampersand in action text as a mnemonic marker, so a literal one has to be
  // doubled.
  EXPECT_EQ(menus->actionFor(MenuAction::regenerateTitleTagsAndSummary)->text(),
            "Regenerate Title, Tags && Summary");
  EXPECT_EQ(menus->actionFor(MenuAction::exportAllAsMarkdown)->toolTip(),
            plainTextToolTip("Exports all items as Markdown (this can take a while)."));
  EXPECT_TRUE(menus->actionFor(MenuAction::toggleDetailSidebar)->isCheckable());
  ASSERT_NE(menus->menuTitled("Add"), nullptr);
  EXPECT_EQ(menus->menuTitled("Add")->actions().size(), 7);  // six items and a separator
}

TEST_F(QtMenuBarTest, ModelChangesReachTheActionsAndOpeningAMenuValidatesIt) {
  QMenu* item = menus->menuTitled("Item");
  ASSERT_NE(item, nullptr);
  // Emitting the signal stands in for opening the menu, without a popup taking over the event
  // loop.
  Q_EMIT item->aboutToShow();
  EXPECT_NE(std::find(validated.begin(), validated.end(), "copyLinkToSelectedItem:"), validated.end());
  model->itemWithAction(MenuAction::copyLinkToSelectedItem)->setTitle("Copy Links to Items");
  // This has to follow the opening: validation with `allow` true would enable the item again.
  model->itemWithAction(MenuAction::deleteSelectedItems)->setEnabled(false);
  EXPECT_EQ(menus->actionFor(MenuAction::copyLinkToSelectedItem)->text(), "Copy Links to Items");
  EXPECT_FALSE(menus->actionFor(MenuAction::deleteSelectedItems)->isEnabled());

  // A disabled item with a shortcut stays enabled in Qt while its menu is closed.
  model->itemWithAction(MenuAction::openSelectedItem)->setEnabled(false);
  EXPECT_FALSE(menus->actionFor(MenuAction::openSelectedItem)->isEnabled());
  Q_EMIT item->aboutToHide();
  // Qt does not fire the shortcut of a disabled action, so leaving this one disabled would keep a
  // later key press from ever reaching validation. The next check shows that closing does not
  // enable every item in the menu.
  EXPECT_TRUE(menus->actionFor(MenuAction::openSelectedItem)->isEnabled());
  EXPECT_FALSE(menus->actionFor(MenuAction::deleteSelectedItems)->isEnabled());
}

TEST_F(QtMenuBarTest, CtrlKValidatesThenSendsFocusSearch) {
  press(field, Qt::Key_K, Qt::ControlModifier);
  // Comparing the whole vector also catches a shortcut that fires twice.
  EXPECT_EQ(performed, std::vector<std::string>{"focusSearch:"});
  EXPECT_EQ(validated, std::vector<std::string>{"focusSearch:"});
}

TEST_F(QtMenuBarTest, AShortcutWhoseValidationFailsDoesNothing) {
  allow = false;
  press(field, Qt::Key_K, Qt::ControlModifier);
  press(timeline, Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_TRUE(performed.empty());
  // Both routes, the Ctrl+K shortcut and Space in the timeline, ask for validation before giving
  // up.
  EXPECT_EQ(validated, (std::vector<std::string>{"focusSearch:", "toggleQuickLook:"}));
}

TEST_F(QtMenuBarTest, SpaceIsQuickLookOnlyInTheTimelineAndASpaceInATextField) {
  press(timeline, Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_EQ(performed, std::vector<std::string>{"toggleQuickLook:"});
  press(field, Qt::Key_Space, Qt::NoModifier, " ");
  // The list is unchanged from the first press, so Space in the field added no second action and
  // was typed instead.
  EXPECT_EQ(performed, std::vector<std::string>{"toggleQuickLook:"});
  EXPECT_EQ(field->text(), " ");
}

TEST_F(QtMenuBarTest, EditItemsGoToTheFocusedWidget) {
  field->setText("abc");
  field->setFocus();
  QCoreApplication::processEvents();
  menus->fire(*model->itemWithAction(MenuAction::selectAll));
  EXPECT_EQ(field->selectedText(), "abc");
  // Select All acts on the focused line edit directly and never reaches the performing handler.
  EXPECT_TRUE(performed.empty());
}

TEST(QtPlatformServicesTest, ClipboardRoundTrip) {
  qtApplication();
  QtPasteboard pasteboard;
  pasteboard.clearAndSetString("tessaro://item/x");
  EXPECT_EQ(pasteboard.string(), "tessaro://item/x");
}

TEST(QtPlatformServicesTest, ClipboardTakesBytesImagesAndFileAddresses) {
  qtApplication();
  QtPasteboard pasteboard;
  QClipboard* clipboard = QApplication::clipboard();

  // The explicit length of 10 counts eight characters of text, the zero byte and the final x.
  // Without it the string would end at the zero byte with 8, and the test could not show that
  // binary data survives whole.
  ASSERT_TRUE(pasteboard.clearAndSetData("application/pdf", std::string("%PDF-1.4\0x", 10)));
  EXPECT_EQ(clipboard->mimeData()->data("application/pdf"), QByteArray("%PDF-1.4\0x", 10));
  EXPECT_EQ(pasteboard.string(), std::nullopt);

  // Unequal sides let the size check notice swapped dimensions.
  QImage drawn(3, 2, QImage::Format_RGB32);
  drawn.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(drawn.save(&buffer, "PNG"));
  ASSERT_TRUE(pasteboard.clearAndSetImage(png.toStdString()));
  EXPECT_EQ(clipboard->image().size(), QSize(3, 2));
  EXPECT_FALSE(pasteboard.clearAndSetImage("not an image"));
  // An image file holding SVG is not read as SVG, which would open what it names.
  testing_support::SvgReferenceTrap trap;
  ASSERT_TRUE(trap.ready());
  EXPECT_FALSE(pasteboard.clearAndSetImage(trap.svg()));
  EXPECT_FALSE(trap.anythingOpened());
  // A refusal leaves the clipboard empty, not holding the earlier image.
  const QMimeData* held = clipboard->mimeData();
  // Null is accepted as well, since an empty clipboard may offer no data object at all.
  EXPECT_TRUE(held == nullptr || !held->hasImage());

  ASSERT_TRUE(pasteboard.clearAndSetFileURLs({"/tmp/my paper.pdf"}));
  // The URI list form escapes the space as %20 and ends the entry with CR LF; toLocalFile below
  // turns it back into the original path.
  EXPECT_EQ(clipboard->mimeData()->data("text/uri-list"), QByteArray("file:///tmp/my%20paper.pdf\r\n"));
  ASSERT_EQ(clipboard->mimeData()->urls().size(), 1);
  EXPECT_EQ(clipboard->mimeData()->urls().front().toLocalFile(), QString("/tmp/my paper.pdf"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
