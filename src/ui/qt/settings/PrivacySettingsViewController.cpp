/*
 * Stacks a card with the analytics checkbox, a link button and a note on crash reports under a
 * title. The checkbox takes its state from the model while the content is built, and a click sends
 * the new state back. The link button asks the model to open the privacy questions.
 */
#include "ui/qt/settings/PrivacySettingsViewController.h"

#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace quorvel {

// The checkbox exists from construction, while learnMoreButton() returns null until buildContent
// has run.
PrivacySettingsViewController::PrivacySettingsViewController(const SettingsPaneServices& services,
                                                             QWidget* parent)
    : SettingsPaneViewController(parent),
      model_(services),
      analyticsCheckbox_(new QCheckBox(settingsText(PrivacySettingsModel::kAnalyticsCheckboxTitle))) {
  setWindowTitle(settingsText(PrivacySettingsModel::kTitle));
}

void PrivacySettingsViewController::buildContent() {
  SettingsStackView* stack = contentStack();
  QLabel* title = makeTitleLabel(settingsText(PrivacySettingsModel::kTitle));
  stack->addArrangedSubview(title, false);
  stack->setCustomSpacing(8, title);
  QLabel* caption = makeCaption(settingsText(PrivacySettingsModel::kCaption));
  stack->addArrangedSubview(caption, true);
  stack->setCustomSpacing(kGroupSpacing, caption);

  // The checkbox and its caption share one row through this inner stack; as two rows of the card
  // they would have a separator line between them.
  auto* wrapped = new SettingsStackView(4);
  wrapped->addArrangedSubview(analyticsCheckbox_, false);
  QLabel* analyticsCaption = makeCaption(settingsText(PrivacySettingsModel::kAnalyticsCaption));
  configureNestedWrappingLabel(analyticsCaption);
  wrapped->addArrangedSubview(analyticsCaption, true);
  SettingsCardView* card = addGroup(settingsText(PrivacySettingsModel::kAnalyticsGroupHeader), {},
                                    new SettingsCardView({SettingsCardRow::withContent(wrapped)}), {});

  // The link belongs to the card above it: the small header spacing goes before it and the wider
  // group spacing after it.
  stack->setCustomSpacing(kHeaderSpacing, card);
  learnMoreButton_ = makeLinkButton(settingsText(PrivacySettingsModel::kLearnMoreTitle));
  stack->addArrangedSubview(learnMoreButton_, false);
  stack->setCustomSpacing(kGroupSpacing, learnMoreButton_);

  QLabel* crashHeader = makeGroupHeader(settingsText(PrivacySettingsModel::kCrashReportsHeader));
  stack->addArrangedSubview(crashHeader, true);
  stack->setCustomSpacing(kHeaderSpacing, crashHeader);
  stack->addArrangedSubview(makeCaption(settingsText(PrivacySettingsModel::kCrashReportsCaption)), true);
  stack->addArrangedSubview(new QWidget, true);

  // Reads the stored choice once, when the content is built; setChecked does not emit clicked, so
  // nothing is written back.
  analyticsCheckbox_->setChecked(model_.isAnalyticsCheckboxOn());
  // clicked, not toggled: only the user's changes are stored.
  connect(analyticsCheckbox_, &QCheckBox::clicked, this,
          [this](bool checked) { model_.toggleAnalytics(checked); });
  connect(learnMoreButton_, &QPushButton::clicked, this, [this] { model_.openPrivacyFAQ(); });
}

}  // namespace quorvel
