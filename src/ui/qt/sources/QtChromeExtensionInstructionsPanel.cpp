/*
 * Keeps a stay-on-top window that helps the user hand a staged folder to the browser. The
 * constructor builds the widgets once, update() refills them for a folder, and show() puts the
 * extensions URL on the clipboard before raising the window. The controller holds the window
 * through a QPointer, so methods that touch it check for null first. Closing the window runs the
 * close handler a single time, and that handler may destroy the controller.
 */
#include "ui/qt/sources/QtChromeExtensionInstructionsPanel.h"

#include <QCloseEvent>
#include <QDrag>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "core/shell/Pasteboard.h"
#include "platform/ProcessLauncher.h"
#include "ui/qt/MonospacedFont.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/settings/SettingsCardView.h"

namespace quorvel {

// ---- The chip ---------------------------------------------------------------------------------------

DraggableFolderChip::DraggableFolderChip() {
  setIcon(QIcon::fromTheme(QStringLiteral("folder"), style()->standardIcon(QStyle::SP_DirIcon)));
  setText(settingsText(ChromeExtensionInstructionsPanel::kChipDefaultTitle));
  setToolTip(settingsText(ChromeExtensionInstructionsPanel::kChipDefaultTooltip));
  setStyleSheet(QStringLiteral("text-align: left; padding-left: 8px; padding-right: 8px;"));
  setFixedHeight(38);
}

// Setting stagedURL_ is also what arms the chip: from then on a left press drags. The name hides
// QWidget::update(), so asking for a repaint through this type needs the qualified call.
void DraggableFolderChip::update(const std::filesystem::path& stagedURL) {
  stagedURL_ = stagedURL;
  setText(settingsText(ChromeExtensionInstructionsPanel::chipTitle(stagedURL)));
  setToolTip(plainTextToolTip(ChromeExtensionInstructionsPanel::chipTooltip(stagedURL)));
}

std::unique_ptr<QMimeData> DraggableFolderChip::dragPasteboardWriter(const std::filesystem::path& folder) {
  auto data = std::make_unique<QMimeData>();
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(folder.string()))});
  return data;
}

// The drag starts on the press itself, with no minimum distance. The base handler is skipped on
// that path, so the button never goes down and a left press on an armed chip emits no clicked().
void DraggableFolderChip::mousePressEvent(QMouseEvent* event) {
  if (!stagedURL_ || event->button() != Qt::LeftButton) {
    QPushButton::mousePressEvent(event);
    return;
  }
  auto* drag = new QDrag(this);
  // QDrag takes ownership of the mime data, hence release().
  drag->setMimeData(dragPasteboardWriter(*stagedURL_).release());
  // The chip as it looks, under the pointer where it was grabbed.
  drag->setPixmap(grab());
  // The pixmap is the whole chip, so widget coordinates fit it unchanged: a press at (30, 12)
  // holds the picture at (30, 12).
  drag->setHotSpot(event->position().toPoint());
  // Copy is the only operation offered and the default, so held keys cannot turn it into a move.
  drag->exec(kDragOperations, Qt::CopyAction);
}

// ---- The window ---------------------------------------------------------------------------------------

ChromeExtensionInstructionsWindow::ChromeExtensionInstructionsWindow(std::function<void()> onClose)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), onClose_(std::move(onClose)) {}

void ChromeExtensionInstructionsWindow::closeEvent(QCloseEvent* event) {
  // The handler is moved out of onClose_ before it runs, so a second close, even one from inside
  // the handler, finds it empty and does nothing.
  QWidget::closeEvent(event);
  // The handler may release the controller; this window outlives the call (deleted later).
  if (std::function<void()> onClose = std::exchange(onClose_, {})) onClose();
}

// ---- The panel ---------------------------------------------------------------------------------------

QtChromeExtensionInstructionsPanel::QtChromeExtensionInstructionsPanel(
    ChromeExtensionInstallFlow::PanelRequest request, Pasteboard& pasteboard, DesktopOpener opener)
    : pasteboard_(pasteboard),
      opener_(std::move(opener)),
      chromeExtensionsURLString_(std::move(request.extensionsURL)),
      panel_(new ChromeExtensionInstructionsWindow(std::move(request.onClose))) {
  panel_->setWindowTitle(settingsText(kTitle));
  // The order matters: update() writes to the labels created here, and its height check measures
  // at the width set by the resize in between.
  configureContent();
  panel_->resize(kWidth, kHeight);
  update(request.stagedURL, request.instructionsText);
}

void QtChromeExtensionInstructionsPanel::fitInstructions() {
  // The height the layout needs, margins included, once the text wraps at the current width. If
  // 360 is needed in a window 300 high, it grows to 360; a later text needing 280 leaves it at
  // 360.
  const int needed = panel_->layout()->totalHeightForWidth(panel_->width());
  if (needed > panel_->height()) panel_->resize(panel_->width(), needed);
}

QtChromeExtensionInstructionsPanel::~QtChromeExtensionInstructionsPanel() {
  if (panel_ != nullptr) {
    // Hidden at once because deleteLater() waits for the event loop, and until then the buttons'
    // lambdas still hold this. hide() sends no close event, so destroying the controller does not
    // run the close handler.
    panel_->hide();
    panel_->deleteLater();
  }
}

void QtChromeExtensionInstructionsPanel::configureContent() {
  // Widgets added to this layout become children of the window and die with it, which clears the
  // QPointers to them.
  auto* stack = new QVBoxLayout(panel_);
  stack->setSpacing(12);
  stack->setContentsMargins(20, 20, 20, 20);

  auto* title = new QLabel(settingsText(kTitle));
  QFont titleFont = title->font();
  titleFont.setPointSize(16);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  stack->addWidget(title);

  instructions_ = plainTextLabel(new QLabel());
  QFont bodyFont = instructions_->font();
  bodyFont.setPointSize(13);
  instructions_->setFont(bodyFont);
  // Wrapping makes the label's height depend on its width, which fitInstructions() relies on.
  instructions_->setWordWrap(true);
  instructions_->setForegroundRole(QPalette::PlaceholderText);
  stack->addWidget(instructions_);

  folderChip_ = new DraggableFolderChip();
  folderChip_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  stack->addWidget(folderChip_, 0, Qt::AlignLeft);

  pathLabel_ = new ElidedLabel(QString(), Qt::ElideMiddle);
  QFont mono = monospacedSystemFont();
  mono.setPointSize(11);
  pathLabel_->setFont(mono);
  pathLabel_->setForegroundRole(QPalette::PlaceholderText);
  stack->addWidget(pathLabel_);

  copyButton_ = new QPushButton(settingsText(kCopyButton));
  revealButton_ = new QPushButton(settingsText(kRevealButton));
  doneButton_ = new QPushButton(settingsText(kDoneButton));
  QObject::connect(copyButton_, &QPushButton::clicked, panel_, [this] { copyExtensionsURL(); });
  QObject::connect(revealButton_, &QPushButton::clicked, panel_, [this] { revealFolder(); });
  // close() can end in the destruction of this controller, so nothing may follow it in the lambda.
  QObject::connect(doneButton_, &QPushButton::clicked, panel_, [this] { panel_->close(); });
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addWidget(copyButton_);
  buttons->addWidget(revealButton_);
  buttons->addStretch(1);
  buttons->addWidget(doneButton_);
  stack->addLayout(buttons);
  // Takes up spare height, keeping the content at the top.
  stack->addStretch(1);
}

void QtChromeExtensionInstructionsPanel::update(const std::filesystem::path& stagedURL,
                                                const std::string& instructionsText) {
  // Stored even when the window has gone, since revealFolder() reads it from here.
  stagedURL_ = stagedURL;
  if (panel_ == nullptr) return;
  instructions_->setText(settingsText(instructionsText));
  folderChip_->update(stagedURL);
  const QString path = QString::fromStdString(stagedURL.string());
  pathLabel_->setText(path);
  pathLabel_->setToolTip(plainTextToolTip(path));
  fitInstructions();
}

// The copy comes before the null check, so the clipboard is filled on each call, window or not.
void QtChromeExtensionInstructionsPanel::show() {
  copyExtensionsURL();
  if (panel_ == nullptr) return;
  // Centred on the first show only; later calls leave the window where the user moved it. A 500 by
  // 400 frame in a 1920 by 1040 area at the origin lands at (710, 320).
  if (!hasShown_) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = panel_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      panel_->move(frame.topLeft());
    }
    hasShown_ = true;
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void QtChromeExtensionInstructionsPanel::copyExtensionsURL() {
  pasteboard_.clearAndSetString(chromeExtensionsURLString_);
}

void QtChromeExtensionInstructionsPanel::revealFolder() {
  // The folder is ours (the stager's), opened in the user's file manager.
  opener_.open(stagedURL_.string(), std::string(kRevealFailedTitle));
}

}  // namespace quorvel
