/*
 * Shows two format popups and a preview line that is read from the model. The popups are filled
 * from the model's item lists, and a choice travels back as an index into the same list. After
 * either choice the preview text is fetched again.
 */
#include "ui/qt/settings/AppearanceSettingsViewController.h"

#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QComboBox>
#include <QLabel>

namespace quorvel {

namespace {

// Keeps the popup's rows in the order of items, because the index of a chosen row goes back to the
// model as it is. selected must be an index into items.
void fillFormatPopup(QComboBox* popup, const std::vector<SettingsMenuItem>& items, std::size_t selected) {
  popup->clear();
  for (const SettingsMenuItem& item : items) {
    popup->addItem(settingsText(item.title), settingsText(item.representedObject));
  }
  popup->setCurrentIndex(static_cast<int>(selected));
}

// Qt gives -1 when no item is chosen. That becomes nullopt, while 2 becomes 2; cast without the
// check, -1 would turn into a huge index.
std::optional<std::size_t> chosenFormatIndex(int index) {
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

// The popups and the label exist from here on, so the accessors can be used before buildContent,
// but the popups stay empty until then.
AppearanceSettingsViewController::AppearanceSettingsViewController(const SettingsPaneServices& services,
                                                                   QWidget* parent)
    : SettingsPaneViewController(parent),
      model_(services),
      dateFormatPopup_(new QComboBox),
      timeFormatPopup_(new QComboBox),
      previewLabel_(plainTextLabel(new QLabel)) {
  setWindowTitle(settingsText(AppearanceSettingsModel::kTitle));
}

AppearanceSettingsViewController::~AppearanceSettingsViewController() = default;

void AppearanceSettingsViewController::buildContent() {
  QLabel* title = makeTitleLabel(settingsText(AppearanceSettingsModel::kTitle));
  contentStack()->addArrangedSubview(title, false);
  contentStack()->setCustomSpacing(8, title);
  QLabel* caption = makeCaption(settingsText(AppearanceSettingsModel::kCaption));
  contentStack()->addArrangedSubview(caption, true);
  contentStack()->setCustomSpacing(kGroupSpacing, caption);

  previewLabel_->setFont(SettingsCardMetrics::font(13));
  // One line: a wrapping label among a row's controls would be squeezed to a guessed width.
  previewLabel_->setWordWrap(false);
  addGroup(settingsText(AppearanceSettingsModel::kGroupHeader),
           new SettingsCardView({
               new SettingsCardRow(settingsText(AppearanceSettingsModel::kDateRowTitle), std::nullopt,
                                   {dateFormatPopup_}),
               new SettingsCardRow(settingsText(AppearanceSettingsModel::kTimeRowTitle), std::nullopt,
                                   {timeFormatPopup_}),
               new SettingsCardRow(settingsText(AppearanceSettingsModel::kPreviewRowTitle), std::nullopt,
                                   {previewLabel_}),
           }));
  contentStack()->addArrangedSubview(new QWidget, true);

  // Setting the current index does not emit activated, so showing the stored choice does not store
  // it again.
  fillFormatPopup(dateFormatPopup_, model_.dateItems(), model_.selectedDateIndex());
  fillFormatPopup(timeFormatPopup_, model_.timeItems(), model_.selectedTimeIndex());
  // activated, not currentIndexChanged: choosing the item already shown stores and posts again.
  connect(dateFormatPopup_, &QComboBox::activated, this, [this](int index) {
    // The model takes the choice before the preview is read from it; in the other order the
    // preview would lag one choice behind.
    model_.dateFormatChanged(chosenFormatIndex(index));
    refreshPreview();
  });
  connect(timeFormatPopup_, &QComboBox::activated, this, [this](int index) {
    model_.timeFormatChanged(chosenFormatIndex(index));
    refreshPreview();
  });
  // Gives the preview its first text; without this it would stay blank until the user chose a
  // format.
  refreshPreview();
}

void AppearanceSettingsViewController::refreshPreview() {
  previewLabel_->setText(QString::fromStdString(model_.previewText()));
}

}  // namespace quorvel
