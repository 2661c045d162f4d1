/*
 * Lays out a title, a card with the version text and a card with one link button per entry of the
 * model's link table. A click hands that entry back to the model, which opens it.
 */
#include "ui/qt/settings/AboutSettingsViewController.h"

#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QLabel>
#include <QPushButton>

namespace quorvel {

AboutSettingsViewController::AboutSettingsViewController(const SettingsPaneServices& services,
                                                         QWidget* parent)
    : SettingsPaneViewController(parent), model_(services) {
  setWindowTitle(settingsText(AboutSettingsModel::kTitle));
}

void AboutSettingsViewController::buildContent() {
  QLabel* title = makeTitleLabel(settingsText(AboutSettingsModel::kTitle));
  contentStack()->addArrangedSubview(title, false);
  contentStack()->setCustomSpacing(kGroupSpacing, title);

  versionLabel_ = makeCaption(QString::fromStdString(model_.versionText()));
  addGroup(settingsText(AboutSettingsModel::kVersionGroupHeader),
           new SettingsCardView({SettingsCardRow::withContent(versionLabel_)}));

  std::vector<QWidget*> rows;
  for (const AboutSettingsModel::Link& link : AboutSettingsModel::kLinks) {
    QPushButton* button = makeLinkButton(settingsText(link.title));
    // The captured link refers to an element of the static kLinks, so it stays valid after the
    // loop; looping by value would leave the slot with a reference to a dead copy.
    connect(button, &QPushButton::clicked, this, [this, &link] { model_.open(link); });
    linkButtons_.push_back(button);
    rows.push_back(SettingsCardRow::withContent(button));
  }
  addGroup(settingsText(AboutSettingsModel::kLinksGroupHeader), new SettingsCardView(rows));
  contentStack()->addArrangedSubview(new QWidget, true);
}

}  // namespace quorvel
