// The settings window: a sidebar of panes and the selected pane beside it. This part decides
// which pane shows and when the window comes forward; the Qt layer draws it behind
// SettingsWindowView. The panes themselves are placeholders until the settings subsystem fills
// them. Created on first use by the application delegate and kept for the life of the program.
// Main queue only.
#pragma once

#include <memory>
#include <string_view>

namespace quorvel {

class AppEnvironment;

enum class SettingsPane { sources, ai, webAccess };

// The window as the controller drives it.
class SettingsWindowView {
 public:
  virtual ~SettingsWindowView() = default;
  // Shows the window in front and key (building the split view on first use).
  virtual void show() = 0;
  // Brings the application to the front, ignoring other applications.
  virtual void activateApplication() = 0;
  virtual void selectPane(SettingsPane pane) = 0;
};

class SettingsWindowController {
 public:
  static constexpr std::string_view kTitle = "Settings";
  static constexpr std::string_view kFrameAutosaveName = "SettingsWindowFrame.v2";
  static constexpr int kContentWidth = 1000;
  static constexpr int kContentHeight = 680;
  static constexpr int kMinimumContentWidth = 1000;
  static constexpr int kMinimumContentHeight = 480;
  static constexpr int kMaximumContentWidth = 1000;

  SettingsWindowController(AppEnvironment& environment, std::unique_ptr<SettingsWindowView> view);

  AppEnvironment& environment() const { return environment_; }
  SettingsWindowView& view() const { return *view_; }
  SettingsPane selectedPane() const { return selectedPane_; }

  // Shows the window on the pane it last showed (Sources at first).
  void showWindow();
  void showSourcesTab() { showPane(SettingsPane::sources); }
  void showAITab() { showPane(SettingsPane::ai); }
  void showWebAccessTab() { showPane(SettingsPane::webAccess); }

 private:
  void showPane(SettingsPane pane);

  AppEnvironment& environment_;
  std::unique_ptr<SettingsWindowView> view_;
  SettingsPane selectedPane_ = SettingsPane::sources;
};

}  // namespace quorvel
