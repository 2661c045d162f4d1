/*
 * Draws a pane whose lower part is thrown away and built again whenever the model reports rows.
 * Showing the pane asks the model for them, and they come back through onRowsChanged to applyRows.
 * Pressed buttons go to the model wrapped in a weak handle, so a handle may outlast the row its
 * button stood in. The rebuild button and its status label belong to the pane itself and are moved
 * out of the old groups before those are deleted. The rebuild and backup states have callbacks of
 * their own, which change widgets in place without a new set of rows.
 */
#include "ui/qt/settings/MaintenanceSettingsViewController.h"

#include "ui/qt/BundledIcons.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

namespace {

const QColor kSystemRed(255, 59, 48);
const QColor kSystemGreen(52, 199, 89);

// Selects the WindowText role first, since a label set to another role would ignore the colour.
// The colour goes into this label's own palette, so it stays the same when the theme changes.
void setTextColor(QLabel* label, const QColor& color) {
  label->setForegroundRole(QPalette::WindowText);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// Plain text is set because callers pass data such as source names and health lines: a name like
// "<b>x</b>" is shown as written, not in bold.
QLabel* makeLabel(const QString& text, int size, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(text);
  label->setFont(SettingsCardMetrics::font(size, weight));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The layout makes the views children of the strip, so they are deleted together with it.
QWidget* horizontalStack(const std::vector<QWidget*>& views, int spacing) {
  auto* strip = new QWidget;
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* view : views) layout->addWidget(view, 0, Qt::AlignVCenter);
  return strip;
}

}  // namespace

// Empty both when the button is gone and when it was made without an identifier; the caller cannot
// tell the two apart.
std::string QtMaintenanceActionButton::identifier() const {
  if (!button_) return {};
  return button_->property(MaintenanceSettingsViewController::kIdentifierProperty).toString().toStdString();
}

std::string QtMaintenanceActionButton::title() const { return button_ ? button_->text().toStdString() : ""; }

// Does nothing once a reload has deleted the button. The button that replaces it starts with its
// standard title, not with one set here.
void QtMaintenanceActionButton::setTitle(const std::string& title) {
  if (button_) button_->setText(QString::fromStdString(title));
}

void QtMaintenanceActionButton::setEnabled(bool enabled) {
  if (button_) button_->setEnabled(enabled);
}

MaintenanceSettingsViewController::MaintenanceSettingsViewController(const SettingsPaneServices& services,
                                                                     QWidget* parent)
    : SettingsPaneViewController(parent),
      model_(services),
      rebuildButton_(new QPushButton(settingsText(MaintenanceSettingsModel::kRebuildTitle), this)),
      rebuildStatusLabel_(plainTextLabel(new QLabel(this))) {
  setWindowTitle(settingsText(MaintenanceSettingsModel::kTitle));
  // Both widgets are already children of the pane but in no layout; left visible, they would be
  // drawn over its top left corner until applyRows places them.
  rebuildButton_->hide();
  rebuildStatusLabel_->hide();
  rebuildStatusLabel_->setFont(SettingsCardMetrics::font(11));
  SettingsCardMetrics::makeSecondary(rebuildStatusLabel_);
  rebuildStatusLabel_->setWordWrap(true);
  connect(rebuildButton_, &QPushButton::clicked, this, [this] { model_.rebuildSearchIndex(); });
  // Connected here, before the content is built, so applyRows has to cope with a call that comes
  // before rowsStack_ exists.
  model_.onRowsChanged = [this](const MaintenanceSettingsModel::Rows& rows) { applyRows(rows); };
  model_.onRebuildStateChanged = [this] { applyRebuildState(); };
  model_.onBackupsBusyChanged = [this] {
    // backupCard_ is null before the first reload and clears itself when a reload deletes the
    // card. Enabling the card again leaves the Restore button of a damaged backup disabled,
    // because Qt keeps a child's explicit disabling.
    if (backupCard_) backupCard_->setEnabled(!model_.backupsBusy());
  };
}

// Builds the fixed header and an empty rowsStack_; the groups are added by applyRows.
void MaintenanceSettingsViewController::buildContent() {
  SettingsStackView* stack = contentStack();
  QLabel* title = makeTitleLabel(settingsText(MaintenanceSettingsModel::kTitle));
  stack->addArrangedSubview(title, false);
  stack->setCustomSpacing(8, title);
  stack->addArrangedSubview(makeCaption(settingsText(MaintenanceSettingsModel::kCaption)), true);
  // The caption and its colour are chosen once, here; a reload does not touch them.
  secondCaption_ = makeCaption(settingsText(model_.secondCaption()));
  if (model_.skipFlagActive()) setTextColor(secondCaption_, kSystemRed);
  stack->addArrangedSubview(secondCaption_, true);
  stack->setCustomSpacing(kGroupSpacing, secondCaption_);
  rowsStack_ = new SettingsStackView(10);
  stack->addArrangedSubview(rowsStack_, true);
  stack->addArrangedSubview(new QWidget, true);
}

void MaintenanceSettingsViewController::showEvent(QShowEvent* event) {
  // The base class handles the event before the model is asked for rows, as rows that arrive while
  // rowsStack_ is still null are dropped.
  SettingsPaneViewController::showEvent(event);
  model_.viewWillAppear();
}

// Serves the model handlers that take the pressed button. The handler is passed as a member
// pointer, and the identifier tells it which source or backup is meant.
QPushButton* MaintenanceSettingsViewController::makeActionButton(
    std::string_view title, void (MaintenanceSettingsModel::*action)(const MaintenanceSettingsModel::Button&),
    const std::string& identifier) {
  auto* button = new QPushButton(settingsText(title));
  if (!identifier.empty()) button->setProperty(kIdentifierProperty, QString::fromStdString(identifier));
  // Capturing the bare button is fine because the slot runs from that button's own signal. The
  // wrapper made for the click holds it weakly, so it can be kept after a reload has deleted the
  // button.
  connect(button, &QPushButton::clicked, this,
          [this, button, action] { (model_.*action)(std::make_shared<QtMaintenanceActionButton>(button)); });
  return button;
}

// The names column has stretch 1 and the status and button 0, so spare width goes to the names,
// and in a narrow pane the namespace is shortened first.
QWidget* MaintenanceSettingsViewController::makeSourceRow(const MaintenanceSettingsModel::SourceRow& source) {
  auto* names = new QWidget;
  auto* namesLayout = new QVBoxLayout(names);
  namesLayout->setContentsMargins(0, 0, 0, 0);
  namesLayout->setSpacing(1);
  namesLayout->addWidget(makeLabel(QString::fromStdString(source.displayName), 13, QFont::DemiBold));
  // A long namespace gives way to the status and the button.
  auto* sourceNamespace = new ElidedLabel(QString::fromStdString(source.sourceNamespace));
  sourceNamespace->setFont(SettingsCardMetrics::font(11));
  SettingsCardMetrics::makeSecondary(sourceNamespace);
  namesLayout->addWidget(sourceNamespace);

  QLabel* status = makeLabel(settingsText(source.active ? MaintenanceSettingsModel::kActiveStatus
                                                        : MaintenanceSettingsModel::kInactiveStatus),
                             11, QFont::Medium);
  if (source.active) {
    setTextColor(status, kSystemGreen);
  } else {
    SettingsCardMetrics::makeSecondary(status);
  }
  // The namespace, not the display name, identifies the source to handleRepair.
  QPushButton* repair = makeActionButton(MaintenanceSettingsModel::kRepairTitle,
                                         &MaintenanceSettingsModel::handleRepair, source.sourceNamespace);

  auto* strip = new QWidget;
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(names, 1, Qt::AlignVCenter);
  layout->addWidget(status, 0, Qt::AlignVCenter);
  layout->addWidget(repair, 0, Qt::AlignVCenter);
  return SettingsCardRow::withContent(strip);
}

QWidget* MaintenanceSettingsViewController::makeBackupRow(const MaintenanceSettingsModel::BackupRow& backup) {
  // The moment with its note, and what the backup holds, on a line each: one line of all of it
  // gave way to the buttons until little more than a word was left. A line too long for a narrow
  // pane is shortened; the tool tip keeps the whole label.
  auto* lines = new QWidget;
  auto* linesLayout = new QVBoxLayout(lines);
  linesLayout->setContentsMargins(0, 0, 0, 0);
  linesLayout->setSpacing(2);
  // Points at the strings in backup rather than copying them; the labels take their own QString
  // copies.
  for (const std::string* line : {&backup.whenLine, &backup.contentsLine}) {
    auto* label = new ElidedLabel(QString::fromStdString(*line), Qt::ElideRight);
    label->setFont(SettingsCardMetrics::font(12));
    SettingsCardMetrics::makeSecondary(label);
    // Replaces the tooltip that ElidedLabel made from its single line, so both lines show the same
    // full label.
    label->setToolTip(plainTextToolTip(backup.label));
    linesLayout->addWidget(label);
  }
  QPushButton* restore = makeActionButton(MaintenanceSettingsModel::kRestoreTitle,
                                          &MaintenanceSettingsModel::handleRestoreBackup, backup.folderName);
  // A backup found damaged is never restored.
  restore->setEnabled(!backup.damage);

  // Stays enabled for a damaged backup, so one that cannot be restored can still be deleted. It is
  // a QToolButton, which makeActionButton does not produce, so its property and slot are set up
  // here in the same way.
  auto* remove = new QToolButton;
  remove->setProperty(kIdentifierProperty, QString::fromStdString(backup.folderName));
  // The button shows an icon without text, so this name is what a screen reader has to announce;
  // the tooltip repeats it for the pointer.
  remove->setAccessibleName(settingsText(MaintenanceSettingsModel::kDeleteAccessibility));
  remove->setToolTip(remove->accessibleName());
  remove->setIcon(bundledThemeIcon("user-trash"));
  remove->setToolButtonStyle(Qt::ToolButtonIconOnly);
  remove->setAutoRaise(true);
  connect(remove, &QToolButton::clicked, this,
          [this, remove] { model_.handleDeleteBackup(std::make_shared<QtMaintenanceActionButton>(remove)); });

  auto* strip = new QWidget;
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(lines, 1, Qt::AlignVCenter);
  layout->addWidget(restore, 0, Qt::AlignVCenter);
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  // A row's least height stands for its content's: a pane taller than its scroll area squeezes
  // its rows down to it, and the two lines need more than a row of one.
  const int needed = strip->sizeHint().height() + 2 * SettingsCardMetrics::kRowVerticalPadding;
  // For example, if the content needs 40 and the padding is 6 above and below, needed is 52: a
  // least height of 44 is raised to 52, while one of 60 stands.
  return SettingsCardRow::withContent(strip, std::max(SettingsCardMetrics::kRowMinHeight, needed));
}

// Replaces all groups: rescue the lasting widgets, delete the rest, then add the groups from top
// to bottom. Scroll position aside, nothing in the old rows survives, so state that must last
// belongs in the model.
void MaintenanceSettingsViewController::applyRows(const MaintenanceSettingsModel::Rows& rows) {
  if (rowsStack_ == nullptr) return;
  // The lasting rebuild controls leave their old row before it goes.
  rebuildButton_->setParent(this);
  rebuildButton_->hide();
  // The status label stands directly in this stack, so it turns up in the loop and is skipped. The
  // rebuild button sits deep inside a card and would not be seen here, which is why it was moved
  // out beforehand; deleting the card would have deleted it too.
  for (QWidget* view : rowsStack_->takeAll()) {
    if (view == rebuildStatusLabel_) {
      rebuildStatusLabel_->setParent(this);
      rebuildStatusLabel_->hide();
      continue;
    }
    delete view;
  }

  // Sources.
  std::vector<QWidget*> sourceRows;
  for (const MaintenanceSettingsModel::SourceRow& source : rows.sources)
    sourceRows.push_back(makeSourceRow(source));
  // An empty list still gets one row with a caption, so the card is never blank.
  if (sourceRows.empty()) {
    sourceRows.push_back(
        SettingsCardRow::withContent(makeCaption(settingsText(MaintenanceSettingsModel::kNoSourcesCaption))));
  }
  addGroup(rowsStack_, std::nullopt, {}, new SettingsCardView(sourceRows), {});

  // Backup & Restore.
  auto* includeKey = new QCheckBox(settingsText(MaintenanceSettingsModel::kIncludeKeyCheckboxTitle));
  includeKey->setFont(SettingsCardMetrics::font(12));
  includeKey->setChecked(rows.includeOpenRouterKey);
  // clicked comes from the user and not from setChecked, so filling in the stored value on a
  // reload does not write it back.
  connect(includeKey, &QCheckBox::clicked, this,
          [this](bool checked) { model_.toggleIncludeOpenRouterKey(checked); });
  std::vector<QWidget*> backupRows{
      SettingsCardRow::withNaturalSizeContent(includeKey),
      SettingsCardRow::withNaturalSizeContent(makeActionButton(MaintenanceSettingsModel::kBackupNowTitle,
                                                               &MaintenanceSettingsModel::handleBackupNow)),
  };
  for (const MaintenanceSettingsModel::BackupRow& backup : rows.backups)
    backupRows.push_back(makeBackupRow(backup));
  if (rows.backups.empty()) {
    backupRows.push_back(
        SettingsCardRow::withContent(makeCaption(settingsText(MaintenanceSettingsModel::kNoBackupsCaption))));
  }
  auto* backupCard = new SettingsCardView(backupRows);
  // The card is new after every reload, so it has to take over the busy state; otherwise a reload
  // during a deletion would bring back enabled buttons.
  backupCard->setEnabled(!model_.backupsBusy());
  backupCard_ = backupCard;
  addGroup(rowsStack_, settingsText(MaintenanceSettingsModel::kBackupGroupHeader), {}, backupCard,
           {makeCaption(settingsText(MaintenanceSettingsModel::kBackupCaption))});

  // Browser Clips.
  std::vector<QWidget*> clipButtons{
      makeActionButton(MaintenanceSettingsModel::kExportClipsTitle,
                       &MaintenanceSettingsModel::handleExportBrowserClips),
      makeActionButton(MaintenanceSettingsModel::kImportClipsTitle,
                       &MaintenanceSettingsModel::handleImportBrowserClips),
      makeActionButton(MaintenanceSettingsModel::kSyncClipsTitle,
                       &MaintenanceSettingsModel::handleSyncBrowserClipsFromSafetyFolder),
  };
  // Connected directly because its handler takes no button. It joins clipButtons before the loop
  // below, so it is disabled with the others when there is no Chrome source.
  auto* reveal = new QPushButton(settingsText(MaintenanceSettingsModel::kRevealSafetyFolderTitle));
  connect(reveal, &QPushButton::clicked, this, [this] { model_.handleRevealBrowserClipsSafetyFolder(); });
  clipButtons.push_back(reveal);
  for (QWidget* button : clipButtons) button->setEnabled(rows.hasChromeSource);
  auto* clipsStrip = horizontalStack(clipButtons, 10);
  std::vector<QWidget*> clipCaptions{
      makeCaption(settingsText(MaintenanceSettingsModel::kBrowserClipsCaption))};
  if (!rows.hasChromeSource)
    clipCaptions.push_back(makeCaption(settingsText(MaintenanceSettingsModel::kNoChromeSourceCaption)));
  addGroup(rowsStack_, settingsText(MaintenanceSettingsModel::kBrowserClipsGroupHeader), {},
           new SettingsCardView({SettingsCardRow::withNaturalSizeContent(clipsStrip)}), clipCaptions);

  // Search index.
  applyRebuildState();
  // Undoes the explicit hide from the start of the reload. A Qt layout does not show a child that
  // was hidden explicitly, so both would stay invisible in their new group.
  rebuildButton_->show();
  rebuildStatusLabel_->show();
  addGroup(rowsStack_, settingsText(MaintenanceSettingsModel::kSearchIndexGroupHeader), {},
           new SettingsCardView({SettingsCardRow::withNaturalSizeContent(rebuildButton_)}),
           {makeCaption(settingsText(MaintenanceSettingsModel::kSearchIndexCaption)), rebuildStatusLabel_});

  // Database Health.
  auto* health = new SettingsStackView(4);
  // No value means the figures are still loading and shows the caption for that; an empty list
  // counts as loaded and adds no line.
  if (rows.healthLines) {
    for (const std::string& line : *rows.healthLines) {
      QLabel* label = makeLabel(QString::fromStdString(line), 11);
      SettingsCardMetrics::makeSecondary(label);
      label->setWordWrap(true);
      health->addArrangedSubview(label, true);
    }
  } else {
    health->addArrangedSubview(makeCaption(settingsText(MaintenanceSettingsModel::kHealthLoadingCaption)),
                               true);
  }
  addGroup(rowsStack_, settingsText(MaintenanceSettingsModel::kHealthGroupHeader), {},
           new SettingsCardView({SettingsCardRow::withContent(health)}), {});
}

// Runs both on the model's callback and on every reload. Both widgets are made in the constructor,
// so a call before the content is built is harmless.
void MaintenanceSettingsViewController::applyRebuildState() {
  rebuildButton_->setText(QString::fromStdString(model_.rebuildButtonTitle()));
  rebuildButton_->setEnabled(model_.rebuildButtonEnabled());
  rebuildStatusLabel_->setText(QString::fromStdString(model_.rebuildStatusText()));
}

}  // namespace quorvel
