/*
 * Builds a progress dialog of fixed size and changes its texts as a task reports. The dialog is
 * held by a QPointer and can go before this object does, so the methods that reach into its
 * widgets first check that it still exists. Cancel, whether clicked or asked for by dismissing the
 * dialog, goes through cancelPressed, which freezes the title and then tells the caller; the
 * dialog stays up until endSheet.
 */
#include "app/qt/QtTagConsolidationSheet.h"

#include "ui/qt/PlainText.h"

#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <utility>

namespace quorvel {

namespace {

QString qt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* secondaryLabel(const QString& text, const QFont& base) {
  auto* label = plainTextLabel(new QLabel(text));
  QFont font = base;
  font.setPointSize(11);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  // Long texts are cut by the sheet's width instead of widening it.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

}  // namespace

QtTagConsolidationSheet::QtTagConsolidationSheet(const Configuration& configuration)
    : showsCost_(configuration.showsCost), dialog_(new QtSheetDialog()) {
  dialog_->setWindowTitle(qt(configuration.windowTitle));
  // The height is settled once, here: 174 with the cost line, 150 without.
  dialog_->setFixedSize(kWidth, configuration.showsCost ? kHeightWithCost : kHeight);

  titleLabel_ = plainTextLabel(new QLabel(qt(configuration.title)));
  QFont titleFont = titleLabel_->font();
  titleFont.setPointSize(13);
  titleFont.setWeight(QFont::DemiBold);
  titleLabel_->setFont(titleFont);
  titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  detailLabel_ = secondaryLabel(qt(configuration.detail), dialog_->font());
  // Digits of one width, so the running cost does not jitter.
  costLabel_ = secondaryLabel(qt(costText(0.0)), QFontDatabase::systemFont(QFontDatabase::FixedFont));
  costLabel_->setVisible(configuration.showsCost);

  spinner_ = new QProgressBar();
  // A minimum equal to the maximum, both 0, puts the bar in its busy state; endSheet leaves that
  // state by setting a real range.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);

  cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
  cancelButton_->setEnabled(configuration.showsCancel);
  QObject::connect(cancelButton_, &QPushButton::clicked, dialog_, [this] { cancelPressed(); });
  // Dismissing counts as Cancel only while the button is offered and enabled, so a second
  // dismissal does nothing. isVisibleTo also sees a hidden cancelRow, which the button's own
  // hidden flag would not show.
  dialog_->setOnDismissRequest([this] {
    if (cancelButton_ != nullptr && cancelButton_->isVisibleTo(dialog_) && cancelButton_->isEnabled()) {
      cancelPressed();
    }
  });

  // The widgets were made without a parent. The layouts under dialog_ make them its descendants,
  // so they are destroyed with it and their QPointers become null.
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(titleLabel_);
  texts->addWidget(detailLabel_);
  texts->addWidget(costLabel_);
  auto* spinnerRow = new QHBoxLayout();
  spinnerRow->addWidget(spinner_, 0, Qt::AlignVCenter);
  auto* cancelRow = new QWidget();
  auto* cancelLayout = new QHBoxLayout(cancelRow);
  cancelLayout->setContentsMargins(0, 0, 0, 0);
  cancelLayout->setSpacing(8);
  cancelLayout->addStretch(1);
  cancelLayout->addWidget(cancelButton_, 0, Qt::AlignVCenter);
  cancelRow->setVisible(configuration.showsCancel);

  auto* outer = new QVBoxLayout(dialog_);
  outer->setSpacing(12);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->addLayout(texts);
  outer->addLayout(spinnerRow);
  outer->addWidget(cancelRow);
}

// The pointer is null if the dialog is already gone, and deleting null does nothing.
QtTagConsolidationSheet::~QtTagConsolidationSheet() { delete dialog_.data(); }

void QtTagConsolidationSheet::beginSheet(MainWindowHandle& parent) { beginSheet(sheetParentWidget(parent)); }

void QtTagConsolidationSheet::beginSheet(QWidget* parent) {
  if (dialog_ != nullptr) dialog_->present(parent);
}

void QtTagConsolidationSheet::endSheet() {
  if (dialog_ == nullptr) return;
  // The spinner stops first.
  spinner_->setRange(0, 1);
  spinner_->setValue(0);
  dialog_->end();
}

// An absent value leaves its line as it is. While cancelling, a call with both a title and a
// detail changes the detail only.
void QtTagConsolidationSheet::update(std::optional<std::string> title, std::optional<std::string> detail) {
  if (dialog_ == nullptr) return;
  // After Cancel the sheet keeps saying so until its caller ends it.
  if (title && !cancelling_) titleLabel_->setText(qt(*title));
  if (detail) detailLabel_->setText(qt(*detail));
}

void QtTagConsolidationSheet::updateCost(std::optional<double> usd) {
  if (dialog_ == nullptr || !showsCost_) return;
  costLabel_->setText(qt(costText(usd)));
}

void QtTagConsolidationSheet::showCancelling() {
  if (dialog_ == nullptr) return;
  cancelling_ = true;
  cancelButton_->setEnabled(false);
  titleLabel_->setText(qt(std::string(kCancellingTitle)));
}

// The callback comes last, when the sheet already shows the cancelling state, so it may call
// endSheet itself.
void QtTagConsolidationSheet::cancelPressed() {
  showCancelling();
  if (onCancel_) onCancel_();
}

}  // namespace quorvel
