// The toolbar's search field in Qt: a QLineEdit 350 wide with rounded corners and the tint of the
// search's state (narrower, down to kMinimumWidth, when the toolbar has no more room), a leading button that
// opens the Search menu and a trailing clear button. It reports only what the user does (edits, Return,
// Alt+Return, the clear button, menu choices) to its TimelineSearchFieldController and copies the
// controller's text, placeholder, tint, notice (as a tool tip, shown at once) and menu back. Main thread
// only.
#pragma once

#include <QLineEdit>

class QAction;
class QMenu;

namespace quorvel {

class TimelineSearchFieldController;

class TimelineSearchFieldWidget final : public QLineEdit {
  Q_OBJECT
 public:
  static constexpr const char* kObjectName = "ui.toolbar.search.field";
  // Room for a query of about 18 characters.
  static constexpr int kMinimumWidth = 160;
  // In the compact toolbar of a small window: about 12 characters.
  static constexpr int kCompactMinimumWidth = 120;

  // The controller outlives the widget.
  explicit TimelineSearchFieldWidget(TimelineSearchFieldController& controller, QWidget* parent = nullptr);
  ~TimelineSearchFieldWidget() override;

  // The Search menu as the controller describes it now (rebuilt on every call).
  QMenu* searchMenu();
  QAction* searchMenuAction() const { return menuAction_; }
  QAction* clearAction() const { return clearAction_; }
  // The style sheet's background colour for the current tint.
  QColor backgroundColor() const;
  // Copies the controller's state onto the field.
  void refresh();
  // The field's width while the toolbar has room.
  QSize sizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuildMenu();

  TimelineSearchFieldController& controller_;
  QAction* menuAction_ = nullptr;
  QAction* clearAction_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace quorvel
