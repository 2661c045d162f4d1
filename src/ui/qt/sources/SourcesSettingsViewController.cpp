/*
 * Draws the Sources pane and carries the user's actions to a model that makes the decisions. The
 * model is created with this object as its surface: clicks go to the model, and the model answers
 * by calling the show and present methods here. Showing sections discards the old rows and builds
 * new ones, while showing controls updates the fixed buttons in place. A single timer rewrites the
 * last-sync texts while the pane is visible and is set again after each rewrite or rebuild. The
 * Set dialogs open without blocking and give their answer through a callback.
 */
#include "ui/qt/sources/SourcesSettingsViewController.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/settings/LanguageSettings.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/qt/sources/SourceRowViews.h"

namespace quorvel {

namespace {

constexpr int kHeaderSpacing = 12;
constexpr int kButtonSpacing = 8;
constexpr int kLauncherSpacingAfter = 18;
constexpr int kSectionsSpacing = 24;
constexpr int kSectionSpacing = 6;
constexpr int kDialogRowSpacing = 10;
constexpr int kDialogLabelWidth = 140;
constexpr int kDialogControlMinWidth = 260;
constexpr int kRenameFieldWidth = 260;
constexpr int kRenameFieldHeight = 24;

// Installs the layout on the given parent, which takes over the buttons as its children. The
// layout is returned so that a caller can add a stretch or further buttons; an empty list gives
// just the spacing and margins.
QHBoxLayout* makeButtonRow(const std::vector<QWidget*>& buttons, QWidget* parent) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kButtonSpacing);
  layout->setAlignment(Qt::AlignVCenter);
  for (QWidget* button : buttons) layout->addWidget(button);
  return layout;
}

// A dialog row: the right-aligned 12-point semibold label, 140 wide, then the control.
QWidget* makeDialogRow(std::string_view label, QWidget* control) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kDialogRowSpacing);
  auto* title = plainTextLabel(new QLabel(settingsText(label)));
  title->setFont(SettingsCardMetrics::font(12, QFont::DemiBold));
  SettingsCardMetrics::makeSecondary(title);
  title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  title->setFixedWidth(kDialogLabelWidth);
  control->setMinimumWidth(kDialogControlMinWidth);
  layout->addWidget(title, 0, Qt::AlignVCenter);
  layout->addWidget(control, 1, Qt::AlignVCenter);
  return row;
}

// Wraps because the accessory around it has a fixed width; a long caption has to grow downwards
// instead.
QLabel* makeDialogCaption(std::string_view text) {
  QLabel* caption = SettingsPaneViewController::makeCaption(settingsText(text));
  caption->setWordWrap(true);
  return caption;
}

// Names the kinds of widget setControlsEnabled may switch. Labels and containers are left out on
// purpose: disabling a container would disable everything in it, and a disabled label is drawn
// greyed.
bool isControl(const QWidget* view) {
  return qobject_cast<const QAbstractButton*>(view) != nullptr ||
         qobject_cast<const QComboBox*>(view) != nullptr || qobject_cast<const QLineEdit*>(view) != nullptr ||
         qobject_cast<const QAbstractSlider*>(view) != nullptr ||
         qobject_cast<const QAbstractSpinBox*>(view) != nullptr;
}

// Green, the secondary grey and the tertiary grey for enabled, not enabled and unavailable.
void colourSafariStatus(QLabel* label, SafariExtensionStatus status) {
  QPalette palette = label->palette();
  // Starts from the label's own text colour, so the two greys change just its alpha (0.5 and 0.26)
  // and follow a light or dark palette. Green replaces the colour outright.
  QColor colour = palette.color(QPalette::WindowText);
  switch (status) {
    case SafariExtensionStatus::enabled:
      colour = QColor(52, 199, 89);
      break;
    case SafariExtensionStatus::notEnabled:
      colour.setAlphaF(0.5);
      break;
    case SafariExtensionStatus::unavailable:
      colour.setAlphaF(0.26);
      break;
  }
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

// ---- The create-Set accessory -------------------------------------------------------------------------

CreateSetAccessoryView::CreateSetAccessoryView(const CreateSetDialogRequest& request, QWidget* parent)
    : QWidget(parent), name_(new QLineEdit), language_(new QComboBox) {
  // The size is fixed by the model's constants, with a taller one when the key field and its
  // caption are shown. Adding a row here means raising those heights too, as the view does not
  // grow by itself.
  setFixedSize(SourcesPaneModel::kCreateSetAccessoryWidth,
               request.showsKeyField ? SourcesPaneModel::kCreateSetAccessoryHeightWithKey
                                     : SourcesPaneModel::kCreateSetAccessoryHeight);
  name_->setPlaceholderText(settingsText(SourcesPaneModel::kSetNamePlaceholder));
  name_->setText(QString::fromStdString(request.input.name));
  for (AILanguage language : kAILanguages) {
    language_->addItem(settingsText(displayName(language)), settingsText(rawValue(language)));
  }
  // A language already in the request's input wins over the preselected one, so a dialog shown
  // again with earlier input keeps the user's choice.
  const std::string& code =
      request.input.languageCode.empty() ? request.preselectedLanguageCode : request.input.languageCode;
  // findData gives -1 for a code that is not in the list, and the first language is selected then.
  // A code found at position 3 selects item 3.
  const int selected = language_->findData(QString::fromStdString(code));
  language_->setCurrentIndex(selected >= 0 ? selected : 0);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kDialogRowSpacing);
  stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  stack->addWidget(makeDialogRow(SourcesPaneModel::kNameRowLabel, name_));
  stack->addWidget(makeDialogRow(SourcesPaneModel::kLanguageRowLabel, language_));
  if (request.showsKeyField) {
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    key_->setPlaceholderText(settingsText(SourcesPaneModel::kOpenRouterKeyPrefix) + QString(QChar(0x2026)));
    key_->setText(QString::fromStdString(request.input.apiKey));
    stack->addWidget(makeDialogRow(SourcesPaneModel::kKeyRowLabel, key_));
    stack->addWidget(makeDialogCaption(SourcesPaneModel::kKeyCaption));
  }
  stack->addWidget(makeDialogCaption(SourcesPaneModel::kCreateSetCaption));
}

// Returns the texts exactly as typed, without trimming or checking them. When the key field was
// not shown, key_ is null and apiKey keeps its default value. The language is the raw code stored
// with the item, not its displayed name.
CreateSetDialogInput CreateSetAccessoryView::input() const {
  CreateSetDialogInput input;
  input.name = name_->text().toStdString();
  input.languageCode = language_->currentData().toString().toStdString();
  if (key_ != nullptr) input.apiKey = key_->text().toStdString();
  return input;
}

// ---- The pane -----------------------------------------------------------------------------------------

SourcesSettingsViewController::SourcesSettingsViewController(const SettingsPaneServices& services,
                                                             QWidget* parent)
    : SettingsPaneViewController(parent),
      services_(services),
      setPopup_(new QComboBox),
      createSetButton_(new QPushButton(settingsText(SourcesPaneModel::kNewSetTitle))),
      renameSetButton_(new QPushButton(settingsText(SourcesPaneModel::kRenameSetTitle))),
      deleteSetButton_(new QPushButton(settingsText(SourcesPaneModel::kDeleteSetTitle))),
      addDemoSetButton_(new QPushButton(settingsText(SourcesPaneModel::kAddDemoSetTitle))),
      demoHintLabel_(makeCaption(QString())),
      selectAllButton_(new QPushButton(settingsText(SourcesPaneModel::kSelectAllTitle))),
      deselectAllButton_(new QPushButton(settingsText(SourcesPaneModel::kDeselectAllTitle))),
      sourceLauncherView_(new SourceLauncherView(std::string(SourcesPaneModel::kLauncherTitle),
                                                 std::string(SourcesPaneModel::kLauncherSubtitle),
                                                 SourceLauncherView::ContentAlignment::leading)) {
  setWindowTitle(settingsText(SourcesPaneModel::kTitle));
  model_ = SourcesPaneModel::create(services_, *this);
  configureControls();
}

SourcesSettingsViewController::~SourcesSettingsViewController() {
  // The model goes before the widgets it draws on; a dialog still open is closed without an answer.
  model_.reset();
  // Cuts the connection that would run the dialog's close callback on this object. The dialog is a
  // child and goes with the pane, and its callback must not reach a model that is already gone.
  if (openDialog_ != nullptr) openDialog_->disconnect(this);
}

void SourcesSettingsViewController::configureControls() {
  setPopup_->setObjectName(settingsText(SourcesPaneModel::kSetPopupIdentifier));
  setPopup_->setAccessibleName(settingsText(SourcesPaneModel::kSetPopupIdentifier));
  const std::weak_ptr<SourcesPaneModel> weak = model_;
  // Makes a slot out of a model method. The weak pointer keeps the connections from owning the
  // model, and lock holds it alive for the length of the call; once the model is gone, a click
  // does nothing.
  auto send = [weak](void (SourcesPaneModel::*action)()) {
    return [weak, action] {
      if (auto model = weak.lock()) (model.get()->*action)();
    };
  };
  // Only the user's choice: filling the popup changes nothing.
  connect(setPopup_, &QComboBox::activated, this, send(&SourcesPaneModel::setSelectionChanged));
  connect(createSetButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::createSet));
  connect(renameSetButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::renameSet));
  connect(deleteSetButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::deleteSet));
  connect(addDemoSetButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::addDemoSet));
  connect(selectAllButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::selectAllSources));
  connect(deselectAllButton_, &QPushButton::clicked, this, send(&SourcesPaneModel::deselectAllSources));
  sourceLauncherView_->onSelectAction = [weak](SourceLaunchAction action) {
    if (auto model = weak.lock()) model->performSourceLaunchAction(action, SourcesPaneModel::kTileTrigger);
  };
}

// The layout has to exist before the model is told the view is loaded: until sectionsStack_ is
// set, showSections returns without drawing, and sections sent that early would be lost.
void SourcesSettingsViewController::buildContent() {
  buildLayout();
  model_->viewDidLoad();
}

void SourcesSettingsViewController::buildLayout() {
  SettingsStackView* stack = contentStack();

  auto* header = new QWidget;
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(kHeaderSpacing);
  headerLayout->addWidget(makeTitleLabel(settingsText(SourcesPaneModel::kTitle)), 0, Qt::AlignVCenter);
  headerLayout->addStretch(1);
  auto* bulk = new QWidget;
  makeButtonRow({selectAllButton_, deselectAllButton_}, bulk);
  headerLayout->addWidget(bulk, 0, Qt::AlignVCenter);
  stack->addArrangedSubview(header, true);

  auto* setButtons = new QWidget;
  QHBoxLayout* setButtonsLayout =
      makeButtonRow({createSetButton_, renameSetButton_, deleteSetButton_, addDemoSetButton_}, setButtons);
  // Takes up the spare width, so the Set buttons stay together at the leading edge instead of
  // spreading across the card.
  setButtonsLayout->addStretch(1);
  auto* card =
      new SettingsCardView({new SettingsCardRow(settingsText(SourcesPaneModel::kSetRowTitle), std::nullopt,
                                                {setPopup_}, SettingsCardMetrics::kRowMinHeight),
                            SettingsCardRow::withContent(setButtons, SettingsCardMetrics::kRowMinHeight,
                                                         SettingsCardMetrics::kRowVerticalPadding)});
  addGroup(std::nullopt, {}, card, {demoHintLabel_});

  stack->addArrangedSubview(sourceLauncherView_, true);
  stack->setCustomSpacing(kLauncherSpacingAfter, sourceLauncherView_);

  // Kept apart from the header, the Set card and the launcher, so that showSections can empty it
  // completely without touching those fixed parts.
  sectionsStack_ = new SettingsStackView(kSectionsSpacing);
  stack->addArrangedSubview(sectionsStack_, true);
}

// Time has passed while the pane was hidden and its timer stopped, so the last-sync texts are
// brought up to date first. That also starts the timer again, before the model hears that the pane
// appeared.
void SourcesSettingsViewController::showEvent(QShowEvent* event) {
  SettingsPaneViewController::showEvent(event);
  retellLastSyncs();
  model_->viewDidAppear();
}

// Hidden texts need no upkeep. The timer object is kept for reuse, and the next showEvent sets it
// again.
void SourcesSettingsViewController::hideEvent(QHideEvent* event) {
  SettingsPaneViewController::hideEvent(event);
  if (lastSyncTimer_) lastSyncTimer_->cancel();
}

// Rewrites the last-sync texts against one reading of the clock, so rows synced at the same moment
// read alike. It ends by scheduling its own next run. Before the layout is built there is nothing
// to do.
void SourcesSettingsViewController::retellLastSyncs() {
  if (sectionsStack_ == nullptr) return;
  const platform::Clock& clock = services_.clock != nullptr ? *services_.clock : platform::Clock::system();
  const SourceRowTimeContext time{clock.wallNow(), services_.localeId};
  for (QWidget* widget : sectionsStack_->findChildren<QWidget*>()) {
    // The rows have no meta-object of their own.
    if (auto* row = dynamic_cast<SourceRowWidget*>(widget); row != nullptr && row->lastSyncLabel() != nullptr)
      row->retellLastSync(time);
  }
  scheduleLastSyncRetelling();
}

// Sets one timer for the moment the first of the shown texts goes out of date. The earlier wait is
// cancelled first, so at most one is pending however often this is called. While the pane is
// hidden nothing is scheduled.
void SourcesSettingsViewController::scheduleLastSyncRetelling() {
  if (lastSyncTimer_) lastSyncTimer_->cancel();
  if (sectionsStack_ == nullptr || !isVisible()) return;
  platform::Clock& clock = services_.clock != nullptr ? *services_.clock : platform::Clock::system();
  std::optional<std::chrono::milliseconds> soonest;
  for (QWidget* widget : sectionsStack_->findChildren<QWidget*>()) {
    const auto* row = dynamic_cast<SourceRowWidget*>(widget);
    if (row == nullptr || row->lastSyncLabel() == nullptr) continue;
    const std::optional<std::chrono::milliseconds> lifetime =
        lastSyncTextLifetime(row->lastSyncAt(), clock.wallNow());
    // Keeps the shortest lifetime. With rows at 45 s, 20 s and none, soonest goes from 45 s to 20
    // s and stays there; the row without a lifetime asks for no rewrite.
    if (lifetime && (!soonest || *lifetime < *soonest)) soonest = lifetime;
  }
  // No text will change by itself, so no timer is needed until the rows are rebuilt or the pane is
  // shown again.
  if (!soonest) return;
  // Made on first need and reused afterwards. Its executor comes from the main queue, because the
  // callback changes widgets.
  if (!lastSyncTimer_) {
    platform::MainQueue& mainQueue =
        services_.mainQueue != nullptr ? *services_.mainQueue : platform::MainQueue::shared();
    lastSyncTimer_ = clock.makeTimer(mainQueue.executor());
  }
  lastSyncTimer_->expiresAfter(*soonest);
  // The guarded pointer turns null when the pane is destroyed, so a late callback does not touch
  // it. A wait that ended with an error is ignored; otherwise the rewrite runs and schedules the
  // next one.
  lastSyncTimer_->asyncWait([pane = QPointer<SourcesSettingsViewController>(this)](std::error_code error) {
    if (!error && pane) pane->retellLastSyncs();
  });
}

// ---- SourcesPaneSurface -------------------------------------------------------------------------------

void SourcesSettingsViewController::showSections(const SourcesPaneSections& sections) {
  if (sectionsStack_ == nullptr) return;
  // Deleted later rather than at once: when a row's own click led to this reload, its button is
  // still emitting the signal and must live until the call returns.
  for (QWidget* view : sectionsStack_->takeAll()) view->deleteLater();
  if (sections.emptySetCaption) {
    sectionsStack_->addArrangedSubview(makeCaption(QString::fromStdString(*sections.emptySetCaption)), true);
    return;
  }
  for (const SourcesPaneSection& section : sections.sections) {
    auto* sectionStack = new SettingsStackView(kSectionSpacing);
    sectionStack->addArrangedSubview(makeGroupHeader(QString::fromStdString(section.title)), true);
    if (section.safariStatusLine) {
      QLabel* status = makeCaption(QString::fromStdString(*section.safariStatusLine));
      // The line and the status are separate optionals: without a status the line is still shown,
      // in the caption's usual colour.
      if (section.safariStatus) colourSafariStatus(status, *section.safariStatus);
      sectionStack->addArrangedSubview(status, true);
    }
    if (section.rows.empty()) {
      sectionStack->addArrangedSubview(makeCaption(QString::fromStdString(section.emptyCaption)), true);
    } else {
      std::vector<QWidget*> rows;
      for (const SourcesPaneRow& row : section.rows) {
        rows.push_back(SettingsCardRow::withContent(makeRow(row), SettingsCardMetrics::kRowMinHeight,
                                                    SettingsCardMetrics::kRowVerticalPadding));
      }
      sectionStack->addArrangedSubview(new SettingsCardView(rows), true);
    }
    sectionsStack_->addArrangedSubview(sectionStack, true);
  }
  // New rows come with the enabled states of their descriptions, so a block set earlier by
  // showControls has to be applied to them again. Without this, a reload during that time would
  // bring the controls back to life.
  if (!rowControlsEnabled_) setControlsEnabled(sectionsStack_, false);
  // The rows the timer was set for are gone, and the new ones may have other sync times.
  scheduleLastSyncRetelling();
}

// Returns a row without a parent; the card row built around it takes it over. Feedbin and Mail
// rows return from inside the switch, while a plain row breaks out of it to add its optional
// reauthorize handler.
QWidget* SourcesSettingsViewController::makeRow(const SourcesPaneRow& row) {
  const std::weak_ptr<SourcesPaneModel> weak = model_;
  // Copied because the handlers outlive the sections passed to showSections. Capturing the
  // reference would leave them pointing at a row description that no longer exists.
  const SourceStore::SourceInfo source = row.source;
  SourceRowHandlers handlers;
  handlers.toggle = [weak, source](bool isOn) {
    if (auto model = weak.lock()) model->toggleSource(source, isOn);
  };
  handlers.remove = [weak, source] {
    if (auto model = weak.lock()) model->confirmAndRemoveSource(source);
  };
  const platform::Clock& clock = services_.clock != nullptr ? *services_.clock : platform::Clock::system();
  const SourceRowTimeContext time{clock.wallNow(), services_.localeId};
  switch (row.kind) {
    case SourcesPaneRow::Kind::feedbin:
      handlers.interval = [weak, ns = source.sourceNamespace](FeedbinRefreshInterval interval) {
        if (auto model = weak.lock()) model->updateFeedbinRefreshInterval(ns, interval);
      };
      handlers.refresh = [weak, ns = source.sourceNamespace] {
        if (auto model = weak.lock()) model->refreshFeedbinSource(ns);
      };
      // The config is dereferenced unchecked: a row of the Feedbin kind must carry its
      // feedbinConfig, just as a Mail row must carry its mailConfig.
      return new FeedbinSourceRowView(source, *row.feedbinConfig, row.isActive, row.isRemoving, time,
                                      std::move(handlers));
    case SourcesPaneRow::Kind::mail:
      handlers.dateRange = [weak, ns = source.sourceNamespace](MailDateRange range) {
        if (auto model = weak.lock()) model->updateMailDateRange(ns, range);
      };
      return new MailSourceRowView(source, *row.mailConfig, row.isActive, row.isRemoving, time,
                                   std::move(handlers));
    case SourcesPaneRow::Kind::plain:
      break;
  }
  // The handler itself is the switch: SourceRowView derives the button from whether one is set, so
  // leaving it empty hides Reauthorize.
  if (row.showsReauthorize) {
    handlers.reauthorize = [weak, source] {
      if (auto model = weak.lock()) model->reauthorizeSource(source);
    };
  }
  return new SourceRowView(source, row.isActive, row.isRemoving, std::move(handlers), row.folderNotice);
}

// Refills the popup from scratch, with the Set's id as item data so that two Sets with the same
// title stay distinct. The index refers to the order of card.items; -1 selects nothing.
void SourcesSettingsViewController::showSetCard(const SourcesPaneSetCard& card) {
  setPopup_->clear();
  for (const SourcesPaneSetItem& item : card.items) {
    setPopup_->addItem(QString::fromStdString(item.title), QString::fromStdString(item.setId));
  }
  setPopup_->setCurrentIndex(card.selectedIndex);
}

void SourcesSettingsViewController::showControls(const SourcesPaneControls& controls) {
  sourceLauncherView_->setLaunchersEnabled(controls.launchersEnabled);
  setPopup_->setEnabled(controls.setPopupEnabled);
  createSetButton_->setEnabled(controls.createSetEnabled);
  renameSetButton_->setEnabled(controls.renameSetEnabled);
  deleteSetButton_->setEnabled(controls.deleteSetEnabled);
  deleteSetButton_->setText(QString::fromStdString(controls.deleteSetTitle));
  addDemoSetButton_->setEnabled(controls.addDemoSetEnabled);
  selectAllButton_->setEnabled(controls.selectAllEnabled);
  deselectAllButton_->setEnabled(controls.deselectAllEnabled);
  demoHintLabel_->setText(QString::fromStdString(controls.demoHint));
  // Remembered for rows not built yet: showSections reads it after each rebuild.
  rowControlsEnabled_ = controls.rowControlsEnabled;
  // Enabling is left to the next reload, which builds the rows afresh with their own states.
  if (!controls.rowControlsEnabled && sectionsStack_ != nullptr) setControlsEnabled(sectionsStack_, false);
}

// Carries out a pending layout at once instead of waiting for the event loop, so sizes read right
// afterwards are current. Without a layout it does nothing.
void SourcesSettingsViewController::layoutNow() {
  if (QLayout* own = layout()) own->activate();
}

// Reads the id stored by showSetCard, not the visible title. An empty popup, or an item without
// data, gives nullopt.
std::optional<std::string> SourcesSettingsViewController::selectedSetId() const {
  if (setPopup_->currentIndex() < 0) return std::nullopt;
  const QVariant id = setPopup_->currentData();
  if (!id.isValid()) return std::nullopt;
  return id.toString().toStdString();
}

bool SourcesSettingsViewController::isInWindow() const { return isVisible(); }

// Walks the widget tree and switches the controls one by one, leaving the containers and labels
// between them alone. It asks for direct children at each level because the recursion covers the
// deeper ones; a recursive search here would visit them repeatedly. A null view is allowed.
void SourcesSettingsViewController::setControlsEnabled(QWidget* view, bool enabled) {
  if (view == nullptr) return;
  if (isControl(view)) view->setEnabled(enabled);
  for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    setControlsEnabled(child, enabled);
}

// ---- The Set dialogs ----------------------------------------------------------------------------------

QDialog* SourcesSettingsViewController::openAccessoryDialog(const QString& message,
                                                            const QString& informative, QWidget* accessory,
                                                            const QString& acceptTitle,
                                                            std::function<void(bool accepted)> onClose) {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(message);
  auto* layout = new QVBoxLayout(dialog);
  auto* messageLabel = plainTextLabel(new QLabel(message));
  messageLabel->setFont(SettingsCardMetrics::font(13, QFont::DemiBold));
  auto* informativeLabel = plainTextLabel(new QLabel(informative));
  informativeLabel->setWordWrap(true);
  layout->addWidget(messageLabel);
  layout->addWidget(informativeLabel);
  layout->addWidget(accessory);
  auto* accept = new QPushButton(acceptTitle);
  auto* cancel = new QPushButton(settingsText(SourcesPaneModel::kCancelButton));
  auto* buttons = new QWidget;
  // Starts with no buttons so that the stretch comes first and pushes Cancel and the accepting
  // button to the trailing edge.
  QHBoxLayout* buttonsLayout = makeButtonRow({}, buttons);
  buttonsLayout->addStretch(1);
  buttonsLayout->addWidget(cancel);
  buttonsLayout->addWidget(accept);
  layout->addWidget(buttons);
  // Only once the button is inside the dialog does the dialog take it as its default: made default
  // before, it left the dialog to choose the first button of the row, Cancel, for Return in a field.
  accept->setDefault(true);
  connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // Read before the dialog and its fields go.
  connect(dialog, &QDialog::finished, this, [this, dialog, onClose = std::move(onClose)](int result) {
    // Cleared before onClose, so the callback may open another dialog and have that one recorded.
    // The comparison keeps a dialog that finishes late from clearing the entry of a newer one.
    if (openDialog_ == dialog) openDialog_ = nullptr;
    onClose(result == QDialog::Accepted);
  });
  openDialog_ = dialog;
  dialog->open();
  return dialog;
}

// onDone gets the input when the user accepts, and nullopt for Cancel, Escape or closing the
// window.
void SourcesSettingsViewController::presentCreateSetDialog(
    const CreateSetDialogRequest& request, std::function<void(std::optional<CreateSetDialogInput>)> onDone) {
  auto* accessory = new CreateSetAccessoryView(request);
  openAccessoryDialog(settingsText(SourcesPaneModel::kCreateSetMessage),
                      settingsText(SourcesPaneModel::kCreateSetInformative), accessory,
                      settingsText(SourcesPaneModel::kCreateButton),
                      [accessory, onDone = std::move(onDone)](bool accepted) {
                        if (!accepted) {
                          onDone(std::nullopt);
                          return;
                        }
                        // The raw pointer is still good here: finished is emitted before the
                        // dialog's deferred deletion takes the accessory with it.
                        onDone(accessory->input());
                      });
  // Set after the dialog is open, so typing goes straight into the name.
  accessory->nameField().setFocus();
}

// Works like the create dialog, with a single text field as the accessory. An accepted name is
// passed on as typed, even when it is empty or unchanged, so checking it is left to the receiver
// of onDone.
void SourcesSettingsViewController::presentRenameSetDialog(
    const std::string& setName, std::function<void(std::optional<std::string>)> onDone) {
  auto* field = new QLineEdit(QString::fromStdString(setName));
  field->setFixedSize(kRenameFieldWidth, kRenameFieldHeight);
  openAccessoryDialog(settingsText(SourcesPaneModel::kRenameSetMessage),
                      QString::fromStdString(SourcesPaneModel::renameSetInformative(setName)), field,
                      settingsText(SourcesPaneModel::kRenameButton),
                      [field, onDone = std::move(onDone)](bool accepted) {
                        if (!accepted) {
                          onDone(std::nullopt);
                          return;
                        }
                        onDone(field->text().toStdString());
                      });
  field->setFocus();
  // With the old name selected, the first key typed replaces it, while an arrow key keeps it for a
  // small edit.
  field->selectAll();
}

}  // namespace quorvel
