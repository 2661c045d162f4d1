/*
 * Builds the search query editor and the popup window that holds it. Text edits, builder buttons,
 * date mode segments and date pickers write to the SearchQueryEditorModel, whose change callback
 * runs refresh() to copy the model's state back into the widgets. The apply button, a submit in
 * the text editor and a plain Return all end in applyGeneratedQuery(). The popup gives the model
 * callbacks that run the host's own callback first and then close the window. Teardown goes in the
 * order of use: widgets, then the model, then the draft source the popup may own.
 */
#include "ui/qt/search/SearchQueryEditorPopoverView.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDate>
#include <QDateEdit>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QString>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>

#include "ui/qt/MonospacedFont.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"
#include "ui/search/SearchDraftSource.h"

namespace quorvel {

namespace {

using EditorModel = SearchQueryEditorModel;
using EditorMode = SearchQueryEditorModel::DateFilterMode;

// The view's length is passed along, so the text needs no terminating null; the bytes are read as
// UTF-8.
QString editorPopoverText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The label is returned without a parent; the layout it is added to gives it one, and with it an
// owner. The muted colour comes from the foreground role, so a caller that wants another colour
// must change the role as well as the palette.
QLabel* editorCaptionLabel(std::string_view text, double pointSize = 10) {
  auto* label = new QLabel(editorPopoverText(text));
  QFont font = label->font();
  font.setPointSizeF(pointSize);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// The model turns its date into a calendar day, so the day shown follows the model's calendar and
// not a conversion made here. A day of {2024, 3, 5} becomes 5 March 2024, as QDate counts months
// from 1.
QDate editorPickerDate(const EditorModel& model, EditorModel::Date date) {
  const EditorModel::CalendarDay day = model.calendarDay(date);
  return QDate(day.year, day.month, day.day);
}

EditorModel::CalendarDay editorPickedDay(const QDate& date) {
  return {date.year(), date.month(), date.day()};
}

QDateEdit* editorDatePicker(std::string_view title) {
  auto* picker = new QDateEdit();
  picker->setCalendarPopup(true);
  // The title names the picker for assistive technology; its label is not shown.
  picker->setAccessibleName(editorPopoverText(title));
  picker->setObjectName(editorPopoverText(title));
  return picker;
}

// Shows a model date without reporting it as the user's choice. Unblocked, setDate() would emit
// dateChanged, whose handler writes to the model again in the middle of a refresh.
void editorSetPickerDate(QDateEdit& picker, const QDate& date) {
  if (picker.date() == date) return;
  const QSignalBlocker blocker(picker);
  picker.setDate(date);
}

}  // namespace

// Takes ownership of the model, which must not be null as it is used at once. The handlers
// connected here capture this and reach the model through model_, so they may run only while both
// exist.
SearchQueryEditorPopoverView::SearchQueryEditorPopoverView(std::unique_ptr<SearchQueryEditorModel> model,
                                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setFixedWidth(kWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(10);
  stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  // 1, 2. Title and hint.
  auto* title = new QLabel(editorPopoverText(EditorModel::kTitle));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(13);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  stack->addWidget(title);
  stack->addWidget(editorCaptionLabel(EditorModel::kHint));

  // 3. The editor.
  AutoGrowingTextEditor::Configuration editorConfiguration;
  editorConfiguration.placeholder = std::string(EditorModel::kPlaceholder);
  editorConfiguration.minLines = 3;
  editorConfiguration.maxLines = 10;
  editorConfiguration.fontSize = 13;
  editorConfiguration.contentPadding = QMargins(6, 6, 6, 6);
  editorConfiguration.cornerRadius = 6;
  editor_ = new AutoGrowingTextEditor(std::move(editorConfiguration));
  // The draft is loaded before the text handler is installed, so filling the editor is not
  // reported to the model as an edit.
  editor_->setText(model_->draftText());
  editor_->setOnTextChanged([this](const std::string& text) { model_->setDraftText(text); });
  editor_->setOnSubmit([this] { model_->applyGeneratedQuery(); });
  stack->addWidget(editor_);

  // 4. The operator builder: as many columns of at least 128 points as the width holds.
  auto* builder = new QVBoxLayout();
  builder->setSpacing(kBuilderSpacing);
  builder->addWidget(editorCaptionLabel(EditorModel::kOperatorBuilderTitle));
  builderGrid_ = new QGridLayout();
  builderGrid_->setHorizontalSpacing(kBuilderSpacing);
  builderGrid_->setVerticalSpacing(kBuilderSpacing);
  // Computed from the constants because the layout has not run yet and the widgets have no final
  // sizes.
  const int available = kWidth - 2 * kPadding;
  // n columns need n widths and n - 1 gaps, so one gap is added to the available width before
  // dividing by width plus gap. With 400 available, a width of 128 and a gap of 8, that is 408 /
  // 136 = 3 columns, which fill exactly 3 * 128 + 2 * 8 = 400. At least one column is kept, which
  // also keeps the divisions below from dividing by zero.
  const int columns =
      std::max(1, (available + kBuilderSpacing) / (kMinimumBuilderColumnWidth + kBuilderSpacing));
  for (std::size_t i = 0; i < EditorModel::kBuilderButtons.size(); ++i) {
    const EditorModel::BuilderButton& entry = EditorModel::kBuilderButtons[i];
    auto* button = new QPushButton(editorPopoverText(entry.label));
    QFont font = button->font();
    font.setPointSizeF(10);
    button->setFont(font);
    button->setMinimumWidth(kMinimumBuilderColumnWidth);
    button->setAutoDefault(false);
    const std::string token(entry.token);
    connect(button, &QPushButton::clicked, this, [this, token] { insertToken(token); });
    // Fills row by row: with three columns, the button at index 4 lands in row 1, column 1, both
    // counted from 0.
    builderGrid_->addWidget(button, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    builderButtons_[i] = button;
  }
  builder->addLayout(builderGrid_);
  stack->addLayout(builder);

  // 5. The date filter.
  auto* dates = new QVBoxLayout();
  dates->setSpacing(8);
  dates->addWidget(editorCaptionLabel(EditorModel::kDateFilterTitle));
  auto* segments = new QWidget();
  segments->setAccessibleName(editorPopoverText(EditorModel::kDateFilterTitle));
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  auto* group = new QButtonGroup(segments);
  // Exclusive, so checking one segment unchecks the one before it, and a click on the checked
  // segment leaves it checked.
  group->setExclusive(true);
  for (std::size_t i = 0; i < EditorModel::kDateFilterModes.size(); ++i) {
    const EditorMode mode = EditorModel::kDateFilterModes[i];
    auto* segment = new QToolButton();
    segment->setText(editorPopoverText(EditorModel::rawValue(mode)));
    segment->setCheckable(true);
    group->addButton(segment);
    segmentRow->addWidget(segment);
    connect(segment, &QToolButton::toggled, this, [this, mode](bool checked) {
      // Switching segments emits toggled twice, once for the segment going off and once for the
      // one going on. Only the latter carries the new mode.
      if (checked) model_->setDateFilterMode(mode);
    });
    modeButtons_[i] = segment;
  }
  segmentRow->addStretch(1);
  dates->addWidget(segments);

  fromPicker_ = editorDatePicker(EditorModel::kFromPickerTitle);
  connect(fromPicker_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
    // The picker knows only a day, so the model's current date goes in with it and replacingDay()
    // makes the new value from both.
    model_->setFromDate(model_->replacingDay(model_->fromDate(), editorPickedDay(date)));
  });
  dates->addWidget(fromPicker_, 0, Qt::AlignLeft);

  betweenRow_ = new QWidget();
  auto* betweenLayout = new QHBoxLayout(betweenRow_);
  betweenLayout->setContentsMargins(0, 0, 0, 0);
  betweenLayout->setSpacing(10);
  // Makes one captioned column and returns its picker. It is called once for the start and once
  // for the end, in the order they appear in the row.
  auto addBetweenColumn = [&](std::string_view caption, std::string_view pickerTitle) {
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    column->addWidget(editorCaptionLabel(caption, 9));
    QDateEdit* picker = editorDatePicker(pickerTitle);
    column->addWidget(picker);
    betweenLayout->addLayout(column);
    return picker;
  };
  betweenStartPicker_ = addBetweenColumn(EditorModel::kStartTitle, EditorModel::kBetweenStartPickerTitle);
  betweenEndPicker_ = addBetweenColumn(EditorModel::kEndTitle, EditorModel::kBetweenEndPickerTitle);
  betweenLayout->addStretch(1);
  connect(betweenStartPicker_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
    model_->setBetweenStartDate(model_->replacingDay(model_->betweenStartDate(), editorPickedDay(date)));
  });
  connect(betweenEndPicker_, &QDateEdit::dateChanged, this, [this](const QDate& date) {
    model_->setBetweenEndDate(model_->replacingDay(model_->betweenEndDate(), editorPickedDay(date)));
  });
  dates->addWidget(betweenRow_);
  stack->addLayout(dates);

  // 6. The strict-mode note.
  strictModeNote_ = editorCaptionLabel(EditorModel::kStrictModeNote);
  QPalette notePalette = strictModeNote_->palette();
  notePalette.setColor(QPalette::WindowText, QColor(255, 149, 0));
  strictModeNote_->setPalette(notePalette);
  // The caption label draws with the placeholder role, so the orange set for WindowText shows only
  // once the role is switched to it.
  strictModeNote_->setForegroundRole(QPalette::WindowText);
  stack->addWidget(strictModeNote_);

  // 7. The generated query: monospaced, selectable, at most three lines.
  auto* generated = new QVBoxLayout();
  generated->setSpacing(6);
  generated->addWidget(editorCaptionLabel(EditorModel::kGeneratedQueryTitle));
  previewLabel_ = plainTextLabel(new QLabel());
  QFont mono = monospacedSystemFont();
  mono.setPointSizeF(12);
  mono.setWeight(QFont::Normal);
  previewLabel_->setFont(mono);
  previewLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  previewLabel_->setWordWrap(true);
  previewLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  previewLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  previewLabel_->setStyleSheet(
      QStringLiteral("QLabel { padding: 8px; background: palette(base); border: 1px solid palette(mid); "
                     "border-radius: 6px; }"));
  // Three text lines plus the padding and border of the style sheet above, top and bottom: with a
  // line spacing of 15 that is 45 + 16 + 2 = 63. A change to the padding or border there has to be
  // repeated here.
  previewLabel_->setMaximumHeight(3 * QFontMetrics(mono).lineSpacing() + 2 * 8 + 2);
  generated->addWidget(previewLabel_);
  stack->addLayout(generated);

  // 8. The footer.
  auto* footer = new QHBoxLayout();
  footer->setSpacing(10);
  footer->addWidget(editorCaptionLabel(EditorModel::kFooterHint));
  footer->addStretch(1);
  cancelButton_ = new QPushButton(editorPopoverText(EditorModel::kCancelButton));
  cancelButton_->setAutoDefault(false);
  applyButton_ = new QPushButton(editorPopoverText(EditorModel::kApplyButton));
  applyButton_->setDefault(true);
  connect(cancelButton_, &QPushButton::clicked, this, [this] { model_->close(); });
  connect(applyButton_, &QPushButton::clicked, this, [this] { model_->applyGeneratedQuery(); });
  footer->addWidget(cancelButton_);
  footer->addWidget(applyButton_);
  // Takes up the spare height, so the footer stays at the bottom when the note or the date pickers
  // are hidden.
  stack->addStretch(1);
  stack->addLayout(footer);

  {
    // Gives the exclusive group a checked segment to start from. With its signal let through, this
    // would set the model to the first mode and lose the mode it came with; refresh() below then
    // checks the model's own.
    const QSignalBlocker blocker(modeButtons_[0]);
    modeButtons_[0]->setChecked(true);
  }
  // Comes last because refresh() uses every widget made above. The callback covers later changes
  // only, hence the direct call for the first state.
  model_->setOnChange([this] { refresh(); });
  refresh();
}

SearchQueryEditorPopoverView::~SearchQueryEditorPopoverView() {
  // The callback captures this, so it is cleared before the widgets go; a model change during
  // teardown would otherwise refresh deleted widgets. The children are deleted by hand because
  // QWidget's own destructor would do so only after model_ is gone.
  model_->setOnChange(nullptr);
  // The widgets go first, while the model their handlers call is still there.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

// Relies on modeButtons_ having the same order as kDateFilterModes. A mode that is not in that
// list gives null.
QAbstractButton* SearchQueryEditorPopoverView::modeButton(SearchQueryEditorModel::DateFilterMode mode) const {
  for (std::size_t i = 0; i < EditorModel::kDateFilterModes.size(); ++i) {
    if (EditorModel::kDateFilterModes[i] == mode) return modeButtons_[i];
  }
  return nullptr;
}

// Copies the whole state from the model, whichever part changed. Segments and pickers are touched
// only where they differ and with their signals blocked, so showing a state does not set it again.
void SearchQueryEditorPopoverView::refresh() {
  editor_->setText(model_->draftText());
  const EditorMode mode = model_->dateFilterMode();
  for (std::size_t i = 0; i < EditorModel::kDateFilterModes.size(); ++i) {
    const bool checked = EditorModel::kDateFilterModes[i] == mode;
    // An exclusive group refuses to uncheck its checked button, so the old segment goes off only
    // when the new one is checked. Going from index 0 to 2, the pass for 0 has no effect and the
    // pass for 2 switches both. The toggled(false) this sends from segment 0 is not blocked, but
    // the handler ignores it.
    if (modeButtons_[i]->isChecked() != checked) {
      const QSignalBlocker blocker(modeButtons_[i]);
      modeButtons_[i]->setChecked(checked);
    }
  }
  editorSetPickerDate(*fromPicker_, editorPickerDate(*model_, model_->fromDate()));
  editorSetPickerDate(*betweenStartPicker_, editorPickerDate(*model_, model_->betweenStartDate()));
  editorSetPickerDate(*betweenEndPicker_, editorPickerDate(*model_, model_->betweenEndDate()));
  // At most one of the two is visible; a mode other than from and between hides both.
  fromPicker_->setVisible(mode == EditorMode::from);
  betweenRow_->setVisible(mode == EditorMode::between);
  strictModeNote_->setVisible(model_->showsStrictModeNote());
  previewLabel_->setText(editorPopoverText(model_->previewDisplayText()));
}

// The model adds the token and returns where the caret belongs. The new draft must be in the
// editor before the cursor is placed, as the position may lie in text that was not there before.
void SearchQueryEditorPopoverView::insertToken(const std::string& token) {
  const std::size_t caret = model_->appendToken(token);
  const std::string draft = model_->draftText();
  editor_->setText(draft);
  // Typing goes on in the term just built, not on the button that built it.
  QTextCursor cursor = editor_->textCursor();
  // The caret is a byte offset into the UTF-8 draft, while QTextCursor counts UTF-16 units, so the
  // part before the caret is converted and measured. After "für " the offset is 5 bytes but the
  // position is 4. The minimum keeps an offset past the end at the end.
  cursor.setPosition(
      static_cast<int>(QString::fromStdString(draft.substr(0, std::min(caret, draft.size()))).size()));
  // textCursor() returned a copy, so the move takes effect only when it is set back.
  editor_->setTextCursor(cursor);
  editor_->setFocused(true);
}

// Focus is given on each show, so typing can start without a click in the editor.
void SearchQueryEditorPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  editor_->setFocused(true);
}

// Receives keys that the focused child left unhandled, such as Return in a date picker. Return
// with a modifier such as Shift does not apply the query and goes on to the base class.
void SearchQueryEditorPopoverView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    event->accept();
    model_->applyGeneratedQuery();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- The popup ------------------------------------------------------------------------------------

SearchQueryEditorPopover::SearchQueryEditorPopover(std::unique_ptr<SearchDraftSource> ownedSource,
                                                   SearchDraftSource& source,
                                                   std::function<void(const std::string&)> onApply,
                                                   std::function<void()> onClose,
                                                   SearchQueryEditorModel::Options options, QWidget* anchor)
    : QWidget(anchor != nullptr ? anchor->window() : nullptr, Qt::Popup),
      ownedSource_(std::move(ownedSource)) {
  // Pointers to the popup dangle once it has closed, so code that keeps one should hold it in a
  // QPointer, as the callbacks below do.
  setAttribute(Qt::WA_DeleteOnClose);
  // Must come before the placement below, which reads width() and height().
  setFixedSize(SearchQueryEditorPopoverView::kWidth, SearchQueryEditorPopoverView::kPopoverHeight);
  // Closing deletes the popup, and with it the model: the callbacks close it only after the host's
  // own callback has run.
  QPointer<SearchQueryEditorPopover> self(this);
  // The host's callback may be empty, and it may itself destroy the popup; self is then null and
  // the close is skipped. Qt defers the deletion that follows close(), so the model call that led
  // here can still return.
  auto apply = [self, onApply = std::move(onApply)](const std::string& text) {
    if (onApply) onApply(text);
    if (self) self->close();
  };
  auto cancel = [self, onClose = std::move(onClose)] {
    if (onClose) onClose();
    if (self) self->close();
  };
  auto model = std::make_unique<SearchQueryEditorModel>(source, std::move(apply), std::move(cancel),
                                                        std::move(options));
  view_ = new SearchQueryEditorPopoverView(std::move(model), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  if (anchor != nullptr) {
    // Below the anchor, kept on its screen.
    QPoint origin = anchor->mapToGlobal(QPoint(0, anchor->height()));
    if (const QScreen* screen = anchor->screen()) {
      const QRect area = screen->availableGeometry();
      // std::clamp needs its lower bound not above its upper one, which the std::max ensures when
      // the popup is wider than the screen; it then starts at the left edge. With an area from 0
      // to 1919 and a popup 400 wide, the limit is 1519, so an anchor at 1600 puts the popup at
      // 1519. The vertical clamp works the same way and may move the popup up over its anchor.
      origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - width())));
      origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(origin);
  }
}

// Left to QWidget, the view would be deleted as a child only after ownedSource_ had been
// destroyed. Deleting it here also takes it off the child list, so it is not deleted twice.
SearchQueryEditorPopover::~SearchQueryEditorPopover() {
  // The view's model observes the source this popup may own: the view goes first.
  delete view_;
}

// For a source the caller owns, which must outlive the popup, as only a reference is kept. The
// popup deletes itself on closing, so the caller must not delete it afterwards. A null anchor
// gives a popup without a parent, and its position is not set here.
SearchQueryEditorPopover* presentSearchQueryEditor(QWidget* anchor, SearchDraftSource& source,
                                                   std::function<void(const std::string&)> onApply,
                                                   std::function<void()> onClose,
                                                   SearchQueryEditorModel::Options options) {
  auto* popover = new SearchQueryEditorPopover(nullptr, source, std::move(onApply), std::move(onClose),
                                               std::move(options), anchor);
  popover->show();
  return popover;
}

SearchQueryEditorPopover* presentSearchQueryEditor(QWidget* anchor, SearchController& searchController,
                                                   std::function<void(const std::string&)> onApply,
                                                   std::function<void()> onClose) {
  auto owned = std::make_unique<SearchControllerDraftSource>(searchController);
  // The reference is taken before owned is moved from. It stays valid because moving the
  // unique_ptr passes on ownership without moving the object, which then lives as long as the
  // popup.
  SearchDraftSource& source = *owned;
  auto* popover = new SearchQueryEditorPopover(std::move(owned), source, std::move(onApply),
                                               std::move(onClose), SearchQueryEditorModel::Options{}, anchor);
  popover->show();
  return popover;
}

}  // namespace quorvel
