// The small dialog in which the user types a session's new title: "Save" is the default button, so
// Return saves; the dialog neither trims nor checks the text. It stays open after "Save" until the
// history sheet closes it once the rename has finished.
#pragma once

#include <functional>
#include <string>

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quorvel {

class RenameChatSessionSheet final : public QDialog {
  Q_OBJECT

 public:
  // The field starts with the trimmed title, else the trimmed preview.
  RenameChatSessionSheet(std::string initialTitle, std::function<void(std::string)> onSave,
                         std::function<void()> onCancel, QWidget* parent = nullptr);

  QLineEdit* titleField() const { return titleField_; }
  QPushButton* saveButton() const { return saveButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

  // Escape cancels.
  void reject() override;

 private:
  std::function<void(std::string)> onSave_;
  std::function<void()> onCancel_;
  QLineEdit* titleField_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace quorvel
