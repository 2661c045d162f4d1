/*
 * Lays out one text field and two buttons in a fixed-size, window-modal dialog and reports through
 * the two callbacks given at construction, keeping no result of its own. The text is read from the
 * field at the moment of the click, and an empty callback is skipped.
 */
#include "ui/qt/chat/RenameChatSessionSheet.h"

#include <utility>

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

RenameChatSessionSheet::RenameChatSessionSheet(std::string initialTitle,
                                               std::function<void(std::string)> onSave,
                                               std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onSave_(std::move(onSave)), onCancel_(std::move(onCancel)) {
  setWindowModality(Qt::WindowModal);
  setFixedSize(320, 160);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("Rename Chat"), this);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  titleField_ = new QLineEdit(QString::fromStdString(initialTitle), this);
  titleField_->setPlaceholderText(QStringLiteral("Title"));
  layout->addWidget(titleField_);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take Return
  // over from Save.
  cancelButton_->setAutoDefault(false);
  saveButton_ = new QPushButton(QStringLiteral("Save"), this);
  saveButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(saveButton_);
  layout->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (onCancel_) onCancel_();
  });
  connect(saveButton_, &QPushButton::clicked, this, [this] {
    if (onSave_) onSave_(titleField_->text().toStdString());
  });
}

// QDialog::reject() is not called, so the dialog stays visible until the callback's owner hides
// it. The window's close button ends up here too, because QDialog's close event calls reject().
void RenameChatSessionSheet::reject() {
  if (onCancel_) onCancel_();
}

}  // namespace quorvel
