// Keeps the program's windows within the available area of their screen (the screen less its panels
// and docks), frame and all: a window asked to be larger than the area is made smaller (never below
// its minimum size), and one that would reach past an edge is moved in. The window's own placement
// (centred, beside an anchor, restored) stands while it fits. WindowAreaKeeper applies it to every
// window as it is shown. Main thread only.
#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

namespace quorvel {

struct WindowPlacement {
  // The client rectangle (the window without its frame) that fits: client grown by frame within
  // area, shrunk to at most the area less the frame but not below minimum, then moved by as little
  // as brings the frame inside; a frame larger than the area keeps to its top left corner.
  static QRect fittedClientRect(const QRect& client, const QMargins& frame, const QSize& minimum,
                                const QRect& area);

  // The frame the window manager draws around the window: the window's own once the platform
  // knows it, else that of another visible window of the program with a frame (the window manager
  // decorates them alike), none for a frameless window or when nothing is known yet.
  static QMargins frameMargins(const QWidget& window);

  // Fits the top-level window into the available area of its screen (the screen under its centre,
  // else its own, else the primary one); with centred, the fitted window is centred in that area.
  static void fitIntoAvailableArea(QWidget& window, bool centred = false);

  // The window a dialog belongs to: the visible window of its parent widget; none for a window
  // that is no dialog or has no such parent.
  static QWidget* sheetOwner(const QWidget& window);
  // Centres the window, frame and all, over owner's frame. Placed explicitly, so a window manager
  // keeps it there instead of placing it by its own rule (openbox's puts it at a free corner).
  static void centreOver(QWidget& window, const QWidget& owner);

  // The window the user opens the window from: the active one (a dialog stands for the window it
  // belongs to), unless that is the window itself or hidden; none then.
  static QWidget* openerOf(const QWidget& window);
  // Centres the window over its opener (openerOf, else fallback when that is visible) and fits it
  // into its screen's area; centred in that area when there is neither.
  static void openOverOpener(QWidget& window, const QWidget* fallback = nullptr);
};

// Fits every top-level window of the application as it is shown (pop-up menus and tool tips place
// themselves), a dialog centred over the window it belongs to first, as a sheet opens on its
// window. One per application; it removes itself when destroyed.
class WindowAreaKeeper final : public QObject {
 public:
  explicit WindowAreaKeeper(QObject* application);
  ~WindowAreaKeeper() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QObject* application_;
};

}  // namespace quorvel
