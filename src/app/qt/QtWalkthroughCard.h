// The walkthrough's card in Qt: title, message and buttons on a rounded card 400 points wide with a
// border and a shadow, in a frameless tool window that closes only when told. It opens at the
// anchor's edge (below the toolbar and the sidebar, above the status bar), the whole window within
// the screen's available area. Where windows cannot be translucent (X11 without a compositing
// manager, whose server shows a translucent window's clear parts black) the window is the opaque
// card itself, its corners cut by a mask, without the shadow. Also the anchor view over a widget
// that the panes answer with. Main thread only.
#pragma once

#include "app/window/MainWindowPanes.h"
#include "app/window/WalkthroughCardView.h"

#include <QColor>
#include <QPalette>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace quorvel {

// A widget as a walkthrough anchor's view.
class QtWidgetAnchorView final : public WalkthroughAnchorView {
 public:
  explicit QtWidgetAnchorView(QWidget* widget = nullptr) : widget_(widget) {}

  void setWidget(QWidget* widget) { widget_ = widget; }
  QWidget* widget() const { return widget_; }
  // The widget's own rectangle; empty without a widget.
  FrameRect bounds() const;

  bool isShownInWindow() const override;
  FrameRect rectOnScreen(const FrameRect& rect) const override;

 private:
  QPointer<QWidget> widget_;
};

class QtWalkthroughCard final : public WalkthroughCardView {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kPadding = 12;
  static constexpr int kCornerRadius = 14;
  static constexpr int kBorderWidth = 1;
  static constexpr int kShadowOffsetX = 0;
  static constexpr int kShadowOffsetY = 6;
  static constexpr int kMessageMaximumHeight = 220;
  static constexpr int kTitlePixelSize = 14;
  static constexpr int kTextPixelSize = 12;
  // Between the anchor's edge and the card.
  static constexpr int kAnchorGap = 6;
  static constexpr int kFadeInMilliseconds = 180;

  // The colours and shadow of one look; the standard look follows the palette.
  struct Look {
    QColor title;
    QColor message;
    QColor border;
    QColor background;
    QColor shadow;
    int shadowRadius = 0;
  };
  static Look look(WalkthroughStyle style, const QPalette& palette);

  // Where the card's top-left corner goes: centred on the anchor, at its bottom or top edge; on the
  // other side when the preferred one has no room and the other has; then moved into the area.
  static QPoint placement(const QRect& anchorOnScreen, WalkthroughAnchorEdge edge, const QSize& cardSize,
                          const QRect& screenArea);

  // Whether the windows of this display can show what lies below their clear parts: false on X11
  // while no compositing manager owns the screen's selection, true elsewhere.
  static bool displayComposites();

  // The window's parent is the main window, so the card stays above it. Translucent: with the
  // shadow around the card; otherwise opaque.
  QtWalkthroughCard(const WalkthroughCardContent& content, WalkthroughStyle style, Handlers handlers,
                    QWidget* parent, bool translucent = true);
  // Closes as close() does; the window goes on the next turn of the loop, so a button may destroy
  // the card from its own click.
  ~QtWalkthroughCard() override;
  QtWalkthroughCard(const QtWalkthroughCard&) = delete;
  QtWalkthroughCard& operator=(const QtWalkthroughCard&) = delete;

  void show(const WalkthroughAnchor& anchor) override;
  bool isShown() const override;
  void fadeIn() override;
  void close() override;

  // The tool window, for tests; null once Qt destroyed it.
  QWidget* window() const { return window_; }
  // The card inside the window (without the shadow's margins), in global coordinates.
  QRect cardGeometry() const;

 private:
  class Window;

  Window* cardWindow() const;

  QPointer<QWidget> window_;
  QPointer<QWidget> card_;
  Handlers handlers_;
};

// Makes the cards of the walkthrough above the given window, translucent where the display
// composites.
WalkthroughCardFactory qtWalkthroughCardFactory(QWidget* parent);

}  // namespace quorvel
