#include "ui/qt/preview/QuickLookWindow.h"

#include "ui/qt/WindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace quorvel {

QuickLookPanelWindow::QuickLookPanelWindow(QuickLookWindowManager& manager,
                                           std::unique_ptr<OriginalPreviewModel> model,
                                           const OriginalPreviewWidget::Services& services)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      manager_(manager) {
  setObjectName(QStringLiteral("quickLookWindow"));
  setWindowTitle(QStringLiteral("Quick Look"));
  resize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  preview_ = new OriginalPreviewWidget(std::move(model), services, this);
  layout->addWidget(preview_);
  qApp->installEventFilter(this);
}

QuickLookPanelWindow::~QuickLookPanelWindow() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

QuickLookWindowManager::Key QuickLookPanelWindow::managerKey(int qtKey) {
  using Key = QuickLookWindowManager::Key;
  switch (qtKey) {
    case Qt::Key_Return:
      return Key::returnKey;
    case Qt::Key_Enter:
      return Key::enter;
    case Qt::Key_Space:
      return Key::space;
    case Qt::Key_Escape:
      return Key::escape;
    case Qt::Key_Down:
      return Key::down;
    case Qt::Key_Up:
      return Key::up;
    default:
      return Key::other;
  }
}

bool QuickLookPanelWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
    return QWidget::eventFilter(watched, event);
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != this) return QWidget::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (manager_.handleKeyDown(managerKey(key->key()))) return true;
  return QWidget::eventFilter(watched, event);
}

void QuickLookPanelWindow::closeEvent(QCloseEvent* event) {
  // Only hidden, and reused on the next show.
  event->ignore();
  manager_.close();
}

QuickLookWindowController::QuickLookWindowController(QuickLookWindowManager& manager,
                                                     std::unique_ptr<OriginalPreviewModel> model,
                                                     const OriginalPreviewWidget::Services& services)
    : window_(std::make_unique<QuickLookPanelWindow>(manager, std::move(model), services)) {}

QuickLookWindowController::~QuickLookWindowController() = default;

void QuickLookWindowController::show(std::int64_t itemId) {
  window_->preview().model().show(itemId, OriginalPreviewModel::LoadPolicy::immediate);
  // Every show centres the window over the window it was opened from (the one that opened it last
  // while the panel itself has the focus), made smaller where the screen's available area is smaller
  // than the window (a laptop's screen, say), so that all of it can be seen and moved; on that area's
  // centre when no window of the program opened it.
  if (QWidget* opener = WindowPlacement::openerOf(*window_)) opener_ = opener;
  WindowPlacement::openOverOpener(*window_, opener_.data());
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QuickLookWindowController::update(std::int64_t itemId) {
  window_->preview().model().show(itemId, OriginalPreviewModel::LoadPolicy::debounced);
}

void QuickLookWindowController::hide() {
  window_->preview().model().show(std::nullopt, OriginalPreviewModel::LoadPolicy::immediate);
  window_->hide();
}

}  // namespace quorvel
