// The Feedbin and Mail set-up sheets in Qt: each a dialog opened window-modal with open() on the
// host's window, so nothing waits for the user. The dialog deletes itself once it ended; a sheet
// handle outliving it reads empty texts. Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

#include "ui/sources/SourcePanelSheets.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace quorvel {

// One sheet's dialog: its controls and the handlers they call. ended runs once, when the dialog
// finishes or is destroyed with its window.
class QtSourcePanelDialog final : public QDialog {
 public:
  explicit QtSourcePanelDialog(std::function<void()> ended);
  ~QtSourcePanelDialog() override;
  // Ends it once.
  void end();

  // Set by the sheet that fills it; null where that sheet has none.
  QLineEdit* emailField = nullptr;
  QLineEdit* passwordField = nullptr;
  QComboBox* intervalPopup = nullptr;
  QComboBox* accountPopup = nullptr;
  QLineEdit* accountPathField = nullptr;
  // Why the account path was refused; hidden while there is no reason.
  QLabel* accountPathError = nullptr;
  QLineEdit* displayNameField = nullptr;
  QComboBox* dateRangePopup = nullptr;
  QPushButton* cancelButton = nullptr;
  QPushButton* submitButton = nullptr;

 private:
  void runEnded();

  std::function<void()> ended_;
  bool finished_ = false;
};

class QtSourcePanelSheets final : public SourcePanelSheets {
 public:
  // The host's window, asked on every presentation; null when it has none.
  explicit QtSourcePanelSheets(std::function<QWidget*()> hostWindowProvider);

  std::shared_ptr<FeedbinSetupSheet> openFeedbinSheet(FeedbinSheetHandlers handlers) override;
  std::shared_ptr<MailSetupSheet> openMailSheet(MailSheetHandlers handlers) override;

  // The dialog of the sheet last opened, while it is up.
  QtSourcePanelDialog* lastDialog() const { return lastDialog_; }

 private:
  std::function<QWidget*()> hostWindowProvider_;
  QPointer<QtSourcePanelDialog> lastDialog_;
};

}  // namespace quorvel
