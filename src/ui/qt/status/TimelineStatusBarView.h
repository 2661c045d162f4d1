// The main window's 44-point status bar in Qt: the OpenRouter and web-server indicators, the gate,
// totals, retry button, processing, cost and selection labels on the left, the walkthrough and
// feedback buttons on the right. It owns the TimelineStatusController (made from the program's
// collaborators), copies its state onto the widgets and reports clicks to it; the retry button
// pops up the retry menu the controller builds. Texts from outside show as written: labels are
// plain text and tooltips escaped. A label the bar has no room for is shortened at its end with
// "…", its whole text in its tooltip. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

#include "ui/status/TimelineStatusController.h"

class QLabel;
class QMenu;

namespace quorvel {

// The 22 × 22 dot of the online service: an 8-point circle outlined in the tertiary label colour
// and filled by the state, with a 4-point grey dot near the top-right corner while a retry is
// pending in the idle state.
class OpenRouterStatusIndicatorButton final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit OpenRouterStatusIndicatorButton(QWidget* parent = nullptr);

  void setIndicator(const OpenRouterIndicatorState& state, bool retryPending, const std::string& toolTip);
  const OpenRouterIndicatorState& healthState() const { return state_; }
  bool retryPending() const { return retryPending_; }
  QSize sizeHint() const override { return QSize(22, 22); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OpenRouterIndicatorState state_;
  bool retryPending_ = false;
};

// The web server's symbol, tinted by its state; each state's icon is made once (again only when its
// tint changes with the palette) and set only when the state changes.
class WebAccessStatusIndicatorButton final : public QPushButton {
  Q_OBJECT
 public:
  explicit WebAccessStatusIndicatorButton(QWidget* parent = nullptr);

  void setIndicator(WebAccessIndicatorState state, const std::string& toolTip);
  WebAccessIndicatorState indicatorState() const { return state_; }
  QSize sizeHint() const override { return QSize(22, 22); }

 private:
  struct CachedIcon {
    QRgb tint = 0;
    QIcon icon;
  };

  WebAccessIndicatorState state_ = WebAccessIndicatorState::inactive;
  // The tint of the icon shown; nothing before the first state.
  std::optional<QRgb> shownTint_;
  std::array<CachedIcon, 3> icons_;
};

class TimelineStatusBarView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 44;

  TimelineStatusBarView(TimelineStatusController::Collaborators collaborators, QWidget* parent = nullptr);
  ~TimelineStatusBarView() override;

  TimelineStatusController& controller() const { return *controller_; }
  // The widget of an anchor view.
  QWidget* anchorWidget(StatusBarAnchorView view) const;
  // The widget a status walkthrough step (13 to 17) points at; null for any other step.
  QWidget* walkthroughWidget(int step) const;

  OpenRouterStatusIndicatorButton* openRouterIndicator() const { return openRouterIndicator_; }
  WebAccessStatusIndicatorButton* webAccessIndicator() const { return webAccessIndicator_; }
  QLabel* gateLabel() const { return gateLabel_; }
  QLabel* totalsLabel() const { return totalsLabel_; }
  QLabel* processingLabel() const { return processingLabel_; }
  QLabel* costLabel() const { return costLabel_; }
  QLabel* selectionLabel() const { return selectionLabel_; }
  QPushButton* retryButton() const { return retryButton_; }
  QPushButton* walkthroughButton() const { return walkthroughButton_; }
  QPushButton* feedbackButton() const { return feedbackButton_; }

  // The retry menu as it would pop up now; null when there is nothing to offer. The caller owns it.
  QMenu* makeRetryMenu(QWidget* parent) const;

 private:
  void apply();
  void showRetryMenu();

  std::shared_ptr<TimelineStatusController> controller_;
  OpenRouterStatusIndicatorButton* openRouterIndicator_ = nullptr;
  WebAccessStatusIndicatorButton* webAccessIndicator_ = nullptr;
  QLabel* gateLabel_ = nullptr;
  QLabel* totalsLabel_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QLabel* processingLabel_ = nullptr;
  QLabel* costLabel_ = nullptr;
  QLabel* selectionLabel_ = nullptr;
  QPushButton* walkthroughButton_ = nullptr;
  QPushButton* feedbackButton_ = nullptr;
};

}  // namespace quorvel
