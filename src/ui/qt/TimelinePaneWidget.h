// The timeline pane on Qt: the timeline table below the 44-point strip over which the status header
// pill and the row of mode buttons float, the loading overlay in the middle, the start-up progress
// card at the top, the label of a chat prompt that found nothing and the slot of the empty state.
// It is the controller's TimelineSurface: it makes the controller load its view when built, and
// fits the table's column the first time it is shown. Floating views are placed in resizeEvent
// (TimelinePaneLayout). Main thread only.
#pragma once

#include <QWidget>

#include <map>
#include <memory>

#include "ui/timeline/TimelineSurface.h"

class QFrame;
class QLabel;
class QPushButton;
class QHBoxLayout;

namespace quorvel {

class ProgressOverlayView;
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
  ProgressOverlayView& progressOverlay() const { return *progressOverlay_; }
  QWidget& buttonRow() const { return *buttonRow_; }
  // Null for a button the controller did not add.
  QPushButton* modeButton(TimelineModeButton button) const;
  QFrame& statusHeaderPill() const { return *pill_; }
  QLabel& statusHeaderLabel() const { return *pillLabel_; }
  QLabel& chatEmptyLabel() const { return *chatEmptyLabel_; }
  // Where the empty state of a Set without sources is shown; hidden while empty.
  QWidget& emptyStateSlot() const { return *emptyStateSlot_; }

  // ---- TimelineSurface ----
  TimelineTableSurface& table() override;
  void setLoadingOverlayHidden(bool hidden) override;
  void setProgressOverlayHidden(bool hidden) override;
  void setProgressOverlayOnClose(std::function<void()> onClose) override;
  void addModeButton(const TimelineModeButtonSpec& spec, std::function<void()> action) override;
  void setModeButtonHidden(TimelineModeButton button, bool hidden) override;
  bool isTableEnabled() const override;
  void setTableEnabled(bool enabled) override;
  bool isTableFocused() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void placeFloatingViews();

  std::shared_ptr<TimelineViewController> controller_;
  TimelineTableView* table_;
  QWidget* emptyStateSlot_;
  QWidget* loadingOverlay_;
  ProgressOverlayView* progressOverlay_;
  QWidget* buttonRow_;
  QHBoxLayout* buttonLayout_;
  QFrame* pill_;
  QLabel* pillLabel_;
  QLabel* chatEmptyLabel_;
  std::map<TimelineModeButton, QPushButton*> buttons_;
  bool didAppear_ = false;
};

}  // namespace quorvel
