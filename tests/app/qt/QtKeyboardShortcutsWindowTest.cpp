// The Keyboard Shortcuts window under the offscreen platform: a heading for each menu of the
// program's own menu bar and a row for each of its shortcuts, and Escape closing it.
#include "app/qt/QtKeyboardShortcutsWindow.h"

#include "QtLoopTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>

#include "app/window/MainMenuModel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

QStringList labelTexts(const QWidget& window, const char* name) {
  QStringList texts;
  for (const QLabel* label : window.findChildren<QLabel*>(QString::fromLatin1(name))) texts << label->text();
  return texts;
}

TEST(QtKeyboardShortcutsWindow, ListsTheMenusShortcutsUnderTheirMenusAndEscapeClosesIt) {
  testing_support::qtApplication();
  QtKeyboardShortcutsWindow window;
  window.setSections(keyboardShortcutSections(*makeMainMenu()));
  window.show();
  EXPECT_EQ(window.windowTitle(), "Keyboard Shortcuts");
  EXPECT_EQ(labelTexts(window, "shortcutMenu"), (QStringList{"tessaro", "Edit", "Item", "View", "AI"}));
  const QStringList commands = labelTexts(window, "shortcutCommand");
  const QStringList keys = labelTexts(window, "shortcutKeys");
  ASSERT_EQ(commands.size(), keys.size());
  const qsizetype redo = commands.indexOf("Redo");
  ASSERT_GE(redo, 0);
  EXPECT_EQ(keys[redo], "Ctrl+Shift+Z");
  EXPECT_EQ(keys[commands.indexOf("Quick Look")], "Space");

  // Shown again from the menus as they are then: nothing is listed twice.
  window.setSections(keyboardShortcutSections(*makeMainMenu()));
  EXPECT_EQ(labelTexts(window, "shortcutCommand"), commands);

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &escape);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
