// The export progress sheet in Qt: a window-modal dialog on the main window, opened with open(),
// with a title, a bar, the counts with the current file and a Cancel button. Main thread only.
#pragma once

#include "core/shell/ExportProgressSheet.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <string>

class QWidget;

namespace quorvel {

// The dialog under both sheets: it stays up until its owner ends it, so neither Escape nor the
// window's close control take it away; Escape presses Cancel when the sheet has one.
class QtSheetDialog final : public QDialog {
 public:
  QtSheetDialog();
  // What Escape and the window's close control do; nothing when empty.
  void setOnDismissRequest(std::function<void()> handler) { onDismissRequest_ = std::move(handler); }
  // Presents the dialog, window-modal on parent (a window of its own without one), without waiting.
  void present(QWidget* parent);
  // Takes the dialog away.
  void end();

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onDismissRequest_;
  bool ending_ = false;
};

// The window a sheet is shown on: the Qt main window when the handle is the program's.
QWidget* sheetParentWidget(MainWindowHandle& parent);

class QtExportProgressSheet final : public ExportProgressSheet {
 public:
  static constexpr const char* kWindowTitle = "Export";
  // The bar's steps: the fraction is shown to a tenth of a percent.
  static constexpr int kProgressSteps = 1000;

  explicit QtExportProgressSheet(const std::string& title);
  ~QtExportProgressSheet() override;
  QtExportProgressSheet(const QtExportProgressSheet&) = delete;
  QtExportProgressSheet& operator=(const QtExportProgressSheet&) = delete;

  void setOnCancel(std::function<void()> onCancel) override { onCancel_ = std::move(onCancel); }
  void beginSheet(MainWindowHandle& parent) override;
  void beginSheet(QWidget* parent);
  void endSheet() override;
  void update(std::optional<std::string> title, std::int64_t completed, std::int64_t total,
              std::optional<std::string> currentFileName) override;
  // Disables Cancel and shows "Cancelling…", which later titles do not replace.
  void showCancelling();

  // What it shows; null once the window it was shown on has gone.
  QDialog* dialog() const { return dialog_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 private:
  void cancelPressed();

  bool cancelling_ = false;
  QPointer<QtSheetDialog> dialog_;
  QPointer<QLabel> titleLabel_;
  QPointer<QLabel> detailLabel_;
  QPointer<QProgressBar> progressBar_;
  QPointer<QPushButton> cancelButton_;
  std::function<void()> onCancel_;
};

}  // namespace quorvel
