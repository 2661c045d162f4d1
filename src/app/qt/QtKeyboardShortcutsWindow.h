// The Keyboard Shortcuts window: the program's shortcuts as its own menus give them
// (KeyboardShortcutList), a heading for each menu and a row for each command with its keys.
// Escape closes it. Main thread only.
#pragma once

#include <vector>

#include <QWidget>

#include "app/window/KeyboardShortcutList.h"

class QGridLayout;
class QKeyEvent;

namespace quorvel {

class QtKeyboardShortcutsWindow final : public QWidget {
 public:
  static constexpr const char* kTitle = "Keyboard Shortcuts";

  explicit QtKeyboardShortcutsWindow(QWidget* parent = nullptr);

  // Shows these sections in place of the earlier ones.
  void setSections(const std::vector<KeyboardShortcutSection>& sections);
  const std::vector<KeyboardShortcutSection>& sections() const { return sections_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<KeyboardShortcutSection> sections_;
};

}  // namespace quorvel
