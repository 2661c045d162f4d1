/*
 * Runs onboarding in one dialog, which either hangs on a host window as a window-modal sheet or
 * stands free, and manages the hint, the event watchers and the intro overlay around it. Each end
 * of the dialog through its finished signal reaches the handler in sheetDidEnd_, while close()
 * merely hides it. The dialog belongs to its host in Qt's object tree and can disappear with it,
 * so dialog_ is tested before most uses. The launch flows are made before the view that points to
 * them and are released after it.
 */
#include "ui/qt/onboarding/QtOnboardingWindow.h"

#include <QApplication>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/SourceLaunchFlows.h"
#include "ui/qt/onboarding/OnboardingSourcesPageViews.h"
#include "ui/qt/onboarding/OnboardingViewController.h"

namespace quorvel {

namespace {

// The onboarding dialog: Escape does not end onboarding (only its buttons and the close button
// do).
class OnboardingDialog final : public QDialog {
 public:
  explicit OnboardingDialog(QWidget* parent) : QDialog(parent) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // QDialog would answer Escape with reject(), which emits finished and so ends the sheet.
    // Accepting the event also keeps it from travelling on to the parent.
    if (event->key() == Qt::Key_Escape) {
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

// The hint over the main window: every click goes through it to what lies below.
class OnboardingPassThroughOverlayView final : public QWidget {
 public:
  explicit OnboardingPassThroughOverlayView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("quorvel.onboarding.excerpt-hint");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 178));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
  }
};

QLabel* onboardingHintLabel(const char* text, int pointSize, bool semibold, int alpha, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(255, 255, 255, alpha));
  label->setPalette(palette);
  return label;
}

// Fades to 0 or 1. The first call creates the effect at the opposite end, 1 - to, so a fade-in to
// 1 starts at 0. Later calls reuse the effect and start from the opacity it has then.
void onboardingFadeHint(QWidget& hint, double to, int milliseconds, std::function<void()> done) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(hint.graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(&hint);
    effect->setOpacity(1 - to);
    hint.setGraphicsEffect(effect);
  }
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(milliseconds);
  fade->setEndValue(to);
  // An empty std::function would throw when called, so it is not connected.
  if (done) QObject::connect(fade, &QPropertyAnimation::finished, &hint, std::move(done));
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// The excerpt's watchers: one filter over every event of the program.
class QtOnboardingWindow::ExcerptMonitor final : public QObject {
 public:
  explicit ExcerptMonitor(OnboardingExcerptMonitorHandlers handlers) : handlers_(std::move(handlers)) {
    qApp->installEventFilter(this);
    // Linux tells no program about the clicks in others: losing the activation stands for them.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state != Qt::ApplicationActive && handlers_.mouseDown) handlers_.mouseDown();
    });
  }
  ~ExcerptMonitor() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        // The press still goes on to its receiver. Qt can pass one click through the filter
        // several times, for the window and then for widgets in it, so the handler must bear
        // repeated calls.
        if (handlers_.mouseDown) handlers_.mouseDown();
        break;
      case QEvent::KeyPress:
        // The key is swallowed only when the handler exists and returns true; otherwise Escape
        // works as usual.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && handlers_.escapePressed &&
            handlers_.escapePressed()) {
          return true;
        }
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  OnboardingExcerptMonitorHandlers handlers_;
};

QtOnboardingWindow::QtOnboardingWindow(QWidget& parentWindow, Services services)
    : services_(std::move(services)) {
  dialog_ = new OnboardingDialog(&parentWindow);
  dialog_->setObjectName("quorvel.onboarding.window");
  dialog_->setWindowTitle(QString::fromUtf8(kTitle));
  dialog_->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  dialog_->setWindowModality(Qt::WindowModal);
  // Closing just hides the dialog, so it can be opened again and view_ stays valid.
  dialog_->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog_->setMinimumSize(kMinimumWidth, kMinimumHeight);
  dialog_->setMaximumSize(kMaximumWidth, kMaximumHeight);
  dialog_->resize(kWidth, kHeight);

  // The sheets of the add-sources tiles open on the onboarding window and refresh the page after.
  OnboardingStepController::Services steps = services_.steps;
  if (services_.makeLaunchFlows) {
    // The captured QPointer yields null once the dialog is gone. The second function tests view_
    // because the view is made only after the flows.
    launchFlows_ = services_.makeLaunchFlows([dialog = dialog_]() -> QWidget* { return dialog.data(); },
                                             [this] {
                                               if (view_ != nullptr)
                                                 view_->sourcesPage().refreshUserSourceState();
                                             });
    steps.launchFlows = launchFlows_.get();
  }
  view_ = new OnboardingViewController(services_.pages, steps, dialog_);
  auto* layout = new QVBoxLayout(dialog_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  QObject::connect(dialog_, &QDialog::finished, dialog_, [this](int) {
    if (sheetDidEnd_) {
      // Called through a copy, since the handler may set a new one with setSheetDidEnd() and would
      // otherwise destroy itself while running.
      std::function<void()> handler = sheetDidEnd_;
      handler();
    }
  });
}

// The order matters. Watchers and handler go first so that nothing is reported during the
// teardown, and the dialog is disconnected before it is deleted. Its deletion takes the view
// along, so view_ is cleared before the flows, whose callback tests it, are released.
QtOnboardingWindow::~QtOnboardingWindow() {
  monitor_.reset();
  sheetDidEnd_ = nullptr;
  if (hint_) delete hint_.data();
  if (dialog_) {
    dialog_->disconnect();
    delete dialog_.data();
  }
  view_ = nullptr;
  // The flows outlive the view that called them.
  launchFlows_.reset();
}

OnboardingStepController& QtOnboardingWindow::stepController() { return view_->controller(); }

// A free-standing dialog can still have its parent, so having one is not enough: the modality
// tells the two cases apart.
bool QtOnboardingWindow::isAttachedAsSheet() const {
  return dialog_ && dialog_->isVisible() && dialog_->parentWidget() != nullptr &&
         dialog_->windowModality() == Qt::WindowModal;
}

bool QtOnboardingWindow::hasSheetHost() const { return dialog_ && dialog_->parentWidget() != nullptr; }

// Needs a live dialog. Shows it as a sheet on the host and returns at once, as open() runs no
// event loop.
void QtOnboardingWindow::hangOn(QWidget& host) {
  if (dialog_->parentWidget() != &host) {
    // The flags are passed along because setParent() without them would turn the dialog into a
    // plain child widget inside the host. Changing the parent also hides it; open() shows it
    // again.
    const Qt::WindowFlags flags = dialog_->windowFlags();
    dialog_->setParent(&host, flags);
  }
  // Set again here because orderFrontFreeStanding() may have made the dialog non-modal.
  dialog_->setWindowModality(Qt::WindowModal);
  dialog_->open();
}

bool QtOnboardingWindow::beginSheet() {
  if (!dialog_ || dialog_->parentWidget() == nullptr) return false;
  hangOn(*dialog_->parentWidget());
  return true;
}

// Tries the dialog's own parent, then the first main window found, then the active window. That
// last one may be the dialog itself, which cannot be its own host, so false is returned then.
bool QtOnboardingWindow::beginSheetOnAnyHost() {
  if (!dialog_) return false;
  QWidget* host = dialog_->parentWidget();
  if (host == nullptr) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMainWindow*>(widget) != nullptr) {
        host = widget;
        break;
      }
    }
  }
  if (host == nullptr) host = QApplication::activeWindow();
  if (host == nullptr || host == dialog_.data()) return false;
  hangOn(*host);
  return true;
}

void QtOnboardingWindow::orderFrontFreeStanding() {
  if (!dialog_) return;
  // Set before show(), as Qt applies the modality when a window is shown.
  dialog_->setWindowModality(Qt::NonModal);
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void QtOnboardingWindow::endSheet() {
  // done() hides the dialog and emits finished, which runs the sheetDidEnd_ handler. That handler
  // is not given the result code.
  if (dialog_) dialog_->done(QDialog::Rejected);
}

void QtOnboardingWindow::close() {
  if (!dialog_) return;
  // Hiding reports no end: only done() does.
  dialog_->hide();
}

// ---- The hint -------------------------------------------------------------------------------------------

QWidget* QtOnboardingWindow::hintHost() const {
  QWidget* host = dialog_ ? dialog_->parentWidget() : nullptr;
  if (host == nullptr) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<QMainWindow*>(widget) != nullptr) host = widget;
  }
  if (host == nullptr) host = QApplication::activeWindow();
  if (auto* main = qobject_cast<QMainWindow*>(host); main != nullptr && main->centralWidget() != nullptr)
    return main->centralWidget();
  return host;
}

bool QtOnboardingWindow::showExcerptHint() {
  // Removes an earlier hint at once, so hint_ stands for one hint at most, even when no host is
  // found below.
  hideExcerptHint(false);
  QWidget* host = hintHost();
  if (host == nullptr) return false;
  auto* hint = new OnboardingPassThroughOverlayView(host);
  auto* stack = new QVBoxLayout(hint);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(4);
  stack->addWidget(onboardingHintLabel(kHintTitle, 13, true, 255, hint));
  stack->addWidget(onboardingHintLabel(kHintDetail, 12, false, 230, hint));
  QSize size = hint->sizeHint();
  // Keeps the side margins in a narrow host: at a width of 300 the hint gets at most 300 - 2 * 24
  // = 252. Below 48 the limit is 0 instead of negative.
  size.setWidth(std::min(size.width(), std::max(0, host->width() - 2 * kHintSideMargin)));
  hint->resize(size);
  hint->move((host->width() - size.width()) / 2, (host->height() - size.height()) / 2);
  hint->show();
  hint->raise();
  hint_ = hint;
  onboardingFadeHint(*hint, 1.0, kHintFadeInMilliseconds, nullptr);
  return true;
}

void QtOnboardingWindow::hideExcerptHint(bool animated) {
  if (!hint_) return;
  // hint_ is cleared before the fade, so the hint counts as gone at once and a new one can be
  // shown while this one fades. The local pointer notices if the host destroys it meanwhile.
  QPointer<QWidget> hint = hint_;
  hint_ = nullptr;
  if (!animated) {
    delete hint.data();
    return;
  }
  onboardingFadeHint(*hint, 0.0, kHintFadeOutMilliseconds, [hint] {
    // Deleted later because this runs inside a signal of the animation, which the hint owns
    // through its effect.
    if (hint) hint->deleteLater();
  });
}

// ---- Watchers and overlay ------------------------------------------------------------------------------

void QtOnboardingWindow::installExcerptMonitors(OnboardingExcerptMonitorHandlers handlers) {
  // Replaces any earlier watchers, whose destructor takes their filter out.
  monitor_ = std::make_unique<ExcerptMonitor>(std::move(handlers));
}

void QtOnboardingWindow::removeExcerptMonitors() { monitor_.reset(); }

// Returns null without a parent window, as the overlay has nothing to lie on. The caller owns the
// result; lastIntroOverlay_ is a bare pointer that holds only as long as the caller keeps the
// overlay. The intro options are copied, so they serve for further overlays too.
std::unique_ptr<OnboardingIntroOverlay> QtOnboardingWindow::makeIntroOverlay(
    OnboardingIntroOverlay::Callbacks callbacks) {
  if (!dialog_ || dialog_->parentWidget() == nullptr) return nullptr;
  auto overlay =
      std::make_unique<QtIntroOverlay>(dialog_->parentWidget(), dialog_.data(), &view_->heroTarget(), false,
                                       std::move(callbacks), services_.intro);
  lastIntroOverlay_ = overlay.get();
  return overlay;
}

std::shared_ptr<OnboardingWindowController> makeQtOnboardingWindowController(
    QWidget& parentWindow, QtOnboardingWindow::Services windowServices,
    OnboardingWindowController::Services controllerServices) {
  return OnboardingWindowController::create(
      std::move(controllerServices),
      std::make_unique<QtOnboardingWindow>(parentWindow, std::move(windowServices)));
}

}  // namespace quorvel
