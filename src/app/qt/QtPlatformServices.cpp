#include "app/qt/QtPlatformServices.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>

#include <string>

namespace quorvel {

namespace {

// The panes in the order of SettingsPane; the settings subsystem fills them.
constexpr const char* kPaneTitles[] = {"Sources", "AI", "Web Server"};

}  // namespace

void QtPasteboard::clearAndSetString(const std::string& text) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

std::optional<std::string> QtPasteboard::string() const {
  const QString text = QApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text.toStdString();
}

KeyWindow QtApplicationWindows::keyWindow() const {
  QWidget* active = QApplication::activeWindow();
  if (active == nullptr) return KeyWindow::none;
  return active == mainWindow_() ? KeyWindow::main : KeyWindow::other;
}

void QtApplicationWindows::performCloseOfKeyWindow() {
  QWidget* active = QApplication::activeWindow();
  if (active != nullptr && active != mainWindow_()) active->close();
}

QtSettingsWindow::QtSettingsWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName(QString::fromUtf8(SettingsWindowController::kFrameAutosaveName.data(),
                                  static_cast<int>(SettingsWindowController::kFrameAutosaveName.size())));
  setWindowTitle(QString::fromUtf8(SettingsWindowController::kTitle.data(),
                                   static_cast<int>(SettingsWindowController::kTitle.size())));
  // Closing only hides the window: the controller keeps it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QHBoxLayout(this);
  sidebar_ = new QListWidget(this);
  panes_ = new QStackedWidget(this);
  for (const char* title : kPaneTitles) {
    sidebar_->addItem(title);
    auto* pane = new QLabel(title, panes_);
    pane->setAlignment(Qt::AlignCenter);
    pane->setEnabled(false);
    panes_->addWidget(pane);
  }
  sidebar_->setFixedWidth(200);
  layout->addWidget(sidebar_);
  layout->addWidget(panes_, 1);
  connect(sidebar_, &QListWidget::currentRowChanged, panes_, &QStackedWidget::setCurrentIndex);
  setMinimumSize(SettingsWindowController::kMinimumContentWidth,
                 SettingsWindowController::kMinimumContentHeight);
  setMaximumWidth(SettingsWindowController::kMaximumContentWidth);
  resize(SettingsWindowController::kContentWidth, SettingsWindowController::kContentHeight);
}

void QtSettingsWindow::show() {
  QWidget::show();
  raise();
}

void QtSettingsWindow::activateApplication() { activateWindow(); }

void QtSettingsWindow::selectPane(SettingsPane pane) { sidebar_->setCurrentRow(static_cast<int>(pane)); }

int QtSettingsWindow::selectedIndex() const { return panes_->currentIndex(); }

}  // namespace quorvel
