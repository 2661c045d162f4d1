/*
 * Puts the clipboard, the active window and the settings window behind the interfaces the rest of
 * the program calls. Clipboard writes with a typed form end in one helper that reads the clipboard
 * back to learn whether the write took. The settings window keeps a sidebar list and a stack of
 * panes in the same order, so one row number addresses both, and showPaneAt is where the two are
 * brought into step. Its geometry is read from the settings store in the constructor and written
 * back by saveFrame, after moves and on hiding.
 */
#include "app/qt/QtPlatformServices.h"

#include "app/qt/QtFrameRect.h"
#include "app/qt/QtSettingsSidebar.h"
#include "platform/UserDefaults.h"
#include "ui/qt/WindowPlacement.h"
#include "ui/qt/images/BoundedImageDecoder.h"
#include "ui/qt/preview/OriginalPreviewImages.h"
#include "ui/qt/settings/AISettingsViewController.h"
#include "ui/qt/settings/AboutSettingsViewController.h"
#include "ui/qt/settings/AppearanceSettingsViewController.h"
#include "ui/qt/settings/MaintenanceSettingsViewController.h"
#include "ui/qt/settings/PrivacySettingsViewController.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/qt/settings/WebAccessSettingsViewController.h"
#include "ui/qt/sources/SourcesSettingsViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

#include <string>

namespace quorvel {

void QtPasteboard::clearAndSetString(const std::string& text) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

// Only a null QString becomes nullopt; text that is empty but not null comes back as an empty
// string.
std::optional<std::string> QtPasteboard::string() const {
  const QString text = QApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text.toStdString();
}

namespace {

// Hands the data to the clipboard, which owns it from then on; true when the clipboard now offers
// the form (a clipboard that cannot take it, as without a window system, offers nothing).
bool putOnClipboard(QMimeData* data, const QString& form) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setMimeData(data);
  // setMimeData reports no result, so reading the clipboard back is the only test of success here.
  // After a failure it is cleared again, so no other content is left to be pasted by mistake.
  const QMimeData* held = clipboard->mimeData();
  if (held != nullptr && held->hasFormat(form)) return true;
  clipboard->clear();
  return false;
}

}  // namespace

bool QtPasteboard::clearAndSetData(const std::string& mimeType, const std::string& bytes) {
  // Cleared before the type is checked: a call with an empty type returns false, yet the old
  // content is gone.
  QApplication::clipboard()->clear();
  if (mimeType.empty()) return false;
  auto* data = new QMimeData();
  const QString form = QString::fromStdString(mimeType);
  // The explicit length keeps zero bytes inside the data, and QByteArray makes its own copy, so
  // the caller's string need not outlive the call.
  data->setData(form, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return putOnClipboard(data, form);
}

bool QtPasteboard::clearAndSetImage(const std::string& bytes) {
  // The original preview's image, read within its bounds and never as SVG.
  const std::optional<QImage> image =
      decodeBoundedImage(bytes, {kQtRasterImageFormats, kMaxOriginalPreviewImagePixels});
  // Cleared whether or not the bytes decoded, so a refused image leaves an empty clipboard rather
  // than the previous copy.
  QApplication::clipboard()->clear();
  if (!image) return false;
  auto* data = new QMimeData();
  data->setImageData(*image);
  // This is the format name under which QMimeData lists an image set with setImageData, so it is
  // the one to look for when reading back.
  return putOnClipboard(data, QStringLiteral("application/x-qt-image"));
}

bool QtPasteboard::clearAndSetFileURLs(const std::vector<std::filesystem::path>& files) {
  const std::string list = fileURLList(files);
  QApplication::clipboard()->clear();
  if (list.empty()) return false;
  auto* data = new QMimeData();
  const QString form = QString::fromLatin1(kFileURLListType);
  // The list as written, so every address keeps the escapes fileURLList gave it.
  data->setData(form, QByteArray(list.data(), static_cast<qsizetype>(list.size())));
  return putOnClipboard(data, form);
}

KeyWindow QtApplicationWindows::keyWindow() const {
  QWidget* active = QApplication::activeWindow();
  if (active == nullptr) return KeyWindow::none;
  // When the callback has no main window to give, it returns null and an active window counts as
  // other.
  return active == mainWindow_() ? KeyWindow::main : KeyWindow::other;
}

void QtApplicationWindows::performCloseOfKeyWindow() {
  QWidget* active = QApplication::activeWindow();
  if (active != nullptr && active != mainWindow_()) active->close();
}

QtSettingsWindow::QtSettingsWindow(SettingsPaneServices services)
    : QWidget(nullptr, Qt::Window), services_(std::move(services)) {
  setObjectName(settingsText(SettingsWindowController::kFrameAutosaveName));
  setWindowTitle(settingsText(SettingsWindowController::kTitle));
  // Closing only hides the window: the controller keeps it.
  setAttribute(Qt::WA_DeleteOnClose, false);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  sidebar_ = new QtSettingsSidebar(this);
  sidebar_->setFixedWidth(SettingsWindowController::kSidebarWidth);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  // A thin grey divider, not a black line.
  divider->setFrameShadow(QFrame::Sunken);
  tabs_ = new QStackedWidget(this);
  tabs_->setMinimumWidth(SettingsWindowController::kMinimumPaneWidth);
  layout->addWidget(sidebar_);
  layout->addWidget(divider);
  layout->addWidget(tabs_, 1);

  // Panes are created in their own order but stored by sidebar row. The loop after this one adds
  // them to the stack by row, which is what makes a stack index equal to a sidebar row.
  for (SettingsPane pane : kSettingsPaneCreationOrder) {
    switch (pane) {
      case SettingsPane::appearance:
        panes_[sidebarRow(pane)] = new AppearanceSettingsViewController(services_);
        break;
      case SettingsPane::privacy:
        panes_[sidebarRow(pane)] = new PrivacySettingsViewController(services_);
        break;
      case SettingsPane::about:
        panes_[sidebarRow(pane)] = new AboutSettingsViewController(services_);
        break;
      case SettingsPane::maintenance:
        panes_[sidebarRow(pane)] = new MaintenanceSettingsViewController(services_);
        break;
      case SettingsPane::sources:
        panes_[sidebarRow(pane)] = new SourcesSettingsViewController(services_);
        break;
      case SettingsPane::ai:
        panes_[sidebarRow(pane)] = new AISettingsViewController(services_);
        break;
      case SettingsPane::webAccess:
        panes_[sidebarRow(pane)] = new WebAccessSettingsViewController(services_);
        break;
    }
  }
  for (QWidget* pane : panes_) tabs_->addWidget(pane);
  // Must follow the addWidget loop, because paneDescriptors reads the titles from the stack.
  sidebar_->setPanes(paneDescriptors());

  // The sidebar and the tab area mirror each other; each side does nothing when the other
  // already shows the row, so neither sets the other off again.
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && row != tabs_->currentIndex()) showPaneAt(row);
    // Told of each row change, including -1 when no row is current, and also of changes made from
    // code. The handler is still unset while the constructor selects the first row.
    if (onSelect_) onSelect_(row);
  });
  showPaneAt(0);

  setMinimumSize(SettingsWindowController::kMinimumContentWidth,
                 SettingsWindowController::kMinimumContentHeight);
  setMaximumWidth(SettingsWindowController::kMaximumContentWidth);
  resize(SettingsWindowController::kContentWidth, SettingsWindowController::kContentHeight);
  if (services_.defaults != nullptr) {
    std::vector<FrameRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
      screens.push_back(frameRectOf(screen->geometry()));
    }
    // Without a usable stored frame placed_ stays false, and the first show centres the window
    // instead.
    if (const auto frame = SettingsWindowController::restoredFrame(
            services_.defaults->string(SettingsWindowController::kFrameKey), screens)) {
      setGeometry(frame->x, frame->y, frame->width, frame->height);
      placed_ = true;
    }
  }
  // A drag moves the window many times; its place is stored once it rests.
  frameSaver_ = new QTimer(this);
  frameSaver_->setSingleShot(true);
  // Each move restarts the wait: moves at 0, 200 and 400 ms lead to one save at about 900 ms.
  frameSaver_->setInterval(500);
  connect(frameSaver_, &QTimer::timeout, this, [this] { saveFrame(); });
}

QtSettingsWindow::~QtSettingsWindow() = default;

// QWidget::show is not virtual, so a call through a QWidget pointer skips this placement; call it
// through this class or SettingsWindowView.
void QtSettingsWindow::show() {
  // The size is settled before centring, since the centred position depends on it. A window that
  // already has a place is not moved again.
  if (!placed_ && !isVisible()) {
    // Left to the window manager, it would open where it finds room (openbox: a free corner).
    reclampAndLayout();
    WindowPlacement::openOverOpener(*this);
    placed_ = true;
  }
  QWidget::show();
  raise();
  reclampAndLayout();
  // Once more when the window system has placed the window.
  QTimer::singleShot(0, this, [this] { reclampAndLayout(); });
}

void QtSettingsWindow::activateApplication() { activateWindow(); }

void QtSettingsWindow::selectPane(SettingsPane pane) {
  const int row = sidebarRow(pane);
  if (row != tabs_->currentIndex()) showPaneAt(row);
  // showPaneAt has already done this when the pane changed; the call matters when the pane was
  // current but the list had another row selected.
  sidebar_->selectRow(row);
}

void QtSettingsWindow::setSidebarSelectionHandler(std::function<void(int row)> handler) {
  onSelect_ = std::move(handler);
}

int QtSettingsWindow::selectedIndex() const { return tabs_->currentIndex(); }

QWidget* QtSettingsWindow::pane(SettingsPane pane) const { return panes_[sidebarRow(pane)]; }

std::vector<SettingsPaneDescriptor> QtSettingsWindow::paneDescriptors() const {
  std::vector<std::string> titles;
  for (int index = 0; index < tabs_->count(); ++index)
    titles.push_back(tabs_->widget(index)->windowTitle().toStdString());
  return SettingsPaneIcons::paneDescriptors(titles);
}

void QtSettingsWindow::reclampAndLayout() {
  // Only the width is forced; the height the user chose is kept.
  if (width() != SettingsWindowController::kContentWidth)
    resize(SettingsWindowController::kContentWidth, height());
  if (QLayout* own = layout()) own->activate();
}

void QtSettingsWindow::showPaneAt(int index) {
  // The view is loaded before the pane becomes current, so panes nobody opens are not asked to
  // load theirs.
  if (auto* pane = qobject_cast<SettingsPaneViewController*>(tabs_->widget(index))) pane->loadViewIfNeeded();
  // The stack changes before the sidebar: if selectRow emits currentRowChanged, the handler finds
  // the row already current and does not call back into here.
  tabs_->setCurrentIndex(index);
  sidebar_->selectRow(index);
}

void QtSettingsWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // Moves made while hidden, such as restoring or centring, start no timer. A resize that does not
  // move the window starts none either; the new height is stored with the next move or on hiding.
  if (isVisible()) frameSaver_->start();
}

void QtSettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Saving at once keeps a move made less than 500 ms before closing, and stopping the timer
  // avoids a second save.
  frameSaver_->stop();
  saveFrame();
}

void QtSettingsWindow::saveFrame() {
  if (services_.defaults == nullptr) return;
  // geometry() leaves out the window manager's frame, matching the setGeometry call that restores
  // it; mixing in frameGeometry() would shift the window at each run.
  const std::string text = main_window_frame::formatFrameString(frameRectOf(geometry()));
  if (services_.defaults->string(SettingsWindowController::kFrameKey) != text) {
    services_.defaults->setString(SettingsWindowController::kFrameKey, text);
  }
}

}  // namespace quorvel
