// The detail sidebar's widgets: the header with its title, subtitle and three-tab control, a
// separator, and the Summary, Original and Chat panes in a stack below it, with an overlay that
// eats input while the panes are dimmed. It draws the controller's presentation record and hands
// the tab control's clicks back to it. The panes are made by the caller; without a chat pane the
// Chat tab shows a stand-in. Main thread only.
#pragma once

#include <QWidget>

#include <memory>

#include "ui/sidebar/SidebarController.h"

class QGraphicsOpacityEffect;
class QLabel;
class QStackedWidget;
class QTabBar;
class QFrame;

namespace quorvel {

class SidebarWidget final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTitlePointSize = 15;
  static constexpr int kSubtitlePointSize = 11;
  static constexpr int kMargin = 12;

  // The widget takes the two panes as its children; the controller is started already or later.
  SidebarWidget(std::shared_ptr<SidebarController> controller, QWidget* summaryPane, QWidget* originalPane,
                QWidget* parent = nullptr);
  // With the chat pane in the Chat tab (a stand-in when null).
  SidebarWidget(std::shared_ptr<SidebarController> controller, QWidget* summaryPane, QWidget* originalPane,
                QWidget* chatPane, QWidget* parent);
  ~SidebarWidget() override;

  SidebarController& controller() const { return *controller_; }
  QLabel& titleLabel() const { return *titleLabel_; }
  QLabel& subtitleLabel() const { return *subtitleLabel_; }
  QTabBar& tabBar() const { return *tabBar_; }
  QFrame& separator() const { return *separator_; }
  QStackedWidget& paneStack() const { return *paneStack_; }
  QWidget& summaryPane() const { return *summaryPane_; }
  QWidget& originalPane() const { return *originalPane_; }
  QWidget& chatPane() const { return *chatPane_; }
  QWidget& interactionOverlay() const { return *overlay_; }
  double paneOpacity() const;

  // The tab's rectangle in the tab control's coordinates, for the walkthrough's card.
  SidebarSegmentRect segmentRect(SidebarTab tab) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildLayout(QWidget* summaryPane, QWidget* originalPane, QWidget* chatPane);
  void render();
  void placeOverlay();

  std::shared_ptr<SidebarController> controller_;
  QLabel* titleLabel_ = nullptr;
  QLabel* subtitleLabel_ = nullptr;
  QTabBar* tabBar_ = nullptr;
  QFrame* separator_ = nullptr;
  QStackedWidget* paneStack_ = nullptr;
  QWidget* summaryPane_ = nullptr;
  QWidget* originalPane_ = nullptr;
  QWidget* chatPane_ = nullptr;
  QWidget* overlay_ = nullptr;
  QGraphicsOpacityEffect* paneOpacityEffect_ = nullptr;
  // Set while render() moves the tab control, whose signal is then no user's click.
  bool rendering_ = false;
};

}  // namespace quorvel
