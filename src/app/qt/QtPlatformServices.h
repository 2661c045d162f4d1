// The Qt side of what the menu commands use: the clipboard, the key window, and the settings
// window with its placeholder panes. Main thread only, with a QApplication.
#pragma once

#include "app/ApplicationWindows.h"
#include "app/Pasteboard.h"
#include "app/SettingsWindowController.h"

#include <QWidget>

#include <functional>

class QListWidget;
class QStackedWidget;

namespace quorvel {

// QClipboard's plain text.
class QtPasteboard final : public Pasteboard {
 public:
  void clearAndSetString(const std::string& text) override;
  std::optional<std::string> string() const override;
};

// The application's active window; the main window is the one the callback names.
class QtApplicationWindows final : public ApplicationWindows {
 public:
  explicit QtApplicationWindows(std::function<QWidget*()> mainWindow) : mainWindow_(std::move(mainWindow)) {}
  KeyWindow keyWindow() const override;
  void performCloseOfKeyWindow() override;

 private:
  std::function<QWidget*()> mainWindow_;
};

// The settings window: "Settings", 1000 × 680, a pane list beside the selected placeholder pane.
class QtSettingsWindow final : public QWidget, public SettingsWindowView {
  Q_OBJECT
 public:
  QtSettingsWindow();

  void show() override;
  void activateApplication() override;
  void selectPane(SettingsPane pane) override;
  int selectedIndex() const;

 private:
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* panes_ = nullptr;
};

}  // namespace quorvel
