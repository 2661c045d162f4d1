// The timeline pane's views without a window system for the controller's tests: it keeps what the
// controller set (texts, visibility, the handlers of the buttons and the empty state) for the test
// to read and to press.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/RecordingTimelineTableSurface.h"
#include "ui/timeline/TimelineSurface.h"

namespace quorvel::testing_support {

// Keeps what the setters receive in public fields and answers the queries from those same fields,
// drawing nothing. Control runs both ways: the controller calls the overrides and the test then
// reads the fields, or the test calls a stored handler or changes a field such as window or
// enabled to steer what the controller sees next. Mode buttons live in a list of specs plus maps
// keyed by button, which addModeButton fills together. Nothing is locked, so calls and reads must
// not overlap between threads.
class RecordingTimelineSurface final : public TimelineSurface {
 public:
  // The arguments of one progress update as a single value, so a test can compare them all at
  // once.
  struct ProgressContent {
    std::string title;
    std::optional<std::string> detail;
    std::optional<double> percent;
    bool operator==(const ProgressContent&) const = default;
  };

  RecordingTimelineTableSurface tableValue;
  bool loadingHidden = true;
  std::string loadingText;
  // Starts as showing, unlike the loading overlay, so a true value here means that someone hid it.
  bool progressHidden = false;
  // Empty until the first update; hiding the overlay leaves the last content in place.
  std::optional<ProgressContent> progress;
  bool progressDismissHidden = false;
  std::function<void()> onClose;
  std::string headerText;
  bool headerHidden = true;
  bool chatEmptyHidden = true;
  bool searchEmptyHidden = true;
  // This and the next handler are empty until the controller sets them, and calling an empty
  // std::function throws std::bad_function_call.
  std::function<void(SourceLaunchAction)> onSelectAction;
  std::function<void()> onOpenDemoSet;
  bool emptyStateAttached = false;
  // Counts attach calls and is not lowered by detaching: attach, detach, attach leaves 2 here.
  int emptyStateAttachments = 0;
  bool demoInProgress = false;
  bool enabled = true;
  // In the order they were added. Adding the same button twice gives two entries here, while the
  // maps keep the later values.
  std::vector<TimelineModeButtonSpec> buttons;
  std::map<TimelineModeButton, std::function<void()>> actions;
  std::map<TimelineModeButton, bool> hidden;
  std::map<TimelineModeButton, bool> buttonEnabled;
  std::map<TimelineModeButton, std::string> titles;
  bool window = true;
  int tableFocusRequests = 0;

  // The loading overlay's text while it shows; none while hidden.
  std::optional<std::string> loading() const {
    // An overlay that shows with an empty text gives an empty string, which differs from none.
    return loadingHidden ? std::nullopt : std::optional<std::string>(loadingText);
  }

  TimelineTableSurface& table() override { return tableValue; }
  void setLoadingOverlayHidden(bool value) override { loadingHidden = value; }
  void setLoadingOverlayText(const std::string& text) override { loadingText = text; }
  void setProgressOverlayHidden(bool value) override { progressHidden = value; }
  bool isProgressOverlayHidden() const override { return progressHidden; }
  void updateProgressOverlay(const std::string& title, const std::optional<std::string>& detail,
                             std::optional<double> percent) override {
    progress = ProgressContent{title, detail, percent};
  }
  void setProgressOverlayDismissHidden(bool value) override { progressDismissHidden = value; }
  void setProgressOverlayOnClose(std::function<void()> value) override { onClose = std::move(value); }
  void setStatusHeader(const std::string& text, bool value) override {
    headerText = text;
    headerHidden = value;
  }
  void setChatEmptyLabelHidden(bool value) override { chatEmptyHidden = value; }
  void setSearchEmptyLabelHidden(bool value) override { searchEmptyHidden = value; }
  void setSourceLauncherEmptyStateHandlers(std::function<void(SourceLaunchAction)> select,
                                           std::function<void()> openDemo) override {
    onSelectAction = std::move(select);
    onOpenDemoSet = std::move(openDemo);
  }
  bool isSourceLauncherEmptyStateAttached() const override { return emptyStateAttached; }
  void attachSourceLauncherEmptyState() override {
    emptyStateAttached = true;
    ++emptyStateAttachments;
  }
  void detachSourceLauncherEmptyState() override { emptyStateAttached = false; }
  void setOpenDemoSetInProgress(bool value) override { demoInProgress = value; }
  void addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) override {
    buttons.push_back(spec);
    actions[spec.button] = std::move(action);
    // A button starts hidden and enabled whatever was set for it earlier, so the controller has to
    // show it after adding it.
    hidden[spec.button] = true;
    buttonEnabled[spec.button] = true;
    // Later title changes go to this map only; the spec in buttons keeps the first title.
    titles[spec.button] = std::string(spec.title);
  }
  void setModeButtonHidden(TimelineModeButton button, bool value) override { hidden[button] = value; }
  bool isModeButtonHidden(TimelineModeButton button) const override {
    const auto found = hidden.find(button);
    // A button that has no entry counts as hidden, and the lookup uses find so that asking adds
    // none.
    return found == hidden.end() || found->second;
  }
  void setModeButtonEnabled(TimelineModeButton button, bool value) override { buttonEnabled[button] = value; }
  bool isTableEnabled() const override { return enabled; }
  void setTableEnabled(bool value) override { enabled = value; }
  // Stays false even after focusTable(); requests for focus show only in tableFocusRequests.
  bool isTableFocused() const override { return false; }
  bool isModeButtonEnabled(TimelineModeButton button) const override {
    const auto found = buttonEnabled.find(button);
    // A button that has no entry counts as disabled.
    return found != buttonEnabled.end() && found->second;
  }
  std::string modeButtonTitle(TimelineModeButton button) const override {
    const auto found = titles.find(button);
    return found == titles.end() ? std::string() : found->second;
  }
  void setModeButtonTitle(TimelineModeButton button, const std::string& title) override {
    titles[button] = title;
  }
  bool hasWindow() const override { return window; }
  void focusTable() override {
    // Without a window the request is dropped and not counted.
    if (window) ++tableFocusRequests;
  }
};

}  // namespace quorvel::testing_support
