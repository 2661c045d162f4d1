// The review sheet of an AI tag consolidation in Qt: a window-modal dialog on the main window with
// the plan's proposals in a table of checkboxes, select all or none, reset to defaults, the running
// count of the selection, and Cancel and Apply. present() is awaited by the consolidation command
// and resumes exactly once, when a button (or Escape, which is Cancel) finishes the sheet. Main
// thread only; opened with open(), so no nested event loop runs.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ui/sidebar/TagConsolidationReviewModel.h"

class QCloseEvent;
class QWidget;

namespace quorvel {

// Stays up until its controller ends it: Escape and a close request from the window system both
// ask for Cancel.
class TagConsolidationReviewDialog final : public QDialog {
 public:
  TagConsolidationReviewDialog();
  void setOnCancelRequest(std::function<void()> handler) { onCancelRequest_ = std::move(handler); }
  void end();
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onCancelRequest_;
  bool ending_ = false;
};

class TagConsolidationReviewSheetController {
 public:
  using Selection = TagConsolidationReviewModel::Selection;

  static constexpr int kWidth = 940;
  static constexpr int kHeight = 600;
  static constexpr int kRowHeight = 44;
  static constexpr int kMinimumTableHeight = 320;

  struct Column {
    std::string_view identifier;
    std::string_view title;
    int width;
    int minimumWidth;
  };
  static constexpr std::array<Column, 5> kColumns = {{
      {"select", "\u2713", 42, 42},
      {"canonical", "Canonical", 180, 150},
      {"aliases", "Replaces aliases", 430, 280},
      {"confidence", "Confidence", 110, 100},
      {"affected", "Affected items", 130, 120},
  }};

  TagConsolidationReviewSheetController(const TagConsolidationService::TagConsolidationPlan& plan,
                                        std::string setDisplayName);
  ~TagConsolidationReviewSheetController();
  TagConsolidationReviewSheetController(const TagConsolidationReviewSheetController&) = delete;
  TagConsolidationReviewSheetController& operator=(const TagConsolidationReviewSheetController&) = delete;

  // Shows the sheet window-modal on parent (a window of its own without one) and resumes on the
  // awaiting coroutine's executor with the chosen mappings after Apply (possibly none), or nothing
  // after Cancel. Only one presentation may be pending.
  asio::awaitable<std::optional<Selection>> present(QWidget* parent);

  // The actions of the buttons and checkboxes.
  void toggleSelection(int row, bool isOn);
  void selectAllRows();
  void selectNoRows();
  void resetToDefaults();
  void cancelPressed();
  void applyPressed();

  const TagConsolidationReviewModel& model() const { return model_; }
  // What it shows; null once the window it was shown on has gone.
  QDialog* sheet() const { return sheet_; }
  QTableWidget* tableView() const { return tableView_; }
  QLabel* selectedSummaryLabel() const { return selectedSummaryLabel_; }
  QCheckBox* checkbox(int row) const;
  QPushButton* selectAllButton() const { return selectAllButton_; }
  QPushButton* selectNoneButton() const { return selectNoneButton_; }
  QPushButton* resetButton() const { return resetButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* applyButton() const { return applyButton_; }

 private:
  // False, and nothing shown, while another presentation is pending.
  bool begin(TagConsolidationReviewModel::Continuation continuation, QWidget* parent);
  void finish(std::optional<Selection> answer);
  void fillTable();
  void reloadCheckboxes();
  void updateSelectedSummaryLabel();

  TagConsolidationReviewModel model_;
  QPointer<TagConsolidationReviewDialog> sheet_;
  QPointer<QTableWidget> tableView_;
  QPointer<QLabel> selectedSummaryLabel_;
  QPointer<QPushButton> selectAllButton_;
  QPointer<QPushButton> selectNoneButton_;
  QPointer<QPushButton> resetButton_;
  QPointer<QPushButton> cancelButton_;
  QPointer<QPushButton> applyButton_;
  std::vector<QPointer<QCheckBox>> checkboxes_;
};

}  // namespace quorvel
