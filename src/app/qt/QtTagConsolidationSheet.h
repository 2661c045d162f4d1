// The activity sheet of the tag consolidation in Qt: a window-modal dialog on the main window,
// opened with open(), with a title, a detail line, a spinner, and optionally the analysis cost and a
// Cancel button. Main thread only.
#pragma once

#include "app/qt/QtExportProgressSheet.h"
#include "app/window/TaskActivitySheet.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace quorvel {

class QtTagConsolidationSheet final : public TaskActivitySheet {
 public:
  static constexpr int kWidth = 520;
  static constexpr int kHeight = 150;
  static constexpr int kHeightWithCost = 174;

  explicit QtTagConsolidationSheet(const Configuration& configuration);
  ~QtTagConsolidationSheet() override;
  QtTagConsolidationSheet(const QtTagConsolidationSheet&) = delete;
  QtTagConsolidationSheet& operator=(const QtTagConsolidationSheet&) = delete;

  void setOnCancel(std::function<void()> onCancel) override { onCancel_ = std::move(onCancel); }
  void beginSheet(MainWindowHandle& parent) override;
  void beginSheet(QWidget* parent);
  void endSheet() override;
  void update(std::optional<std::string> title, std::optional<std::string> detail) override;
  void updateCost(std::optional<double> usd) override;
  // Disables Cancel and shows "Cancelling…", which later titles do not replace.
  void showCancelling();

  // What it shows; null once the window it was shown on has gone.
  QDialog* dialog() const { return dialog_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QLabel* costLabel() const { return costLabel_; }
  // Busy (no range) while the work runs.
  QProgressBar* spinner() const { return spinner_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 private:
  void cancelPressed();

  bool showsCost_;
  bool cancelling_ = false;
  QPointer<QtSheetDialog> dialog_;
  QPointer<QLabel> titleLabel_;
  QPointer<QLabel> detailLabel_;
  QPointer<QLabel> costLabel_;
  QPointer<QProgressBar> spinner_;
  QPointer<QPushButton> cancelButton_;
  std::function<void()> onCancel_;
};

}  // namespace quorvel
