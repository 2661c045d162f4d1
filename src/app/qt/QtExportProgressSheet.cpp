/*
 * Shows an export's progress in a window-modal dialog that user input alone cannot close. A click
 * on Cancel, Escape and a close request all lead to cancelPressed() while the button is enabled;
 * it changes the texts, then calls the owner's callback, and the dialog stays up until endSheet().
 * The dialog can be deleted along with the window it is shown on, so the sheet holds it and its
 * widgets through QPointer and tests dialog_ before touching them.
 */
#include "app/qt/QtExportProgressSheet.h"

#include "app/qt/QtMainWindowFactory.h"
#include "ui/qt/PlainText.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QString>
#include <QVBoxLayout>

#include <cmath>
#include <string>
#include <utility>

namespace quorvel {

namespace {

QString qt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Long texts are cut by the sheet's width instead of widening it.
void letWidthCut(QLabel& label) { label.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); }

}  // namespace

// ---- The dialog ---------------------------------------------------------------------------------

QtSheetDialog::QtSheetDialog() {
  // Titled, without close, resize or minimise controls.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

// The flags are passed again because setParent() with a parent alone resets them, which would turn
// the dialog into a plain child inside the window.
void QtSheetDialog::present(QWidget* parent) {
  if (parent != nullptr) setParent(parent, windowFlags());
  // open() makes it window-modal and returns at once.
  open();
}

// ending_ is set before done(), so a reject or close event from here on goes through to QDialog
// instead of asking the owner. It is not cleared again.
void QtSheetDialog::end() {
  ending_ = true;
  done(QDialog::Accepted);
}

void QtSheetDialog::reject() {
  if (ending_) {
    QDialog::reject();
    return;
  }
  if (onDismissRequest_) onDismissRequest_();
}

void QtSheetDialog::closeEvent(QCloseEvent* event) {
  if (ending_) {
    QDialog::closeEvent(event);
    return;
  }
  // An ignored close event leaves the window open.
  event->ignore();
  if (onDismissRequest_) onDismissRequest_();
}

// Null for a handle of another kind; present() then shows the dialog as a window of its own.
QWidget* sheetParentWidget(MainWindowHandle& parent) {
  auto* handle = dynamic_cast<QtMainWindowHandle*>(&parent);
  return handle != nullptr ? &handle->window() : nullptr;
}

// ---- The export sheet ---------------------------------------------------------------------------

QtExportProgressSheet::QtExportProgressSheet(const std::string& title) : dialog_(new QtSheetDialog()) {
  dialog_->setWindowTitle(kWindowTitle);
  dialog_->setFixedSize(520, 140);

  titleLabel_ = plainTextLabel(new QLabel(qt(title)));
  QFont titleFont = titleLabel_->font();
  titleFont.setPointSize(13);
  titleFont.setWeight(QFont::DemiBold);
  titleLabel_->setFont(titleFont);
  letWidthCut(*titleLabel_);

  detailLabel_ = plainTextLabel(new QLabel());
  QFont detailFont = detailLabel_->font();
  detailFont.setPointSize(11);
  detailLabel_->setFont(detailFont);
  detailLabel_->setForegroundRole(QPalette::PlaceholderText);
  letWidthCut(*detailLabel_);

  progressBar_ = new QProgressBar();
  progressBar_->setRange(0, kProgressSteps);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedHeight(14);

  cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
  cancelButton_->setMinimumWidth(90);
  QObject::connect(cancelButton_, &QPushButton::clicked, dialog_, [this] { cancelPressed(); });
  dialog_->setOnDismissRequest([this] {
    // showCancelling() disables the button, so a second Escape does not report the cancel again.
    if (cancelButton_ != nullptr && cancelButton_->isEnabled()) cancelPressed();
  });

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(titleLabel_);
  texts->addWidget(detailLabel_);
  // Installed on the dialog, the layout makes it the parent of the labels, the bar and the button,
  // which are deleted with it.
  auto* outer = new QVBoxLayout(dialog_);
  outer->setSpacing(10);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->addLayout(texts);
  outer->addWidget(progressBar_);
  outer->addWidget(cancelButton_, 0, Qt::AlignLeading);
}

// The pointer is null when the parent window has already deleted the dialog, and deleting null
// does nothing.
QtExportProgressSheet::~QtExportProgressSheet() { delete dialog_.data(); }

void QtExportProgressSheet::beginSheet(MainWindowHandle& parent) { beginSheet(sheetParentWidget(parent)); }

void QtExportProgressSheet::beginSheet(QWidget* parent) {
  if (dialog_ != nullptr) dialog_->present(parent);
}

void QtExportProgressSheet::endSheet() {
  if (dialog_ != nullptr) dialog_->end();
}

void QtExportProgressSheet::update(std::optional<std::string> title, std::int64_t completed,
                                   std::int64_t total, std::optional<std::string> currentFileName) {
  if (dialog_ == nullptr) return;
  // After Cancel the sheet keeps saying so until its caller ends it.
  if (title && !cancelling_) titleLabel_->setText(qt(*title));
  const double fraction = progressFraction(completed, total);
  // Rounded, not truncated: a fraction of 0.4567 gives 456.7 and so step 457 of 1000.
  progressBar_->setValue(static_cast<int>(std::lround(fraction * kProgressSteps)));
  detailLabel_->setText(qt(progressDetail(completed, total, currentFileName)));
}

void QtExportProgressSheet::showCancelling() {
  if (dialog_ == nullptr) return;
  cancelling_ = true;
  cancelButton_->setEnabled(false);
  titleLabel_->setText(qt(std::string(kCancellingTitle)));
}

// The button is disabled before the callback runs, so a click or Escape arriving during it is not
// taken for another cancel.
void QtExportProgressSheet::cancelPressed() {
  showCancelling();
  if (onCancel_) onCancel_();
}

}  // namespace quorvel
