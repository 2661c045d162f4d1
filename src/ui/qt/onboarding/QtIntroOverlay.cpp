/*
 * Builds the overlay as one panel of nested widgets and carries out the controller's orders on it:
 * placing, playing, muting, gliding and fading. The controller calls in through the surface
 * overrides, and a click on the mute button goes back to it through toggleMute(). The panel is a
 * child of the parent window and can vanish with it, so the bare pointers to the inner widgets
 * hold only while panel_ is not null, and the overrides that use them test that first. Calls that
 * carry a completion run it at once when the panel is gone, so that the controller's sequence is
 * not left waiting.
 */
#include "ui/qt/onboarding/QtIntroOverlay.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "ui/qt/onboarding/OnboardingPageStyle.h"
#include "ui/qt/onboarding/QtIntroAnimationView.h"

namespace quorvel {

namespace {

// A plain view filled with one colour, round when given a radius.
class IntroOverlayFill final : public QWidget {
 public:
  IntroOverlayFill(QColor color, int radius, QWidget* parent)
      : QWidget(parent), color_(color), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    if (radius_ > 0) {
      painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    } else {
      painter.drawRect(rect());
    }
  }

 private:
  QColor color_;
  int radius_;
};

QRect introOverlayQRect(const IntroOverlayRect& rect) {
  return QRect(static_cast<int>(std::floor(rect.x)), static_cast<int>(std::floor(rect.y)),
               static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
}

IntroOverlayRect introOverlayRect(const QRect& rect) {
  return IntroOverlayRect{static_cast<double>(rect.x()), static_cast<double>(rect.y()),
                          static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

// Returns the widget's opacity effect, adding one at full opacity on first use. A widget holds a
// single graphics effect and setGraphicsEffect() deletes the one before, so calling this on a
// widget with another kind of effect would remove that effect.
QGraphicsOpacityEffect* introOverlayOpacity(QWidget& widget) {
  if (auto* existing = qobject_cast<QGraphicsOpacityEffect*>(widget.graphicsEffect())) return existing;
  auto* effect = new QGraphicsOpacityEffect(&widget);
  effect->setOpacity(1);
  widget.setGraphicsEffect(effect);
  return effect;
}

}  // namespace

QtIntroOverlay::QtIntroOverlay(QWidget* parentWindow, QWidget* onboardingWindow, QWidget* targetView,
                               bool initiallyMuted, Callbacks callbacks, Options options)
    : parentWindow_(parentWindow), onboardingWindow_(onboardingWindow), targetView_(targetView) {
  // The parent owns the panel: when that window is destroyed the panel and all its children go
  // too, and panel_ turns null by itself. With a null parent the destructor alone deletes it.
  panel_ = new QWidget(parentWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                         Qt::NoDropShadowWindowHint);
  panel_->setObjectName("quorvel.intro.overlay");
  panel_->setAttribute(Qt::WA_TranslucentBackground);
  panel_->setAttribute(Qt::WA_DeleteOnClose, false);
  // The panel is a window of its own, so its geometry is in screen coordinates, as frameGeometry()
  // is.
  if (parentWindow != nullptr) panel_->setGeometry(parentWindow->frameGeometry());

  scrim_ = new IntroOverlayFill(
      QColor(0, 0, 0, static_cast<int>(std::lround(255 * OnboardingIntroOverlayController::kScrimOpacity))),
      0, panel_);
  scrim_->setObjectName("quorvel.intro.scrim");
  auto* fill = new QVBoxLayout(panel_);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(scrim_);

  // Left out of the panel's layout on purpose: the scrim stretches with the panel, while this
  // container is placed and animated by hand.
  shadowContainer_ = new QWidget(panel_);
  shadowContainer_->setObjectName("quorvel.intro.video-frame");
  auto* shadow = new QGraphicsDropShadowEffect(shadowContainer_);
  shadow->setColor(QColor(0, 0, 0, static_cast<int>(std::lround(255 * 0.28))));
  shadow->setBlurRadius(kShadowRadius);
  shadow->setOffset(0, kShadowOffset);
  shadowContainer_->setGraphicsEffect(shadow);
  // A second container inside the shadowed one, because the shadow already takes the outer
  // widget's only effect slot. The fade of the movie puts its opacity effect here.
  maskContainer_ = new QWidget(shadowContainer_);
  auto* maskLayout = new QVBoxLayout(shadowContainer_);
  maskLayout->setContentsMargins(0, 0, 0, 0);
  maskLayout->addWidget(maskContainer_);
  QtIntroAnimationView::Options viewOptions;
  viewOptions.resourcesDirectory = std::move(options.resourcesDirectory);
  viewOptions.clock = options.clock;
  viewOptions.mainQueue = options.mainQueue;
  introView_ = new QtIntroAnimationView(std::move(viewOptions), maskContainer_);
  auto* viewLayout = new QVBoxLayout(maskContainer_);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  viewLayout->addWidget(introView_);

  // Half the side as radius, 24 / 2 = 12, makes the square fill a full circle. The alpha is 255 *
  // 0.35 = 89.25, rounded to 89.
  muteHit_ = new IntroOverlayFill(QColor(0, 0, 0, static_cast<int>(std::lround(255 * 0.35))), kMuteSide / 2,
                                  maskContainer_);
  muteHit_->setObjectName("quorvel.intro.mute");
  muteHit_->setFixedSize(kMuteSide, kMuteSide);
  muteButton_ = new QToolButton(muteHit_);
  muteButton_->setAutoRaise(true);
  muteButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  muteButton_->setIconSize(QSize(12, 12));
  muteButton_->setGeometry(0, 0, kMuteSide, kMuteSide);
  muteButton_->setStyleSheet("QToolButton { border: none; background: transparent; color: white; }");
  // The lambda reads controller_ when the click comes, so it can be connected before the
  // controller exists.
  QObject::connect(muteButton_, &QToolButton::clicked, muteButton_, [this] { controller_->toggleMute(); });

  // The overlay steps aside while another program is in front.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, panel_,
                   [this](Qt::ApplicationState state) {
                     // Without panelShown_, activating the program would bring up a panel that was
                     // not yet shown or was already closed. Hiding here leaves the flag set, so
                     // the panel returns with the next activation.
                     if (!panel_ || !panelShown_) return;
                     panel_->setVisible(state == Qt::ApplicationActive);
                   });

  // The controller gets this object as its surface, so the widgets must all exist by now. The
  // first frame needs the controller's side length and therefore comes after it.
  controller_ = OnboardingIntroOverlayController::create(*this, initiallyMuted, std::move(callbacks));
  setVideoFrame(IntroOverlayRect{0, 0, controller_->videoSide(), controller_->videoSide()});
}

// The controller stops first, while the panel can still take its calls. Deleting the panel then
// frees the whole widget tree; if the parent window already took it, the pointer is null and the
// delete does nothing.
QtIntroOverlay::~QtIntroOverlay() {
  controller_->stop();
  delete panel_.data();
}

// ---- IntroOverlaySurface -----------------------------------------------------------------------------

std::optional<IntroOverlayRect> QtIntroOverlay::parentFrame() const {
  if (!parentWindow_) return std::nullopt;
  return introOverlayRect(parentWindow_->frameGeometry());
}

void QtIntroOverlay::showPanel(const IntroOverlayRect& frame) {
  if (!panel_) return;
  panel_->setGeometry(introOverlayQRect(frame));
  // From here on the activation handler may hide and show the panel.
  panelShown_ = true;
  panel_->show();
  panel_->raise();
  // The onboarding window opens right after: the overlay stays above it.
  QTimer::singleShot(0, panel_, [panel = panel_] {
    if (panel) panel->raise();
  });
}

void QtIntroOverlay::setVideoFrame(const IntroOverlayRect& frame) {
  // Everything but the panel goes with it when the parent window is destroyed.
  if (!panel_) return;
  // The frame is in the panel's coordinates. It is set before the mute control is placed, which
  // reads the new width.
  shadowContainer_->setGeometry(introOverlayQRect(frame));
  placeMuteControl();
}

void QtIntroOverlay::placeMuteControl() {
  if (!panel_) return;
  // Measured from the outer container, which the mask container fills without margins but may only
  // match after the next layout pass. At a width of 400 the control lands at x = 400 - 10 - 24 =
  // 366, y = 10.
  muteHit_->move(shadowContainer_->width() - kMuteInset - kMuteSide, kMuteInset);
  muteHit_->raise();
}

IntroOverlayRect QtIntroOverlay::videoFrame() const {
  if (!panel_) return {};
  return introOverlayRect(shadowContainer_->geometry());
}

// Gives the target's rectangle in panel coordinates, or nothing when there is no place to glide
// to: a target or panel that is gone, a target not embedded in a window, or a window that is not
// visible.
std::optional<IntroOverlayRect> QtIntroOverlay::targetRectInOverlaySpace() const {
  if (!targetView_ || !panel_) return std::nullopt;
  QWidget* window = targetView_->window();
  if (window == nullptr || window == targetView_.data() || !window->isVisible()) return std::nullopt;
  // The two widgets sit in different windows, so the way leads through screen coordinates: a
  // target at (500, 300) and a panel at (100, 50) give (400, 250).
  const QPoint topLeft = panel_->mapFromGlobal(targetView_->mapToGlobal(QPoint(0, 0)));
  return IntroOverlayRect{static_cast<double>(topLeft.x()), static_cast<double>(topLeft.y()),
                          static_cast<double>(targetView_->width()),
                          static_cast<double>(targetView_->height())};
}

void QtIntroOverlay::playOnce(IntroAnimationView::CompletionHandler onFinished) {
  if (!panel_) {
    // Runs before playOnce() returns, so callers must be ready for a completion within the call.
    onFinished(std::nullopt);
    return;
  }
  introView_->playOnce(std::move(onFinished));
}

void QtIntroOverlay::stopMovie() {
  if (panel_) introView_->stop();
}

void QtIntroOverlay::setMovieMuted(bool muted) {
  if (panel_) introView_->setIsMuted(muted);
}

void QtIntroOverlay::showMuteState(std::string_view symbolName, std::string_view accessibilityLabel) {
  if (!panel_) return;
  // Any symbol other than the muted one shows the plain volume icon. The symbol's name is kept as
  // a property, since the picture itself comes from the widget style.
  const bool muted = symbolName == OnboardingIntroOverlayController::kMutedSymbol;
  muteButton_->setIcon(
      muteButton_->style()->standardIcon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
  muteButton_->setProperty("symbolName", OnboardingPageStyle::qtText(symbolName));
  muteButton_->setAccessibleName(OnboardingPageStyle::qtText(accessibilityLabel));
  muteButton_->setToolTip(OnboardingPageStyle::qtText(accessibilityLabel));
}

void QtIntroOverlay::hideMuteButton() {
  if (panel_) muteHit_->hide();
}

void QtIntroOverlay::animateVideoTransform(const IntroOverlayTransform& transform,
                                           std::chrono::milliseconds duration, std::function<void()> done) {
  if (!panel_) {
    done();
    return;
  }
  // Animates the real geometry, not a painted transform, so videoFrame() follows the glide. The
  // end is the transform applied to the frame as it is now. The container is parent and context,
  // so if it is destroyed in mid-glide the animation ends with it and done is not called.
  auto* glide = new QPropertyAnimation(shadowContainer_, "geometry", shadowContainer_);
  glide->setDuration(static_cast<int>(duration.count()));
  glide->setEasingCurve(QEasingCurve::InOutQuad);
  glide->setStartValue(shadowContainer_->geometry());
  glide->setEndValue(introOverlayQRect(transform.applied(videoFrame())));
  QObject::connect(glide, &QPropertyAnimation::finished, shadowContainer_, std::move(done));
  glide->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtIntroOverlay::fadeOutScrim(std::chrono::milliseconds duration) {
  if (!panel_) return;
  QGraphicsOpacityEffect* effect = introOverlayOpacity(*scrim_);
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(static_cast<int>(duration.count()));
  fade->setEasingCurve(QEasingCurve::InOutQuad);
  // No start value is set, so the animation begins at the effect's current opacity.
  fade->setEndValue(0.0);
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtIntroOverlay::fadeOutVideo(std::chrono::milliseconds duration, std::function<void()> done) {
  if (!panel_) {
    done();
    return;
  }
  // Fades the mask container, with the movie and the mute control in it; an opacity effect on the
  // outer container would replace its shadow.
  QGraphicsOpacityEffect* effect = introOverlayOpacity(*maskContainer_);
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(static_cast<int>(duration.count()));
  fade->setEasingCurve(QEasingCurve::InOutQuad);
  fade->setEndValue(0.0);
  QObject::connect(fade, &QPropertyAnimation::finished, maskContainer_, std::move(done));
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// The flag is cleared first so that a later activation does not show the panel again. The panel
// does not delete itself on close, so the widgets last until the destructor or the parent's end.
void QtIntroOverlay::closePanel() {
  panelShown_ = false;
  if (panel_) {
    panel_->hide();
    panel_->close();
  }
}

}  // namespace quorvel
