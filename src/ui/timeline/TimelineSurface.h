// The timeline pane's views as its controller drives them: the table inside its scroll view, the
// loading and progress overlays, the row of mode buttons at the top right, the status header pill,
// the label of a chat prompt that found nothing and the empty state of a Set without sources. The Qt pane
// widget implements it; the controller's headless tests pass a recording one. The views, their looks and
// their places are the surface's (TimelinePaneLayout.h); what shows when is the controller's. Main
// queue only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell/SourceLaunchAction.h"

namespace quorvel {

class TimelineTableSurface;

// The mode buttons in their order from left to right; every one starts hidden.
enum class TimelineModeButton { chatExport, clearSelection, chatExit, searchExport, summaryExit, helpExit };

// Prominent: the accent-coloured bezel of the ways out of a mode; plain: the rounded bezel.
enum class TimelineModeButtonStyle { plain, prominent };

struct TimelineModeButtonSpec {
  TimelineModeButton button;
  std::string_view title;
  TimelineModeButtonStyle style;
};

inline constexpr std::array<TimelineModeButtonSpec, 6> kTimelineModeButtons = {{
    {TimelineModeButton::chatExport, "Export", TimelineModeButtonStyle::plain},
    {TimelineModeButton::clearSelection, "Clear Selection", TimelineModeButtonStyle::prominent},
    {TimelineModeButton::chatExit, "Exit Chat View", TimelineModeButtonStyle::prominent},
    {TimelineModeButton::searchExport, "Export", TimelineModeButtonStyle::plain},
    {TimelineModeButton::summaryExit, "Exit Summary View", TimelineModeButtonStyle::plain},
    {TimelineModeButton::helpExit, "Back to my sources", TimelineModeButtonStyle::prominent},
}};

inline constexpr std::string_view kTimelineChatEmptyText = "No retrieved items for this prompt.";
inline constexpr std::string_view kTimelineSearchEmptyText = "No items match this search.";

class TimelineSurface {
 public:
  virtual ~TimelineSurface() = default;

  // The table the coordinator is installed on; it lives as long as the surface.
  virtual TimelineTableSurface& table() = 0;

  virtual void setLoadingOverlayHidden(bool hidden) = 0;
  // Replaces the loading overlay's label; the overlay keeps its text while hidden.
  virtual void setLoadingOverlayText(const std::string& text) = 0;
  virtual void setProgressOverlayHidden(bool hidden) = 0;
  virtual bool isProgressOverlayHidden() const = 0;
  // The card's title, its detail line (none or empty: no line) and its fraction (none: indeterminate).
  virtual void updateProgressOverlay(const std::string& title, const std::optional<std::string>& detail,
                                     std::optional<double> percent) = 0;
  virtual void setProgressOverlayDismissHidden(bool hidden) = 0;
  // Run by the progress overlay's close button.
  virtual void setProgressOverlayOnClose(std::function<void()> onClose) = 0;

  // The header line; the pill is hidden while hidden is true, whatever the text.
  virtual void setStatusHeader(const std::string& text, bool hidden) = 0;
  virtual void setChatEmptyLabelHidden(bool hidden) = 0;
  // The sentence over an empty list when a search found nothing.
  virtual void setSearchEmptyLabelHidden(bool hidden) = 0;

  // The empty state of a Set without sources: the launcher tiles and the demo button. It exists
  // from the start, off screen until attached above the list and below every overlay.
  virtual void setSourceLauncherEmptyStateHandlers(std::function<void(SourceLaunchAction)> onSelectAction,
                                                   std::function<void()> onOpenDemoSet) = 0;
  virtual bool isSourceLauncherEmptyStateAttached() const = 0;
  virtual void attachSourceLauncherEmptyState() = 0;
  virtual void detachSourceLauncherEmptyState() = 0;
  // Disabled and "Opening Demo Set..." while in progress, else enabled "Open Demo Set".
  virtual void setOpenDemoSetInProgress(bool inProgress) = 0;

  // Adds the button at the right end of the row, hidden, with its title, style and action.
  virtual void addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) = 0;
  virtual void setModeButtonHidden(TimelineModeButton button, bool hidden) = 0;
  virtual bool isModeButtonHidden(TimelineModeButton button) const = 0;
  virtual void setModeButtonEnabled(TimelineModeButton button, bool enabled) = 0;
  virtual bool isModeButtonEnabled(TimelineModeButton button) const = 0;
  virtual std::string modeButtonTitle(TimelineModeButton button) const = 0;
  virtual void setModeButtonTitle(TimelineModeButton button, const std::string& title) = 0;

  // The table takes clicks and keys only while enabled.
  virtual bool isTableEnabled() const = 0;
  virtual void setTableEnabled(bool enabled) = 0;
  virtual bool isTableFocused() const = 0;
  // Whether the pane is inside a window, which sheets and the keyboard focus need.
  virtual bool hasWindow() const = 0;
  // The table takes the keyboard focus of its window; nothing without a window.
  virtual void focusTable() = 0;
};

}  // namespace quorvel
