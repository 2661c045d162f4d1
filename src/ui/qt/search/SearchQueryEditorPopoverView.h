// The advanced search editor as widgets: the multi-line draft editor, the operator builder's
// buttons, the date filter with its pickers, the strict-mode note, the generated query and the
// footer with Cancel and Apply, all drawn from a SearchQueryEditorModel. presentSearchQueryEditor
// shows it in a transient popup beside the toolbar's search field. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "ui/search/SearchQueryEditorModel.h"

class QAbstractButton;
class QDateEdit;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QPushButton;
class QShowEvent;

namespace quorvel {

class AutoGrowingTextEditor;
class SearchController;
class SearchDraftSource;

class SearchQueryEditorPopoverView final : public QWidget {
 public:
  static constexpr int kWidth = 560;
  static constexpr int kPopoverHeight = 520;
  static constexpr int kPadding = 12;
  static constexpr int kMinimumBuilderColumnWidth = 128;
  static constexpr int kBuilderSpacing = 8;

  explicit SearchQueryEditorPopoverView(std::unique_ptr<SearchQueryEditorModel> model,
                                        QWidget* parent = nullptr);
  ~SearchQueryEditorPopoverView() override;

  SearchQueryEditorModel& model() const { return *model_; }

  // What it shows, for its owner and its tests.
  AutoGrowingTextEditor* editor() const { return editor_; }
  QGridLayout* builderGrid() const { return builderGrid_; }
  const std::array<QPushButton*, 7>& builderButtons() const { return builderButtons_; }
  QAbstractButton* modeButton(SearchQueryEditorModel::DateFilterMode mode) const;
  QDateEdit* fromPicker() const { return fromPicker_; }
  QDateEdit* betweenStartPicker() const { return betweenStartPicker_; }
  QDateEdit* betweenEndPicker() const { return betweenEndPicker_; }
  QWidget* betweenRow() const { return betweenRow_; }
  QLabel* strictModeNote() const { return strictModeNote_; }
  QLabel* previewLabel() const { return previewLabel_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* applyButton() const { return applyButton_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // Return outside the editor is Apply, the default action.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();
  // A builder button: the term goes into the draft, and the editor takes the focus with its caret
  // where the term waits for its value.
  void insertToken(const std::string& token);

  std::unique_ptr<SearchQueryEditorModel> model_;
  AutoGrowingTextEditor* editor_ = nullptr;
  QGridLayout* builderGrid_ = nullptr;
  std::array<QPushButton*, 7> builderButtons_{};
  std::array<QAbstractButton*, 3> modeButtons_{};
  QDateEdit* fromPicker_ = nullptr;
  QWidget* betweenRow_ = nullptr;
  QDateEdit* betweenStartPicker_ = nullptr;
  QDateEdit* betweenEndPicker_ = nullptr;
  QLabel* strictModeNote_ = nullptr;
  QLabel* previewLabel_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* applyButton_ = nullptr;
};

// The popup window of the editor: 560 × 520, closed by a click outside it or by Escape, deleted once
// closed. Apply hands the generated text to onApply (the toolbar commits the search there) and
// closes it; Cancel calls onClose and closes it. What the user typed or built stays in the draft.
class SearchQueryEditorPopover final : public QWidget {
 public:
  SearchQueryEditorPopover(std::unique_ptr<SearchDraftSource> ownedSource, SearchDraftSource& source,
                           std::function<void(const std::string&)> onApply, std::function<void()> onClose,
                           SearchQueryEditorModel::Options options, QWidget* anchor);
  ~SearchQueryEditorPopover() override;

  SearchQueryEditorPopoverView* view() const { return view_; }

 private:
  std::unique_ptr<SearchDraftSource> ownedSource_;
  SearchQueryEditorPopoverView* view_ = nullptr;
};

// Opens the editor over the search controller's draft beside the anchor (the search field) and
// returns its window, already shown.
SearchQueryEditorPopover* presentSearchQueryEditor(QWidget* anchor, SearchController& searchController,
                                                   std::function<void(const std::string&)> onApply,
                                                   std::function<void()> onClose);
// The same over any draft source, which must outlive the window, with the model's options.
SearchQueryEditorPopover* presentSearchQueryEditor(QWidget* anchor, SearchDraftSource& source,
                                                   std::function<void(const std::string&)> onApply,
                                                   std::function<void()> onClose,
                                                   SearchQueryEditorModel::Options options);

}  // namespace quorvel
