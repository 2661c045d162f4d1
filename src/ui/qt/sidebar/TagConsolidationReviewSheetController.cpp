/*
 * Shows a consolidation plan as a table of proposals with checkboxes and gives the caller the
 * ticked mappings, or nothing on cancel. The model holds the selection and the waiting
 * continuation; the widgets only mirror it, and a table row number is also the model's row index.
 * Cancel, Escape, a close request and Apply all go through finish(), which answers through the
 * model first and then ends the dialog. The dialog can be deleted with its parent window, so the
 * controller checks sheet_ before using it. present() wraps begin() for coroutines.
 */
#include "ui/qt/sidebar/TagConsolidationReviewSheetController.h"

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <QWidget>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace quorvel {

namespace {

using ReviewModel = TagConsolidationReviewModel;

// The view's length is passed on, as its text need not end in a null character.
QString reviewSheetText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One line: a text longer than the sheet's width ends in "…", with the whole text as its tooltip.
QLabel* reviewSecondaryLabel(std::string_view text) {
  auto* label = new ElidedLabel(reviewSheetText(text), Qt::ElideRight);
  label->setToolTip(QString());
  QFont font = label->font();
  font.setPointSize(12);
  label->setFont(font);
  // Using a palette role rather than a fixed colour lets the text follow the palette in force.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QPushButton* reviewSmallButton(std::string_view title) {
  auto* button = new QPushButton(reviewSheetText(title));
  QFont font = button->font();
  font.setPointSize(11);
  button->setFont(font);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
  // the focused one instead of Apply.
  button->setAutoDefault(false);
  return button;
}

// These values are positions in kColumns, which supplies the headers and widths, so both must keep
// the same order.
enum ReviewColumn {
  kReviewSelectColumn = 0,
  kReviewCanonicalColumn,
  kReviewAliasesColumn,
  kReviewConfidenceColumn,
  kReviewAffectedColumn
};

}  // namespace

// ---- The dialog -----------------------------------------------------------------------------------

TagConsolidationReviewDialog::TagConsolidationReviewDialog() {
  // Titled only: no close, minimise or resize controls.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

void TagConsolidationReviewDialog::end() {
  // Set before done(), so that a reject or close arriving on the way is passed to QDialog and not
  // turned into another cancel request. The dialog code is Rejected even after Apply, because the
  // answer travels through the model.
  ending_ = true;
  done(QDialog::Rejected);
}

void TagConsolidationReviewDialog::reject() {
  // Escape ends up here. Unless end() is under way, the dialog stays open and only asks; the
  // controller then closes it through end().
  if (ending_) {
    QDialog::reject();
    return;
  }
  if (onCancelRequest_) onCancelRequest_();
}

void TagConsolidationReviewDialog::closeEvent(QCloseEvent* event) {
  if (ending_) {
    QDialog::closeEvent(event);
    return;
  }
  // Ignoring the event keeps the window open until the controller has given its answer and calls
  // end().
  event->ignore();
  if (onCancelRequest_) onCancelRequest_();
}

// ---- The controller -------------------------------------------------------------------------------

TagConsolidationReviewSheetController::TagConsolidationReviewSheetController(
    const TagConsolidationService::TagConsolidationPlan& plan, std::string setDisplayName)
    : model_(plan, std::move(setDisplayName)), sheet_(new TagConsolidationReviewDialog()) {
  sheet_->setWindowTitle(reviewSheetText(ReviewModel::kWindowTitle));
  sheet_->setFixedSize(kWidth, kHeight);
  sheet_->setOnCancelRequest([this] { cancelPressed(); });
  // A sheet taken away with its window (the main window closing) still answers its caller: nothing.
  QObject::connect(sheet_, &QObject::destroyed, [this] { model_.cancel(); });

  // The constructor builds everything but shows nothing; the sheet appears in begin().
  auto* stack = new QVBoxLayout(sheet_);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(10);

  auto* heading = new QLabel(reviewSheetText(ReviewModel::kHeading));
  QFont headingFont = heading->font();
  headingFont.setPointSize(15);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  stack->addWidget(heading);
  stack->addWidget(reviewSecondaryLabel(model_.scopeText()));
  stack->addWidget(reviewSecondaryLabel(ReviewModel::kBackupNote));
  stack->addWidget(reviewSecondaryLabel(model_.foundText()));

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  selectAllButton_ = reviewSmallButton(ReviewModel::kSelectAllButton);
  selectNoneButton_ = reviewSmallButton(ReviewModel::kSelectNoneButton);
  resetButton_ = reviewSmallButton(ReviewModel::kResetButton);
  // With the sheet as context object, these connections go when the dialog is deleted. They
  // capture the controller, whose destructor deletes the dialog.
  QObject::connect(selectAllButton_, &QPushButton::clicked, sheet_, [this] { selectAllRows(); });
  QObject::connect(selectNoneButton_, &QPushButton::clicked, sheet_, [this] { selectNoRows(); });
  QObject::connect(resetButton_, &QPushButton::clicked, sheet_, [this] { resetToDefaults(); });
  actions->addWidget(selectAllButton_);
  actions->addWidget(selectNoneButton_);
  actions->addWidget(resetButton_);
  actions->addStretch(1);
  stack->addLayout(actions);

  tableView_ = new QTableWidget(0, static_cast<int>(kColumns.size()));
  // Needs the table just made and the sheet, which serves as context for the checkbox connections.
  fillTable();
  stack->addWidget(tableView_, 1);

  auto* footer = new QHBoxLayout();
  footer->setSpacing(8);
  selectedSummaryLabel_ = plainTextLabel(new QLabel());
  QFont summaryFont = selectedSummaryLabel_->font();
  summaryFont.setPointSize(12);
  summaryFont.setWeight(QFont::Medium);
  selectedSummaryLabel_->setFont(summaryFont);
  footer->addWidget(selectedSummaryLabel_);
  footer->addStretch(1);
  cancelButton_ = new QPushButton(reviewSheetText(ReviewModel::kCancelButton));
  cancelButton_->setAutoDefault(false);
  applyButton_ = new QPushButton(reviewSheetText(ReviewModel::kApplyButton));
  // Enter presses Apply; the other buttons have auto-default switched off so that they do not take
  // its place.
  applyButton_->setDefault(true);
  QObject::connect(cancelButton_, &QPushButton::clicked, sheet_, [this] { cancelPressed(); });
  QObject::connect(applyButton_, &QPushButton::clicked, sheet_, [this] { applyPressed(); });
  footer->addWidget(cancelButton_);
  footer->addWidget(applyButton_);
  stack->addLayout(footer);

  updateSelectedSummaryLabel();
}

TagConsolidationReviewSheetController::~TagConsolidationReviewSheetController() {
  // The dialog may already be gone with its parent window, and then there is nothing to delete.
  if (sheet_) {
    // Both ways back into the controller are cut before the delete, so tearing down the dialog
    // calls nothing here. The cancel below then answers the caller after the widgets are gone.
    sheet_->setOnCancelRequest(nullptr);
    QObject::disconnect(sheet_, &QObject::destroyed, nullptr, nullptr);
    delete sheet_.data();
  }
  // A caller still waiting is resumed with nothing rather than left suspended for good.
  model_.cancel();
}

void TagConsolidationReviewSheetController::fillTable() {
  QTableWidget& table = *tableView_;
  QStringList headers;
  for (const Column& column : kColumns) headers << reviewSheetText(column.title);
  table.setHorizontalHeaderLabels(headers);
  table.setAlternatingRowColors(true);
  // Row numbers are used as model indexes by toggleSelection() and reloadCheckboxes(), so the
  // table must keep the model's order.
  table.setSortingEnabled(false);
  table.setShowGrid(false);
  table.setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Choosing is done with the checkboxes alone; a highlighted row would mean nothing.
  table.setSelectionMode(QAbstractItemView::NoSelection);
  table.setTextElideMode(Qt::ElideRight);
  table.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table.setFrameShape(QFrame::Box);
  table.setMinimumHeight(kMinimumTableHeight);
  table.verticalHeader()->setVisible(false);
  table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table.verticalHeader()->setDefaultSectionSize(kRowHeight);
  QHeaderView& header = *table.horizontalHeader();
  header.setSectionsMovable(false);
  header.setSectionsClickable(false);
  header.setSectionResizeMode(QHeaderView::Interactive);
  header.setStretchLastSection(false);
  // The starting widths are set before the handler below is connected, so they are not held to the
  // minimum.
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    table.setColumnWidth(static_cast<int>(i), kColumns[i].width);
  // Columns may be resized, but not below their own least width.
  QObject::connect(&header, &QHeaderView::sectionResized, &table, [&header](int section, int, int size) {
    if (section < 0 || section >= static_cast<int>(kColumns.size())) return;
    const int least = kColumns[static_cast<std::size_t>(section)].minimumWidth;
    // This emits sectionResized again, now with the least width, which passes the test and ends
    // the recursion. With a minimum of 80, a drag to 50 is set back to 80, and the second call
    // does nothing.
    if (size < least) header.resizeSection(section, least);
  });

  QFont cellFont = table.font();
  cellFont.setPointSize(12);
  const QColor secondary = table.palette().color(QPalette::PlaceholderText);
  const std::vector<ReviewModel::RowModel>& rows = model_.rows();
  table.setRowCount(static_cast<int>(rows.size()));
  checkboxes_.clear();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const int row = static_cast<int>(index);
    const ReviewModel::Proposal& proposal = rows[index].proposal;

    // A cell widget fills its whole cell, so the checkbox gets a wrapper whose layout centres it.
    // The table owns the wrapper once it is set as the cell's widget.
    auto* cell = new QWidget();
    auto* cellLayout = new QHBoxLayout(cell);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    auto* checkbox = new QCheckBox();
    checkbox->setProperty("row", row);
    // Ticked before the signal is connected, so filling the table does not write back to the
    // model.
    checkbox->setChecked(rows[index].isSelected);
    QObject::connect(checkbox, &QCheckBox::toggled, sheet_,
                     [this, checkbox](bool on) { toggleSelection(checkbox->property("row").toInt(), on); });
    cellLayout->addWidget(checkbox, 0, Qt::AlignCenter);
    table.setCellWidget(row, kReviewSelectColumn, cell);
    // Added in row order, so the position in this list is the row number that checkbox() and
    // reloadCheckboxes() rely on.
    checkboxes_.emplace_back(checkbox);

    auto addText = [&](int column, const std::string& text, bool isSecondary) {
      auto* item = new QTableWidgetItem(reviewSheetText(text));
      item->setFont(cellFont);
      // Enabled but neither selectable nor editable, so the text keeps its normal colours and does
      // not react to clicks.
      item->setFlags(Qt::ItemIsEnabled);
      item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      if (isSecondary) item->setForeground(secondary);
      table.setItem(row, column, item);
    };
    addText(kReviewCanonicalColumn, proposal.canonicalTag, false);
    addText(kReviewAliasesColumn, ReviewModel::aliasesText(proposal.aliases), true);
    addText(kReviewConfidenceColumn, ReviewModel::confidenceText(proposal.confidence), false);
    addText(kReviewAffectedColumn, std::to_string(proposal.affectedItemCount), false);
  }
}

QCheckBox* TagConsolidationReviewSheetController::checkbox(int row) const {
  // A negative row is caught before the cast, which would turn it into a huge index.
  if (row < 0 || static_cast<std::size_t>(row) >= checkboxes_.size()) return nullptr;
  return checkboxes_[static_cast<std::size_t>(row)];
}

void TagConsolidationReviewSheetController::reloadCheckboxes() {
  const std::vector<ReviewModel::RowModel>& rows = model_.rows();
  // Copies the model's selection to the boxes, stopping at the shorter list and leaving alone the
  // boxes that already agree.
  for (std::size_t i = 0; i < rows.size() && i < checkboxes_.size(); ++i) {
    QCheckBox* box = checkboxes_[i];
    if (box == nullptr || box->isChecked() == rows[i].isSelected) continue;
    // Without the blocker, setChecked() would emit toggled and send the value back to the model
    // through toggleSelection(), updating the label once for each changed box.
    const QSignalBlocker blocker(box);
    box->setChecked(rows[i].isSelected);
  }
}

void TagConsolidationReviewSheetController::updateSelectedSummaryLabel() {
  if (selectedSummaryLabel_) selectedSummaryLabel_->setText(reviewSheetText(model_.selectedSummaryText()));
}

void TagConsolidationReviewSheetController::toggleSelection(int row, bool isOn) {
  // When the model does not take the change, the summary stays as it is.
  if (!model_.setRowSelected(row, isOn)) return;
  updateSelectedSummaryLabel();
}

void TagConsolidationReviewSheetController::selectAllRows() {
  // The model changes first, then the boxes and the summary are drawn from it. The two methods
  // below keep the same order.
  model_.selectAllRows();
  reloadCheckboxes();
  updateSelectedSummaryLabel();
}

void TagConsolidationReviewSheetController::selectNoRows() {
  model_.selectNoRows();
  reloadCheckboxes();
  updateSelectedSummaryLabel();
}

void TagConsolidationReviewSheetController::resetToDefaults() {
  model_.resetToDefaults();
  reloadCheckboxes();
  updateSelectedSummaryLabel();
}

// An empty optional stands for a cancel, whichever way it was asked for.
void TagConsolidationReviewSheetController::cancelPressed() { finish(std::nullopt); }

void TagConsolidationReviewSheetController::applyPressed() { finish(model_.selectedMappings()); }

bool TagConsolidationReviewSheetController::begin(TagConsolidationReviewModel::Continuation continuation,
                                                  QWidget* parent) {
  // The model refuses while it cannot take another caller; the sheet is then left untouched, and
  // it is up to the caller to handle the false.
  if (!model_.begin(std::move(continuation))) return false;
  if (sheet_) {
    // The flags are passed again because setParent() without them would clear the window flags and
    // embed the dialog in the parent. From here on the parent owns the sheet and deletes it along
    // with itself.
    if (parent != nullptr) sheet_->setParent(parent, sheet_->windowFlags());
    // open() makes it window-modal and returns at once.
    sheet_->open();
  }
  return true;
}

void TagConsolidationReviewSheetController::finish(std::optional<Selection> answer) {
  // The model lets one answer through. Later calls, such as a second click, return here and do not
  // end the sheet again.
  if (!model_.finish(std::move(answer))) return;
  if (sheet_) sheet_->end();
}

asio::awaitable<std::optional<TagConsolidationReviewSheetController::Selection>>
TagConsolidationReviewSheetController::present(QWidget* parent) {
  using Answer = std::optional<Selection>;
  // Runs once the coroutine is awaited, not when present() is called, so parent must still be
  // alive at that time.
  auto initiation = [this, parent](auto handler) {
    using Handler = decltype(handler);
    // The model's continuation is copyable; the coroutine's handler is not, and runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    // Copies of this closure share one slot, so whichever copy is called first uses up the handler
    // and the others find the slot empty.
    auto resume = [slot](Answer answer) {
      if (!slot->has_value()) return;
      Handler handler = std::move(**slot);
      slot->reset();
      // Fetched before the handler is moved into the posted closure, since it is read from the
      // handler.
      auto executor = asio::get_associated_executor(handler);
      // Posting never runs the handler on this call stack. The coroutine therefore cannot resume,
      // and perhaps destroy the controller, in the middle of finish(), which still has the sheet
      // to end.
      asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
        std::move(handler)(std::move(answer));
      });
    };
    // A sheet already up answers its own caller; this one gets nothing.
    if (!begin(resume, parent)) resume(std::nullopt);
  };
  // Turns the callback form into an awaitable whose result is the continuation's one argument, the
  // answer.
  auto presentation =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(initiation, asio::use_awaitable);
  co_return co_await std::move(presentation);
}

}  // namespace quorvel
