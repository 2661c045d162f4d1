/*
 * Shows one walkthrough card beside an anchor. The constructor builds the window with its texts
 * and buttons, show sizes and places it, fadeIn animates it once it is visible, and close hides
 * it. The window is a separate widget held by a QPointer, since Qt destroys it together with its
 * parent, so the methods check it before use. The translucent flag given at construction decides
 * between a margin with a shadow and a bare card with a mask. A closing from outside travels from
 * the window's events to the handler, which close removes first.
 */
#include "app/qt/QtWalkthroughCard.h"

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

namespace {

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// Keeps the application's font family but sets the size in pixels, the unit of the card's fixed
// width, so the wrapping does not depend on the font's point size.
QFont pixelFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget.setPalette(palette);
}

// The rounded card: its background and border, drawn under the texts and buttons.
class CardSurface final : public QWidget {
 public:
  CardSurface(const QtWalkthroughCard::Look& look, QWidget* parent) : QWidget(parent), look_(look) {
    setObjectName("quorvel.walkthrough.card");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half of it would fall outside the widget and be cut off.
    // With a border of 1 the rectangle moves in by 0.5 on each side.
    const double inset = QtWalkthroughCard::kBorderWidth / 2.0;
    painter.setPen(QPen(look_.border, QtWalkthroughCard::kBorderWidth));
    painter.setBrush(look_.background);
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                            QtWalkthroughCard::kCornerRadius, QtWalkthroughCard::kCornerRadius);
  }

 private:
  QtWalkthroughCard::Look look_;
};

}  // namespace

// ---- The anchor over a widget -----------------------------------------------------------------------

FrameRect QtWidgetAnchorView::bounds() const {
  if (!widget_) return FrameRect{};
  return FrameRect{0, 0, widget_->width(), widget_->height()};
}

bool QtWidgetAnchorView::isShownInWindow() const { return widget_ && widget_->isVisible(); }

// The rectangle is in the widget's coordinates; only its corner is mapped and the size stays. With
// the widget's origin at (300, 200) on screen, a corner at (10, 5) becomes (310, 205). Without a
// widget the rectangle comes back unmapped.
FrameRect QtWidgetAnchorView::rectOnScreen(const FrameRect& rect) const {
  if (!widget_) return rect;
  const QPoint topLeft = widget_->mapToGlobal(QPoint(rect.x, rect.y));
  return FrameRect{topLeft.x(), topLeft.y(), rect.width, rect.height};
}

// ---- The tool window ----------------------------------------------------------------------------------

// Frameless, translucent around the card so the shadow shows, never taking the keyboard from the
// main window (whose Escape ends the tour). Reports once when something else closes or hides it.
class QtWalkthroughCard::Window final : public QWidget {
 public:
  Window(QWidget* parent, bool translucent)
      : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName("quorvel.walkthrough.window");
    if (translucent) setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A tool window stays when its parent window is hidden; the card goes with it.
    if (parent != nullptr) {
      // The filter goes on the top-level window, because the given parent may be only a child
      // inside it.
      parentWindow_ = parent->window();
      parentWindow_->installEventFilter(this);
    }
  }

  std::function<void()> closedFromOutside;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The hide() below is one by the program, so it reaches hideEvent and is reported from there.
    // The parent's event is only watched and still goes on to the parent.
    if (watched == parentWindow_ && event->type() == QEvent::Hide && !event->spontaneous() && isVisible())
      hide();
    return QWidget::eventFilter(watched, event);
  }
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    // Closing also hides the window, so hideEvent follows with the same news; report lets only the
    // first one through.
    if (event->isAccepted()) report();
  }
  // A hide by the program (its parent window hid) closes the card; one by the window system (the
  // parent minimised) does not.
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) report();
  }

 private:
  void report() {
    // The handler is moved out before it runs, so a close or hide from inside it finds nothing
    // left to report, and the function stays alive while it runs.
    if (std::function<void()> handler = std::exchange(closedFromOutside, nullptr)) handler();
  }

  QPointer<QWidget> parentWindow_;
};

// ---- The card -------------------------------------------------------------------------------------------

QtWalkthroughCard::Look QtWalkthroughCard::look(WalkthroughStyle style, const QPalette& palette) {
  // This look ignores the palette: black on nearly white, even under a dark theme.
  if (style == WalkthroughStyle::excerpt) {
    return Look{withAlpha(Qt::black, 0.9),  withAlpha(Qt::black, 0.75), withAlpha(Qt::black, 0.14),
                withAlpha(Qt::white, 0.97), withAlpha(Qt::black, 0.25), 18};
  }
  const QColor primary = palette.color(QPalette::Active, QPalette::WindowText);
  // The clear background of the standard card shows the tool window's own background; secondary
  // text is the primary text at half strength.
  return Look{primary,
              withAlpha(primary, 0.5),
              withAlpha(primary, 0.1),
              palette.color(QPalette::Active, QPalette::Window),
              withAlpha(Qt::black, 0.12),
              8};
}

QPoint QtWalkthroughCard::placement(const QRect& anchorOnScreen, WalkthroughAnchorEdge edge,
                                    const QSize& cardSize, const QRect& screenArea) {
  // Summed by hand because QRect::bottom() and right() give the last pixel inside, one less than
  // these edges.
  const int areaBottom = screenArea.y() + screenArea.height();
  const int areaRight = screenArea.x() + screenArea.width();
  const int below = anchorOnScreen.y() + anchorOnScreen.height() + kAnchorGap;
  const int above = anchorOnScreen.y() - kAnchorGap - cardSize.height();
  const bool fitsBelow = below + cardSize.height() <= areaBottom;
  const bool fitsAbove = above >= screenArea.y();

  int y = 0;
  // The preferred side wins when it fits and also when neither does. Take an area from 0 to 800,
  // an anchor at y 700 and 30 high, and a card 200 high: below is 736 and would end at 936, so it
  // does not fit; above is 494 and does, so a bottom anchor gets 494.
  if (edge == WalkthroughAnchorEdge::bottom) {
    y = fitsBelow || !fitsAbove ? below : above;
  } else {
    y = fitsAbove || !fitsBelow ? above : below;
  }
  // An anchor at x 20, 40 wide, with a card 400 wide gives 20 + 20 - 200 = -160, which the next
  // step moves to the area's left edge.
  int x = anchorOnScreen.x() + anchorOnScreen.width() / 2 - cardSize.width() / 2;

  // Into the area; a card larger than the area keeps its top-left corner in it.
  x = std::max(screenArea.x(), std::min(x, areaRight - cardSize.width()));
  y = std::max(screenArea.y(), std::min(y, areaBottom - cardSize.height()));
  return QPoint(x, y);
}

QtWalkthroughCard::QtWalkthroughCard(const WalkthroughCardContent& content, WalkthroughStyle style,
                                     Handlers handlers, QWidget* parent, bool translucent)
    : handlers_(std::move(handlers)) {
  auto* window = new Window(parent, translucent);
  window_ = window;
  window->closedFromOutside = handlers_.closedFromOutside;
  Look cardLook = look(style, window->palette());
  if (!translucent) {
    // Nothing shows through: the card's own colour, whole, and no shadow to draw.
    cardLook.background.setAlpha(255);
    cardLook.shadowRadius = 0;
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, cardLook.background);
    window->setPalette(palette);
  }

  // The margins use the radius as settled above. With a radius of 18 they are 18 at the left, top
  // and right and 24 below, so the window is 436 wide around the card of 400. In an opaque window
  // they are all 0 and the card fills it, which the mask in show relies on.
  auto* outer = new QVBoxLayout(window);
  // Room for the shadow around the card, deeper below where it falls.
  outer->setContentsMargins(cardLook.shadowRadius, cardLook.shadowRadius, cardLook.shadowRadius,
                            translucent ? cardLook.shadowRadius + kShadowOffsetY : 0);
  // The window always has its layout's preferred size and cannot be resized by hand; its height
  // follows the texts and buttons.
  outer->setSizeConstraint(QLayout::SetFixedSize);

  auto* card = new CardSurface(cardLook, window);
  card_ = card;
  card->setFixedWidth(kWidth);
  if (translucent) {
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setColor(cardLook.shadow);
    shadow->setBlurRadius(cardLook.shadowRadius);
    shadow->setOffset(kShadowOffsetX, kShadowOffsetY);
    card->setGraphicsEffect(shadow);
  }
  outer->addWidget(card);

  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(10);

  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  header->setAlignment(Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(6);
  texts->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* title = new QLabel(QString::fromStdString(content.title), card);
  title->setObjectName("quorvel.walkthrough.title");
  // Without this QLabel guesses the format and would read markup in the content's text.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setFont(pixelFont(kTitlePixelSize, QFont::DemiBold));
  setTextColor(*title, cardLook.title);
  texts->addWidget(title);

  // An empty message makes no scroll area at all, so no gap is left under the title.
  if (!content.message.empty()) {
    // Made without a parent: setWidget below gives it to the scroll area, which then owns it.
    auto* message = new QLabel(QString::fromStdString(content.message));
    message->setObjectName("quorvel.walkthrough.message");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setFont(pixelFont(kTextPixelSize));
    setTextColor(*message, cardLook.message);

    auto* scroll = new QScrollArea(card);
    scroll->setObjectName("quorvel.walkthrough.messageScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    message->setAutoFillBackground(false);
    scroll->setWidget(message);
    // As tall as the whole text, up to the maximum; beyond it the text scrolls.
    const int textWidth = kWidth - 2 * kPadding;
    // The width is 400 - 24 = 376. A text that needs 90 at that width gets 90; one that needs 500
    // gets 220 and scrolls. The font has to be set before this, since the height is worked out
    // from it.
    scroll->setFixedHeight(std::min(kMessageMaximumHeight, message->heightForWidth(textWidth)));
    texts->addWidget(scroll);
  }
  header->addLayout(texts, 1);
  stack->addLayout(header);

  // A card without actions has neither the divider nor the button row.
  if (!content.actions.empty()) {
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    stack->addWidget(divider);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    // The stretch comes first and takes the spare width, pushing the buttons to the end of the
    // row; they keep the order of the actions.
    buttons->addStretch(1);
    for (const TipAction& action : content.actions) {
      auto* button = new QPushButton(QString::fromStdString(action.title), card);
      button->setObjectName(QString::fromStdString("quorvel.walkthrough.action." + action.identifier));
      button->setFont(pixelFont(kTextPixelSize));
      button->setFocusPolicy(Qt::NoFocus);
      // The handler is copied: the card may be destroyed by the click it reports.
      QObject::connect(button, &QPushButton::clicked, button,
                       [pressed = handlers_.actionPressed, identifier = action.identifier,
                        guard = QPointer<QWidget>(window)] {
                         // A click counts only while the window is shown. After close it is hidden
                         // but may still exist, and the guard turns null once it is destroyed.
                         if (guard && guard->isVisible() && pressed) pressed(identifier);
                       });
      buttons->addWidget(button);
    }
    stack->addLayout(buttons);
  }
  window->adjustSize();
}

// close takes the window off the screen at once, though its deletion waits for the loop. If the
// parent has already destroyed the window, both steps do nothing.
QtWalkthroughCard::~QtWalkthroughCard() {
  close();
  if (window_) window_->deleteLater();
}

// The cast holds because window_ is set only in the constructor, and there to a Window.
QtWalkthroughCard::Window* QtWalkthroughCard::cardWindow() const {
  return static_cast<Window*>(window_.data());
}

void QtWalkthroughCard::show(const WalkthroughAnchor& anchor) {
  Window* window = cardWindow();
  // Without a window, a card or an anchor view the call changes nothing.
  if (window == nullptr || card_ == nullptr || anchor.view == nullptr) return;
  const FrameRect onScreen = anchor.view->rectOnScreen(anchor.rect);
  const QRect anchorRect(onScreen.x, onScreen.y, onScreen.width, onScreen.height);

  // The screen under the anchor's centre comes first. screenAt gives null for a point outside
  // every screen; then the parent's screen is used, then the primary one, and with no screen at
  // all the anchor's own rectangle stands in for the area.
  const QScreen* screen = QGuiApplication::screenAt(anchorRect.center());
  if (screen == nullptr && window->parentWidget() != nullptr) screen = window->parentWidget()->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : anchorRect;

  // The layout must have run before placement: the card's size and its position inside the window,
  // both read below, are not final until then.
  window->adjustSize();
  if (QLayout* layout = window->layout()) layout->activate();
  const QPoint origin = placement(anchorRect, anchor.edge, card_->size(), area);
  // The window reaches beyond the card by the shadow's margins: those stay in the area too.
  QPoint windowOrigin = origin - card_->pos();
  // Keeping the margins in the area can move the card off the spot that placement chose. With a
  // left margin of 18 and an area starting at 0, a card placed at x 0 puts the window at -18; the
  // window moves to 0 and the card ends up at 18.
  windowOrigin.setX(
      std::max(area.x(), std::min(windowOrigin.x(), area.x() + area.width() - window->width())));
  windowOrigin.setY(
      std::max(area.y(), std::min(windowOrigin.y(), area.y() + area.height() - window->height())));
  // The attribute was set from the constructor's translucent flag and serves here as its record.
  if (!window->testAttribute(Qt::WA_TranslucentBackground)) {
    // The opaque window is the card: its corners are cut away.
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(card_->size())), kCornerRadius, kCornerRadius);
    // Masks are in window coordinates; the path may start at (0, 0) because the card fills an
    // opaque window. It is made on each show, after the layout has settled the card's size.
    window->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
  }
  // Moved before it is shown, so it does not first appear in another place.
  window->move(windowOrigin);
  window->show();
}

bool QtWalkthroughCard::isShown() const { return window_ && window_->isVisible(); }

// Does something only after show. The opacity drops to 0 at once, before the animation's first
// step. The animation is a child of the window, so it goes with it if the window is destroyed
// midway; otherwise it deletes itself at the end.
void QtWalkthroughCard::fadeIn() {
  if (!isShown()) return;
  window_->setWindowOpacity(0.0);
  auto* animation = new QPropertyAnimation(window_.data(), "windowOpacity", window_.data());
  animation->setDuration(kFadeInMilliseconds);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// May be called again without effect. The window is kept, so show can bring it back, but the
// handler is not restored: a later closing from outside is then not reported.
void QtWalkthroughCard::close() {
  Window* window = cardWindow();
  if (window == nullptr) return;
  // The handler goes first, so this closing is never reported as one from outside.
  window->closedFromOutside = nullptr;
  window->hide();
}

QRect QtWalkthroughCard::cardGeometry() const {
  if (!card_) return QRect();
  return QRect(card_->mapToGlobal(QPoint(0, 0)), card_->size());
}

// Platforms other than xcb answer true without asking anything. On xcb a missing connection or a
// failed reply counts as no compositing, which leads to the opaque card.
bool QtWalkthroughCard::displayComposites() {
#if QT_CONFIG(xcb)
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  // A compositing manager owns the selection "_NET_WM_CM_S<n>" of each screen it composites.
  const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
  for (int screen = 0; screen < screens; ++screen) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // The argument 1 asks for the atom only if it exists. A name no client has ever used gives
    // XCB_ATOM_NONE, so no manager can own that selection and the screen is skipped.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (atom == nullptr) continue;
    const xcb_atom_t selection = atom->atom;
    // Replies are allocated by xcb and freed by the caller, so the atom is copied out first.
    std::free(atom);
    if (selection == XCB_ATOM_NONE) continue;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    // One composited screen is enough for the whole display.
    if (owned) return true;
  }
  return false;
#else
  return true;
#endif
}

WalkthroughCardFactory qtWalkthroughCardFactory(QWidget* parent) {
  // The factory can outlive the parent window; the guard then gives null and the card is made
  // without a parent. The display is asked again for each card, so a compositing manager started
  // or stopped between two cards is noticed.
  return [guard = QPointer<QWidget>(parent)](const WalkthroughCardContent& content, WalkthroughStyle style,
                                             WalkthroughCardView::Handlers handlers) {
    return std::make_unique<QtWalkthroughCard>(content, style, std::move(handlers), guard.data(),
                                               QtWalkthroughCard::displayComposites());
  };
}

}  // namespace quorvel
