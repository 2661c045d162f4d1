// The timeline pane on Qt: the timeline table below the 44-point strip over which the status header
// pill and the row of mode buttons float, the loading overlay in the middle, the start-up progress
// card at the top, the label of a chat prompt that found nothing and the empty state of a Set
// without sources, which lies above the table and below every other floating view.
// It is the controller's TimelineSurface: it makes the controller load its view when built, and
// fits the table's column the first time it is shown. Floating views are placed in resizeEvent
// (TimelinePaneLayout). Main thread only.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/timeline/TimelineSurface.h"

class QFrame;
class QLabel;
class QPushButton;
class QHBoxLayout;

namespace quorvel {

class ElidedLabel;

class ProgressOverlayView;
class TimelineSourceLauncherEmptyStateView;
class TimelineTableView;
class TimelineViewController;

class TimelinePaneWidget final : public QWidget, public TimelineSurface {
 public:
  // The dynamic property a mode button's style is named under: "prominent" or "plain".
  static constexpr const char* kButtonStyleProperty = "quorvelButtonStyle";

  // Builds the views and has the controller load its view on them and start following the program.
  explicit TimelinePaneWidget(std::shared_ptr<TimelineViewController> controller, QWidget* parent = nullptr);
  ~TimelinePaneWidget() override;

  TimelineViewController& controller() const { return *controller_; }
  TimelineTableView& tableView() const { return *table_; }
  QWidget& loadingOverlay() const { return *loadingOverlay_; }
  QLabel& loadingOverlayLabel() const { return *loadingLabel_; }
  ProgressOverlayView& progressOverlay() const { return *progressOverlay_; }
  QWidget& buttonRow() const { return *buttonRow_; }
  // Null for a button the controller did not add.
  QPushButton* modeButton(TimelineModeButton button) const;
  QFrame& statusHeaderPill() const { return *pill_; }
  ElidedLabel& statusHeaderLabel() const { return *pillLabel_; }
  QLabel& chatEmptyLabel() const { return *chatEmptyLabel_; }
  QLabel& searchEmptyLabel() const { return *searchEmptyLabel_; }
  // Hidden while detached.
  TimelineSourceLauncherEmptyStateView& sourceLauncherEmptyState() const { return *emptyState_; }

  // ---- TimelineSurface ----
  TimelineTableSurface& table() override;
  void setLoadingOverlayHidden(bool hidden) override;
  void setLoadingOverlayText(const std::string& text) override;
  void setProgressOverlayHidden(bool hidden) override;
  bool isProgressOverlayHidden() const override;
  void updateProgressOverlay(const std::string& title, const std::optional<std::string>& detail,
                             std::optional<double> percent) override;
  void setProgressOverlayDismissHidden(bool hidden) override;
  void setProgressOverlayOnClose(std::function<void()> onClose) override;
  void setStatusHeader(const std::string& text, bool hidden) override;
  void setChatEmptyLabelHidden(bool hidden) override;
  void setSearchEmptyLabelHidden(bool hidden) override;
  void setSourceLauncherEmptyStateHandlers(std::function<void(SourceLaunchAction)> onSelectAction,
                                           std::function<void()> onOpenDemoSet) override;
  bool isSourceLauncherEmptyStateAttached() const override;
  void attachSourceLauncherEmptyState() override;
  void detachSourceLauncherEmptyState() override;
  void setOpenDemoSetInProgress(bool inProgress) override;
  void addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) override;
  void setModeButtonHidden(TimelineModeButton button, bool hidden) override;
  bool isModeButtonHidden(TimelineModeButton button) const override;
  void setModeButtonEnabled(TimelineModeButton button, bool enabled) override;
  bool isTableEnabled() const override;
  void setTableEnabled(bool enabled) override;
  bool isModeButtonEnabled(TimelineModeButton button) const override;
  std::string modeButtonTitle(TimelineModeButton button) const override;
  void setModeButtonTitle(TimelineModeButton button, const std::string& title) override;
  bool hasWindow() const override;
  void focusTable() override;
  bool isTableFocused() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void placeFloatingViews();

  std::shared_ptr<TimelineViewController> controller_;
  TimelineTableView* table_;
  TimelineSourceLauncherEmptyStateView* emptyState_;
  QWidget* loadingOverlay_;
  QLabel* loadingLabel_;
  ProgressOverlayView* progressOverlay_;
  QWidget* buttonRow_;
  QHBoxLayout* buttonLayout_;
  QFrame* pill_;
  ElidedLabel* pillLabel_;
  QLabel* chatEmptyLabel_;
  QLabel* searchEmptyLabel_;
  std::map<TimelineModeButton, QPushButton*> buttons_;
  bool didAppear_ = false;
};

}  // namespace quorvel
