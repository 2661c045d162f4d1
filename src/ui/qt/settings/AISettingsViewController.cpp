/*
 * Draws the AI settings pane's model onto Qt widgets and sends the user's actions back to it. The
 * constructor makes the long-lived controls hidden and wires them to the model; buildContent later
 * moves them into cards under two scope containers, of which one is visible at a time. Control
 * runs in a loop: a click, choice or finished key edit calls a model method, the model reports
 * through onStateChanged, and applyState redraws the controls from its state. That redraw cannot
 * feed back, because the handlers listen to signals Qt sends for user actions and not for changes
 * made in code. The key's text stays outside this loop and passes through the model's keyField
 * callbacks.
 */
#include "ui/qt/settings/AISettingsViewController.h"

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <initializer_list>
#include <string>

namespace quorvel {

namespace {

using AIPane = AISettingsModel;

// The inset goes on all four sides of both scope containers; the spacing separates the groups
// stacked inside them.
constexpr int kScopeInset = 14;
constexpr int kScopeSpacing = 12;
constexpr int kKeyFieldWidth = 280;
// Caps the width of a test's result text, so a long message wraps within its row instead of
// widening it.
constexpr int kTestResultWrapWidth = 460;

// Plain text format matters because the model's strings are shown as they come: a message holding
// "<b>" appears with those characters instead of being read as markup.
QLabel* aiPaneLabel(QWidget* parent, int size, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(parent);
  label->setFont(SettingsCardMetrics::font(size, weight));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The captions made here wrap by default; costLabel_ has this turned off again when its card is
// built.
QLabel* aiPaneCaption(QWidget* parent) {
  QLabel* label = aiPaneLabel(parent, 11);
  SettingsCardMetrics::makeSecondary(label);
  label->setWordWrap(true);
  return label;
}

// Labels are reused from one result to the next, so both branches must undo the other. A toned
// text writes its colour into the label's own palette and draws with that role; a secondary text
// first drops that palette, or the red of an earlier failure would stay, and then takes the grey
// again.
void aiPaneApplyTone(QLabel* label, const AIPane::ToneText& text) {
  label->setText(QString::fromStdString(text.text));
  if (const std::optional<QColor> color = AISettingsViewController::toneColor(text.tone)) {
    label->setForegroundRole(QPalette::WindowText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *color);
    label->setPalette(palette);
  } else {
    label->setPalette(QPalette());
    SettingsCardMetrics::makeSecondary(label);
  }
}

// Refills the popup only when its items changed, then selects as the model says.
void aiPaneApplyPopup(QComboBox* combo, const AIPane::Popup& popup) {
  // Compares the count first, then title and value row by row, stopping at the first difference.
  // Two rows with the same titles but one new value still count as changed, since the value is
  // kept as the row's item data. The enabled flags are left out of the comparison because they are
  // set again below in either case.
  bool same = combo->count() == static_cast<int>(popup.items.size());
  for (int index = 0; same && index < combo->count(); ++index) {
    const AIPane::PopupItem& item = popup.items[static_cast<std::size_t>(index)];
    same = combo->itemText(index).toStdString() == item.title &&
           combo->itemData(index).toString().toStdString() == item.value;
  }
  if (!same) {
    combo->clear();
    for (const AIPane::PopupItem& item : popup.items)
      combo->addItem(QString::fromStdString(item.title), QString::fromStdString(item.value));
  }
  // A combo box has no call to disable a single row, but its default model is a QStandardItemModel
  // whose items can be disabled. Indexing popup.items by row is in range here, because the rows
  // either matched the items or were just rebuilt from them.
  if (auto* items = qobject_cast<QStandardItemModel*>(combo->model())) {
    for (int index = 0; index < items->rowCount(); ++index) {
      if (QStandardItem* entry = items->item(index))
        entry->setEnabled(popup.items[static_cast<std::size_t>(index)].enabled);
    }
  }
  // Comes after the refill, since clear() loses the selection. An index of -1 leaves the combo
  // with nothing selected. Neither this nor the refill emits activated, so the model is not told
  // of its own choice.
  combo->setCurrentIndex(popup.selectedIndex);
  combo->setEnabled(popup.enabled);
}

}  // namespace

// ---- Segmented control ------------------------------------------------------------------------------

SettingsSegmentedControl::SettingsSegmentedControl(const std::vector<QString>& titles, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
  // Exclusive means that checking one segment unchecks the others, and that a click on the checked
  // one cannot uncheck it.
  group_->setExclusive(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (std::size_t index = 0; index < titles.size(); ++index) {
    auto* button = new QPushButton(titles[index], this);
    button->setCheckable(true);
    // The id is the position in titles, so three titles get ids 0, 1 and 2, and the group's ids
    // can be used directly as segment numbers in the methods below.
    group_->addButton(button, static_cast<int>(index));
    layout->addWidget(button);
  }
  // idClicked follows a click and not setChecked, which keeps setSelectedSegment silent. It also
  // fires for a click on the segment already selected, so onSelect may hear the current number
  // again. onSelect is read at the time of the click, so it may be set after construction or left
  // empty.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (onSelect) onSelect(id);
  });
}

// Gives -1 while no segment is checked, as is the case after construction until setSelectedSegment
// or a click.
int SettingsSegmentedControl::selectedSegment() const { return group_->checkedId(); }

// A number without a button is ignored and the previous selection stays: with three segments, 3
// changes nothing.
void SettingsSegmentedControl::setSelectedSegment(int segment) {
  if (QAbstractButton* button = group_->button(segment)) button->setChecked(true);
}

// Returns null for an index without a segment.
QPushButton* SettingsSegmentedControl::segment(int index) const {
  return qobject_cast<QPushButton*>(group_->button(index));
}

int SettingsSegmentedControl::segmentCount() const { return static_cast<int>(group_->buttons().size()); }

// ---- Pane -------------------------------------------------------------------------------------------

std::optional<QColor> AISettingsViewController::toneColor(AISettingsModel::Tone tone) {
  switch (tone) {
    case AIPane::Tone::secondary:
      return std::nullopt;
    case AIPane::Tone::red:
      return QColor(255, 59, 48);
    case AIPane::Tone::green:
      return QColor(52, 199, 89);
    case AIPane::Tone::orange:
      return QColor(255, 149, 0);
  }
  // Reached only by a value outside the enumerators; it is then drawn like the secondary tone.
  return std::nullopt;
}

// The controls are created with the pane as their parent, so it owns them even if the content is
// never built. They must all exist before the callbacks are set and before applyState runs at the
// end, since that touches nearly all of them without a null check.
AISettingsViewController::AISettingsViewController(const SettingsPaneServices& services, QWidget* parent)
    : SettingsPaneViewController(parent),
      model_(services),
      scopeControl_(new SettingsSegmentedControl(
          {settingsText(AIPane::kGlobalSegment), settingsText(AIPane::kSetSpecificSegment)}, this)),
      setPickerPopup_(new QComboBox(this)),
      globalScopeContainer_(new ScopeBackgroundView(this)),
      setScopeContainer_(new ScopeBackgroundView(this)),
      currentSetScopeLabel_(new ElidedLabel(QString(), Qt::ElideRight, this)),
      currentSetScopeCaptionLabel_(aiPaneCaption(this)),
      openRouterKeyField_(new QLineEdit(this)),
      automaticModelPopup_(new QComboBox(this)),
      automaticModelCostCaptionLabel_(aiPaneCaption(this)),
      manualModelPopup_(new QComboBox(this)),
      manualModelCostCaptionLabel_(aiPaneCaption(this)),
      testAPIKeyButton_(new QPushButton(settingsText(AIPane::kTestAPIKeyTitle), this)),
      testAPIKeyResultLabel_(aiPaneCaption(this)),
      testAutomaticModelButton_(new QPushButton(settingsText(AIPane::kTestAutomaticModelTitle), this)),
      testAutomaticModelResultLabel_(aiPaneCaption(this)),
      testManualModelButton_(new QPushButton(settingsText(AIPane::kTestManualModelTitle), this)),
      testManualModelResultLabel_(aiPaneCaption(this)),
      languagePopup_(new QComboBox(this)),
      languageCaptionLabel_(aiPaneCaption(this)),
      matchStrictnessPopup_(new QComboBox(this)),
      backgroundControl_(new SettingsSegmentedControl(
          {settingsText(AIPane::kBackgroundSegments[0]), settingsText(AIPane::kBackgroundSegments[1]),
           settingsText(AIPane::kBackgroundSegments[2])},
          this)),
      backgroundCaptionLabel_(aiPaneCaption(this)),
      costLabel_(aiPaneCaption(this)),
      syncCostButton_(new QPushButton(settingsText(AIPane::kSyncCostTitle), this)),
      costSyncStatusLabel_(aiPaneCaption(this)) {
  setWindowTitle(settingsText(AIPane::kTitle));
  // Without the hide, children that are in no layout yet would appear on top of each other in the
  // pane's corner. An explicit hide also survives the move into a layout, so whatever is listed
  // here must later be shown by name: by the build methods, by makeTestRow, or, for the two
  // containers and the Set picker, by applyState.
  for (QWidget* control : std::initializer_list<QWidget*>{scopeControl_,
                                                          setPickerPopup_,
                                                          globalScopeContainer_,
                                                          setScopeContainer_,
                                                          currentSetScopeLabel_,
                                                          currentSetScopeCaptionLabel_,
                                                          openRouterKeyField_,
                                                          automaticModelPopup_,
                                                          automaticModelCostCaptionLabel_,
                                                          manualModelPopup_,
                                                          manualModelCostCaptionLabel_,
                                                          testAPIKeyButton_,
                                                          testAPIKeyResultLabel_,
                                                          testAutomaticModelButton_,
                                                          testAutomaticModelResultLabel_,
                                                          testManualModelButton_,
                                                          testManualModelResultLabel_,
                                                          languagePopup_,
                                                          languageCaptionLabel_,
                                                          matchStrictnessPopup_,
                                                          backgroundControl_,
                                                          backgroundCaptionLabel_,
                                                          costLabel_,
                                                          syncCostButton_,
                                                          costSyncStatusLabel_}) {
    // Placed when the content is built.
    control->hide();
  }
  // One line, cut at its end when the Set's name is long.
  currentSetScopeLabel_->setFont(SettingsCardMetrics::font(14, QFont::DemiBold));
  configureNestedWrappingLabel(currentSetScopeCaptionLabel_);
  // The mask affects the display alone; text() still returns the real characters, which is what
  // the model reads through keyField.text.
  openRouterKeyField_->setEchoMode(QLineEdit::Password);
  openRouterKeyField_->setFont(SettingsCardMetrics::font(13));
  openRouterKeyField_->setFixedWidth(kKeyFieldWidth);
  openRouterKeyField_->setPlaceholderText(settingsText(AIPane::kKeyPlaceholder));
  syncCostButton_->setFont(SettingsCardMetrics::font(11));

  // The model reads and writes the field through these two callbacks. Writing with setText emits
  // neither returnPressed nor editingFinished, so a text put there by the model does not start
  // another commit.
  model_.keyField.text = [this] { return openRouterKeyField_->text().toStdString(); };
  model_.keyField.setText = [this](const std::string& text) {
    openRouterKeyField_->setText(QString::fromStdString(text));
  };
  model_.onStateChanged = [this] { applyState(); };

  // The handlers pass on the bare index and leave its meaning to the model, so the order of
  // segments and rows must match the model's. A combo's activated is also sent when the user picks
  // the row already selected. backgroundControl_ gets no onSelect, so clicks on it do not reach
  // the model.
  scopeControl_->onSelect = [this](int segment) { model_.changeScope(segment); };
  connect(setPickerPopup_, &QComboBox::activated, this,
          [this](int index) { model_.changeSetSelection(index); });
  connect(languagePopup_, &QComboBox::activated, this, [this](int index) { model_.changeLanguage(index); });
  connect(matchStrictnessPopup_, &QComboBox::activated, this,
          [this](int index) { model_.changeMatchStrictness(index); });
  connect(automaticModelPopup_, &QComboBox::activated, this,
          [this](int index) { model_.updateModel(RemoteModelSelection::automatic, index); });
  connect(manualModelPopup_, &QComboBox::activated, this,
          [this](int index) { model_.updateModel(RemoteModelSelection::manual, index); });
  connect(openRouterKeyField_, &QLineEdit::returnPressed, this, [this] { model_.updateOpenRouterKey(); });
  // Lets eventFilter see the field's key events before the field does.
  openRouterKeyField_->installEventFilter(this);
  // Return ends an edit too; the model then stores nothing twice.
  connect(openRouterKeyField_, &QLineEdit::editingFinished, this,
          [this] { model_.commitOpenRouterKeyEdit(); });
  connect(testAPIKeyButton_, &QPushButton::clicked, this, [this] { model_.testAPIKey(); });
  connect(syncCostButton_, &QPushButton::clicked, this, [this] { model_.syncOpenRouterCostFromSettings(); });
  connect(testAutomaticModelButton_, &QPushButton::clicked, this,
          [this] { model_.testSelectedModel(RemoteModelSelection::automatic); });
  connect(testManualModelButton_, &QPushButton::clicked, this,
          [this] { model_.testSelectedModel(RemoteModelSelection::manual); });
  // The callback was set after the model was constructed, so the model's initial state has to be
  // drawn by hand once.
  applyState();
}

// Runs before the members are destroyed, so a state change during the model's own teardown cannot
// call applyState on a pane that is partly gone.
AISettingsViewController::~AISettingsViewController() { model_.onStateChanged = nullptr; }

// The sections come first, so that a state change made in viewDidLoad is drawn onto controls
// already in their places.
void AISettingsViewController::buildContent() {
  buildRevampedSections();
  model_.viewDidLoad();
}

// Qt also sends show and hide events when a window is restored or minimized, so the model can hear
// several appear and disappear calls for a single build.
void AISettingsViewController::showEvent(QShowEvent* event) {
  SettingsPaneViewController::showEvent(event);
  model_.viewWillAppear();
}

// The key's edit is committed before the model is told that the pane disappears. The check skips
// the commit when the pane is hidden before its content was built.
void AISettingsViewController::hideEvent(QHideEvent* event) {
  SettingsPaneViewController::hideEvent(event);
  // Another pane or the window closing ends the key's edit as well; the field may keep its focus.
  if (isViewLoaded()) model_.commitOpenRouterKeyEdit();
  model_.viewWillDisappear();
}

// Escape arrives twice: first as ShortcutOverride, then, once that is accepted, as a normal
// KeyPress, which does the cancelling. With an unedited key both fall through to the base class,
// so Escape keeps its usual effect in the window. The type test must stay ahead of the cast, which
// is valid for these two key event types alone.
bool AISettingsViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == openRouterKeyField_ &&
      (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && model_.isOpenRouterKeyEdited()) {
    // Claimed from the window's shortcuts first, so the key press comes to the field.
    if (event->type() == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    model_.cancelOpenRouterKeyEdit();
    return true;
  }
  return SettingsPaneViewController::eventFilter(watched, event);
}

// Takes over an existing button and label: the layout makes them children of the new row, and they
// are shown only after that. The row has no parent yet, so the caller must place it. The label
// takes the spare width up to its maximum.
QWidget* AISettingsViewController::makeTestRow(QPushButton* button, QLabel* resultLabel) {
  resultLabel->setWordWrap(true);
  resultLabel->setMaximumWidth(kTestResultWrapWidth);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(button, 0, Qt::AlignVCenter);
  layout->addWidget(resultLabel, 1, Qt::AlignVCenter);
  layout->addStretch(0);
  button->show();
  resultLabel->show();
  return row;
}

// Moves the existing controls into the stack instead of creating new ones, so it is meant to run
// once per pane. The static titles and captions are made here and need no later update.
void AISettingsViewController::buildRevampedSections() {
  SettingsStackView* stack = contentStack();
  QLabel* title = makeTitleLabel(settingsText(AIPane::kTitle));
  stack->addArrangedSubview(title, false);
  stack->setCustomSpacing(8, title);
  QLabel* caption = makeCaption(settingsText(AIPane::kCaption));
  stack->addArrangedSubview(caption, true);
  stack->setCustomSpacing(kGroupSpacing, caption);

  auto* scopeRow = new QWidget;
  auto* scopeLayout = new QHBoxLayout(scopeRow);
  scopeLayout->setContentsMargins(0, 0, 0, 0);
  scopeLayout->setSpacing(8);
  scopeLayout->addWidget(scopeControl_, 0, Qt::AlignVCenter);
  // The stretch keeps the scope switch at the left edge and pushes the Set picker to the right.
  // The picker is not shown here, because its visibility depends on the scope and belongs to
  // applyState.
  scopeLayout->addStretch(1);
  scopeLayout->addWidget(setPickerPopup_, 0, Qt::AlignVCenter);
  scopeControl_->show();
  stack->addArrangedSubview(scopeRow, true);
  stack->setCustomSpacing(kHeaderSpacing, scopeRow);

  // Both scopes are built up front, one below the other. Changing the scope then just toggles
  // their visibility, and the controls of the hidden one keep being updated.
  for (ScopeBackgroundView* container : {globalScopeContainer_, setScopeContainer_}) {
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(kScopeInset, kScopeInset, kScopeInset, kScopeInset);
    auto* scopeStack = new SettingsStackView(kScopeSpacing);
    layout->addWidget(scopeStack);
    if (container == globalScopeContainer_) {
      buildGlobalScope(scopeStack);
    } else {
      buildSetScope(scopeStack);
    }
    stack->addArrangedSubview(container, true);
  }
  stack->addArrangedSubview(new QWidget, true);
  applyState();
}

void AISettingsViewController::buildGlobalScope(SettingsStackView* stack) {
  QLabel* shared = makeCaption(settingsText(AIPane::kGlobalCaption));
  configureNestedWrappingLabel(shared);
  stack->addArrangedSubview(shared, true);
  stack->setCustomSpacing(kGroupSpacing, shared);

  openRouterKeyField_->show();
  costLabel_->show();
  // Overrides the wrapping set by aiPaneCaption, so the cost stays on one line.
  costLabel_->setWordWrap(false);
  // The cost sync reuses makeTestRow, since it too is a button with a status text beside it. The
  // captions for the group are passed in the order key, key test, cost.
  addGroup(
      stack, settingsText(AIPane::kKeyGroupHeader), {},
      new SettingsCardView({
          new SettingsCardRow(settingsText(AIPane::kKeyRowTitle), std::nullopt, {openRouterKeyField_}),
          SettingsCardRow::withContent(makeTestRow(testAPIKeyButton_, testAPIKeyResultLabel_)),
          SettingsCardRow::withContent(costLabel_),
          SettingsCardRow::withContent(makeTestRow(syncCostButton_, costSyncStatusLabel_)),
      }),
      {makeCaption(settingsText(AIPane::kKeyCaption)), makeCaption(settingsText(AIPane::kKeyTestCaption)),
       makeCaption(settingsText(AIPane::kCostCaption))});

  matchStrictnessPopup_->show();
  addGroup(stack, settingsText(AIPane::kSemanticGroupHeader), {},
           new SettingsCardView({new SettingsCardRow(settingsText(AIPane::kStrictnessRowTitle), std::nullopt,
                                                     {matchStrictnessPopup_})}),
           {makeCaption(settingsText(AIPane::kStrictnessCaption))});
}

void AISettingsViewController::buildSetScope(SettingsStackView* stack) {
  currentSetScopeLabel_->show();
  currentSetScopeCaptionLabel_->show();
  stack->addArrangedSubview(currentSetScopeLabel_, true);
  stack->setCustomSpacing(4, currentSetScopeLabel_);
  stack->addArrangedSubview(currentSetScopeCaptionLabel_, true);
  stack->setCustomSpacing(kGroupSpacing, currentSetScopeCaptionLabel_);

  // One row of the table below, so the automatic and manual groups share the same building code
  // and cannot drift apart in layout. The pointers refer to the pane's own controls.
  struct ModelGroup {
    std::string_view header;
    QComboBox* popup;
    QPushButton* button;
    QLabel* result;
    QLabel* costCaption;
    std::string_view caption;
  };
  for (const ModelGroup& group :
       {ModelGroup{AIPane::kAutomaticGroupHeader, automaticModelPopup_, testAutomaticModelButton_,
                   testAutomaticModelResultLabel_, automaticModelCostCaptionLabel_,
                   AIPane::kAutomaticCaption},
        ModelGroup{AIPane::kManualGroupHeader, manualModelPopup_, testManualModelButton_,
                   testManualModelResultLabel_, manualModelCostCaptionLabel_, AIPane::kManualCaption}}) {
    group.popup->show();
    group.costCaption->show();
    addGroup(stack, settingsText(group.header), {},
             new SettingsCardView({
                 new SettingsCardRow(settingsText(AIPane::kModelRowTitle), std::nullopt, {group.popup}),
                 SettingsCardRow::withContent(makeTestRow(group.button, group.result)),
             }),
             {group.costCaption, makeCaption(settingsText(group.caption))});
  }
  QLabel* newWork = makeCaption(settingsText(AIPane::kNewWorkOnlyCaption));
  configureNestedWrappingLabel(newWork);
  stack->addArrangedSubview(newWork, true);
  // The address is read from the model once, at build time, and no member keeps this label, so a
  // later change of it would not be drawn.
  QLabel* details = makeCaption(settingsText(AIPane::kModelCostDetailsPrefix) +
                                QString::fromStdString(model_.modelCostDetailsURL()));
  configureNestedWrappingLabel(details);
  // Allows selecting the text by mouse or keyboard, so the address can be copied; the flags do not
  // make it a clickable link.
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack->addArrangedSubview(details, true);
  stack->setCustomSpacing(kGroupSpacing, details);

  backgroundControl_->show();
  backgroundCaptionLabel_->show();
  addGroup(stack, settingsText(AIPane::kBackgroundGroupHeader), {},
           new SettingsCardView({SettingsCardRow::withNaturalSizeContent(backgroundControl_)}),
           {backgroundCaptionLabel_});

  languagePopup_->show();
  languageCaptionLabel_->show();
  addGroup(stack, settingsText(AIPane::kLanguageGroupHeader), {},
           new SettingsCardView({new SettingsCardRow(settingsText(AIPane::kLanguageRowTitle), std::nullopt,
                                                     {languagePopup_})}),
           {languageCaptionLabel_});
}

// Redraws all state-driven controls instead of tracking what changed, so it can be called at any
// time after the controls exist, and repeating it with the same state gives the same result. It
// does not touch the key field.
void AISettingsViewController::applyState() {
  const AIPane::State& state = model_.state();
  scopeControl_->setSelectedSegment(state.scopeSegment);
  // Before the content is built the containers and the picker are in no layout and have to stay
  // hidden, so their visibility waits. For a global scope the first container shows and the other
  // two hide; for a Set it is the reverse.
  if (isViewLoaded()) {
    globalScopeContainer_->setVisible(state.showsGlobalScope());
    setScopeContainer_->setVisible(!state.showsGlobalScope());
    setPickerPopup_->setVisible(!state.showsGlobalScope());
  }
  aiPaneApplyPopup(setPickerPopup_, state.setPicker);
  currentSetScopeLabel_->setText(QString::fromStdString(state.currentSetScopeText));
  // Set after the text because it is read back from the label; it gives the name in a tool tip
  // when the line is cut.
  currentSetScopeLabel_->setToolTip(plainTextToolTip(currentSetScopeLabel_->text()));
  currentSetScopeCaptionLabel_->setText(QString::fromStdString(state.currentSetScopeCaption));

  testAPIKeyButton_->setEnabled(state.testAPIKeyEnabled);
  aiPaneApplyTone(testAPIKeyResultLabel_, state.testAPIKeyResult);
  costLabel_->setText(QString::fromStdString(state.costText));
  syncCostButton_->setEnabled(state.syncCostEnabled);
  aiPaneApplyTone(costSyncStatusLabel_, state.costSyncStatus);

  aiPaneApplyPopup(automaticModelPopup_, state.automaticModel);
  automaticModelCostCaptionLabel_->setText(QString::fromStdString(state.automaticModelCostCaption));
  testAutomaticModelButton_->setEnabled(state.testAutomaticModelEnabled);
  aiPaneApplyTone(testAutomaticModelResultLabel_, state.testAutomaticModelResult);
  aiPaneApplyPopup(manualModelPopup_, state.manualModel);
  manualModelCostCaptionLabel_->setText(QString::fromStdString(state.manualModelCostCaption));
  testManualModelButton_->setEnabled(state.testManualModelEnabled);
  aiPaneApplyTone(testManualModelResultLabel_, state.testManualModelResult);

  // Selecting here is silent, and a segment number outside the control leaves the old selection in
  // place.
  backgroundControl_->setSelectedSegment(state.backgroundSegment);
  backgroundControl_->setEnabled(state.backgroundEnabled);
  backgroundCaptionLabel_->setText(QString::fromStdString(state.backgroundCaption));
  aiPaneApplyPopup(languagePopup_, state.language);
  languageCaptionLabel_->setText(QString::fromStdString(state.languageCaption));
  aiPaneApplyPopup(matchStrictnessPopup_, state.matchStrictness);
}

}  // namespace quorvel
