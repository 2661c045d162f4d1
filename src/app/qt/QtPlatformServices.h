// The Qt side of what the menu commands use: the clipboard, the key window, and the settings
// window. Main thread only, with a QApplication.
#pragma once

#include "app/window/ApplicationWindows.h"
#include "app/window/SettingsWindowController.h"
#include "core/shell/Pasteboard.h"
#include "ui/settings/SettingsPaneServices.h"

#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <vector>

class QStackedWidget;
class QTimer;

namespace quorvel {

class QtSettingsSidebar;

// QClipboard: plain text, and one QMimeData for bytes, images and file addresses.
class QtPasteboard final : public Pasteboard {
 public:
  void clearAndSetString(const std::string& text) override;
  std::optional<std::string> string() const override;
  bool clearAndSetData(const std::string& mimeType, const std::string& bytes) override;
  bool clearAndSetImage(const std::string& bytes) override;
  bool clearAndSetFileURLs(const std::vector<std::filesystem::path>& files) override;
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

// The settings window: "Settings", 1000 wide always (only the height follows the user), a 220-wide
// pane list beside the shown pane. The seven panes are made once, with the window, and live as
// long as it; closing only hides it. Web Server is a placeholder for now. Its
// position is kept in the settings between runs; without a kept one, it first opens centred over the
// window it was opened from.
class QtSettingsWindow final : public QWidget, public SettingsWindowView {
  Q_OBJECT
 public:
  // The panes work with services; its settings store also keeps the window's position.
  explicit QtSettingsWindow(SettingsPaneServices services);
  ~QtSettingsWindow() override;

  void show() override;
  void activateApplication() override;
  void selectPane(SettingsPane pane) override;
  void setSidebarSelectionHandler(std::function<void(int row)> handler) override;

  int selectedIndex() const;
  QtSettingsSidebar* sidebar() const { return sidebar_; }
  QWidget* pane(SettingsPane pane) const;
  // The panes as the tab area holds them, in sidebar order.
  std::vector<SettingsPaneDescriptor> paneDescriptors() const;
  // Back to 1000 wide whatever frame was set, then laid out again.
  void reclampAndLayout();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showPaneAt(int index);
  void saveFrame();

  SettingsPaneServices services_;
  QtSettingsSidebar* sidebar_ = nullptr;
  QStackedWidget* tabs_ = nullptr;
  std::array<QWidget*, kSettingsPanes.size()> panes_{};
  std::function<void(int row)> onSelect_;
  QTimer* frameSaver_ = nullptr;
  // Whether the window has a place yet: the one kept from an earlier run, or its first show's.
  bool placed_ = false;
};

}  // namespace quorvel
