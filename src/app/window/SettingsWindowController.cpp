/*
 * Maps each settings pane to its title, sidebar icon and product link, and keeps the one selected
 * pane that the sidebar and the pane area share. A click arrives as a row number through the
 * handler set in the constructor, becomes a pane and goes through select(), which the show…Tab
 * calls use too. The icon lookups work on title text rather than on the enum, so title() is the
 * key that joins the two.
 */
#include "app/window/SettingsWindowController.h"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace {

struct PaneIcon {
  SettingsPane pane;
  std::string_view symbolName;
  SettingsIconColor color;
};

// The order is free, since entries are found by title and not by index. About has the same grey as
// kSystemGray, so only its symbol sets it apart from the fallback.
constexpr std::array<PaneIcon, 7> kPaneIcons = {{
    {SettingsPane::sources, "tray.full", {48, 176, 199}},
    {SettingsPane::appearance, "paintbrush", {255, 55, 95}},
    {SettingsPane::ai, "sparkles", {94, 92, 230}},
    {SettingsPane::webAccess, "globe", {10, 132, 255}},
    {SettingsPane::maintenance, "wrench.adjustable", {255, 159, 10}},
    {SettingsPane::privacy, "lock", {90, 200, 250}},
    {SettingsPane::about, "info", {142, 142, 147}},
}};

// Compares with the displayed title: "Web Server" finds webAccess, while "webAccess" or "web
// server" finds nothing. The pointer refers to the constant table and stays valid; null means no
// match.
const PaneIcon* iconOf(std::string_view paneTitle) {
  for (const PaneIcon& icon : kPaneIcons) {
    if (title(icon.pane) == paneTitle) return &icon;
  }
  return nullptr;
}

}  // namespace

std::string_view title(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::sources:
      return "Sources";
    case SettingsPane::appearance:
      return "Appearance";
    case SettingsPane::ai:
      return "AI";
    case SettingsPane::webAccess:
      return "Web Server";
    case SettingsPane::maintenance:
      return "Maintenance";
    case SettingsPane::privacy:
      return "Privacy";
    case SettingsPane::about:
      return "About";
  }
  // Reached only by a value outside the enumerators. The empty title matches no icon, so such a
  // pane gets the fallback ones.
  return {};
}

namespace SettingsPaneIcons {

std::string_view symbolName(std::string_view paneTitle) {
  const PaneIcon* icon = iconOf(paneTitle);
  return icon != nullptr ? icon->symbolName : kFallbackSymbolName;
}

SettingsIconColor iconColor(std::string_view paneTitle) {
  const PaneIcon* icon = iconOf(paneTitle);
  return icon != nullptr ? icon->color : kSystemGray;
}

std::vector<SettingsPaneDescriptor> paneDescriptors(const std::vector<std::string>& paneTitles) {
  std::vector<SettingsPaneDescriptor> descriptors;
  descriptors.reserve(paneTitles.size());
  for (const std::string& paneTitle : paneTitles) {
    descriptors.push_back({paneTitle, std::string(symbolName(paneTitle)), iconColor(paneTitle)});
  }
  return descriptors;
}

}  // namespace SettingsPaneIcons

ExternalLink externalLink(SettingsPageLink page) {
  switch (page) {
    case SettingsPageLink::homepage:
      return ExternalLinks::homepage();
    case SettingsPageLink::releaseNotes:
      return ExternalLinks::releaseNotes();
    case SettingsPageLink::documentation:
      return ExternalLinks::documentation();
    case SettingsPageLink::credits:
      return ExternalLinks::credits();
    case SettingsPageLink::privacyFaq:
      return ExternalLinks::privacyFaq();
    case SettingsPageLink::appleShortcutsSaveGuide:
      return ExternalLinks::appleShortcutsSaveGuide();
  }
  return ExternalLinks::homepage();
}

SettingsWindowController::SettingsWindowController(AppEnvironment& environment,
                                                   std::unique_ptr<SettingsWindowView> view)
    : environment_(environment), view_(std::move(view)) {
  // The view lives as long as the controller, which owns it.
  // A new view starts on the first pane, Sources.
  view_->setSidebarSelectionHandler([this](int row) { sidebarDidSelectRow(row); });
}

void SettingsWindowController::showWindow() { view_->show(); }

void SettingsWindowController::sidebarDidSelectRow(int row) {
  // The size is cast to int to keep the comparison signed. Row 3 passes and selects webAccess; -1
  // and 7 are dropped.
  if (row < 0 || row >= static_cast<int>(kSettingsPanes.size())) return;
  select(kSettingsPanes[static_cast<std::size_t>(row)]);
}

void SettingsWindowController::select(SettingsPane pane) {
  if (pane == selectedPane_) return;
  // Stored before the view is told: if selecting the sidebar row calls the handler again, the
  // check above sees the same pane and ends the loop.
  selectedPane_ = pane;
  view_->selectPane(pane);
}

std::optional<FrameRect> SettingsWindowController::restoredFrame(const std::optional<std::string>& stored,
                                                                 const std::vector<FrameRect>& screens) {
  if (!stored) return std::nullopt;
  const std::optional<FrameRect> parsed = main_window_frame::parseFrameString(*stored);
  if (!parsed) return std::nullopt;
  // The stored width and height are dropped before the screen test, so the test covers the area
  // the window will really take: "100 80 900 500" becomes 100, 80, 1000, 680.
  const FrameRect frame{parsed->x, parsed->y, kContentWidth, kContentHeight};
  // none_of is true for an empty range, so without the empty check an unknown screen list would
  // reject every position.
  if (!screens.empty() && std::none_of(screens.begin(), screens.end(), [&](const FrameRect& screen) {
        return main_window_frame::overlaps(frame, screen);
      })) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace quorvel
