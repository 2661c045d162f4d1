// The settings window: a sidebar of the seven panes and the selected pane beside it. This part
// knows the panes (titles, sidebar symbols and colours, the order they are made in), which one
// shows, and where the window was; the Qt layer draws it behind SettingsWindowView and creates the
// panes. The sidebar and the shown pane follow one selection, so neither can set the other off
// again. Created on first use by the application delegate and kept for the life of the program,
// so every pane keeps its state between openings. Main queue only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/window/MainWindowFrame.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

class AppEnvironment;

// In sidebar order: a pane's index is its sidebar row.
enum class SettingsPane { sources, appearance, ai, webAccess, maintenance, privacy, about };

inline constexpr std::array<SettingsPane, 7> kSettingsPanes = {
    SettingsPane::sources,     SettingsPane::appearance, SettingsPane::ai,    SettingsPane::webAccess,
    SettingsPane::maintenance, SettingsPane::privacy,    SettingsPane::about,
};
// The order the window creates them in (not the order it shows them in).
inline constexpr std::array<SettingsPane, 7> kSettingsPaneCreationOrder = {
    SettingsPane::appearance, SettingsPane::sources, SettingsPane::maintenance, SettingsPane::ai,
    SettingsPane::webAccess,  SettingsPane::privacy, SettingsPane::about,
};

// "Sources", "Appearance", "AI", "Web Server", "Maintenance", "Privacy", "About".
std::string_view title(SettingsPane pane);
inline int sidebarRow(SettingsPane pane) { return static_cast<int>(pane); }

// An opaque sRGB colour, 0 to 255 a channel.
struct SettingsIconColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const SettingsIconColor&) const = default;
};

// One sidebar row: the pane's title, the name of its symbol and the colour of its tile.
struct SettingsPaneDescriptor {
  std::string title;
  std::string symbolName;
  SettingsIconColor iconColor;
  bool operator==(const SettingsPaneDescriptor&) const = default;
};

namespace SettingsPaneIcons {
inline constexpr std::string_view kFallbackSymbolName = "gearshape";
inline constexpr SettingsIconColor kSystemGray{142, 142, 147};

// Looked up by exact title; any other title gets kFallbackSymbolName on kSystemGray.
std::string_view symbolName(std::string_view paneTitle);
SettingsIconColor iconColor(std::string_view paneTitle);
// One descriptor per title, in order (a pane without a title has the empty one).
std::vector<SettingsPaneDescriptor> paneDescriptors(const std::vector<std::string>& paneTitles);
}  // namespace SettingsPaneIcons

// The product page a settings link names, with its link id.
ExternalLink externalLink(SettingsPageLink page);

// The window as the controller drives it.
class SettingsWindowView {
 public:
  virtual ~SettingsWindowView() = default;
  // Shows the window in front and key, 1000 wide whatever frame it had.
  virtual void show() = 0;
  // Brings the application to the front, ignoring other applications.
  virtual void activateApplication() = 0;
  // Shows the pane and selects its sidebar row.
  virtual void selectPane(SettingsPane pane) = 0;
  // handler is told every sidebar row the user selects (-1: the selection went empty), including
  // the row of the pane already shown.
  virtual void setSidebarSelectionHandler(std::function<void(int row)> handler) = 0;
};

class SettingsWindowController {
 public:
  static constexpr std::string_view kTitle = "Settings";
  static constexpr std::string_view kFrameAutosaveName = "SettingsWindowFrame.v2";
  // Where the window's frame ("x y w h") is kept between runs.
  static constexpr std::string_view kFrameKey = "NSWindow Frame SettingsWindowFrame.v2";
  static constexpr int kContentWidth = 1000;
  static constexpr int kContentHeight = 680;
  static constexpr int kMinimumContentWidth = 1000;
  static constexpr int kMinimumContentHeight = 480;
  static constexpr int kMaximumContentWidth = 1000;
  static constexpr int kSidebarWidth = 220;
  static constexpr int kMinimumPaneWidth = 480;

  SettingsWindowController(AppEnvironment& environment, std::unique_ptr<SettingsWindowView> view);

  AppEnvironment& environment() const { return environment_; }
  SettingsWindowView& view() const { return *view_; }
  SettingsPane selectedPane() const { return selectedPane_; }

  // Shows the window on the pane it last showed (Sources at first).
  void showWindow();
  // Select the pane; they do not show the window (call showWindow first). Selecting the pane
  // already shown changes nothing.
  void showSourcesTab() { select(SettingsPane::sources); }
  void showAITab() { select(SettingsPane::ai); }
  void showWebAccessTab() { select(SettingsPane::webAccess); }

  // The user chose a sidebar row: a row that is no pane, or the shown pane's, changes nothing.
  void sidebarDidSelectRow(int row);

  // The frame to open at from the stored one: its position at the window's fixed size, 1000 by
  // 680 (only the position is kept between runs). Nothing when none is stored, it does not parse,
  // or the window would lie on none of the screens (a screen since removed); no screens known
  // means any position goes.
  static std::optional<FrameRect> restoredFrame(const std::optional<std::string>& stored,
                                                const std::vector<FrameRect>& screens);

 private:
  void select(SettingsPane pane);

  AppEnvironment& environment_;
  std::unique_ptr<SettingsWindowView> view_;
  SettingsPane selectedPane_ = SettingsPane::sources;
};

}  // namespace quorvel
