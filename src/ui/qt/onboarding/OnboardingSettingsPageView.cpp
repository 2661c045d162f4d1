#include "ui/qt/onboarding/OnboardingSettingsPageView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt/onboarding/OnboardingPageStyle.h"

namespace quorvel {

namespace OnboardingStyle = OnboardingPageStyle;

OnboardingSettingsPageView::OnboardingSettingsPageView(const OnboardingServices& services, QWidget* parent)
    : QWidget(parent), model_(OnboardingSettingsPageModel::create(services)) {
  using Model = OnboardingSettingsPageModel;
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 10, 8, kMaximumWidth, 8);

  languagePopup_ = new QComboBox(this);
  for (const Model::LanguageItem& item : Model::languageItems())
    languagePopup_->addItem(QString::fromStdString(item.title), QString::fromStdString(item.code));
  languagePopup_->setCurrentIndex(model_->selectedLanguageIndex());

  keyField_ = new QLineEdit(this);
  keyField_->setEchoMode(QLineEdit::Password);
  keyField_->setPlaceholderText(OnboardingStyle::qtText(Model::kKeyPlaceholder));
  keyField_->setMinimumWidth(kKeyFieldMinimumWidth);
  keyField_->setText(QString::fromStdString(model_->keyText()));

  linkButton_ = new QPushButton(OnboardingStyle::qtText(Model::kGetKeyTitle), this);
  testButton_ = new QPushButton(OnboardingStyle::qtText(Model::kTestKeyTitle), this);
  auto* buttons = new QWidget(this);
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  buttonsLayout->setSpacing(8);
  buttonsLayout->addWidget(linkButton_, 0, Qt::AlignVCenter);
  buttonsLayout->addWidget(testButton_, 0, Qt::AlignVCenter);
  buttonsLayout->addStretch(1);

  resultLabel_ = OnboardingStyle::makeLabel("", 11, false, true, this);
  OnboardingStyle::applyTone(*resultLabel_, OnboardingTone::secondary);

  analyticsCheckbox_ = new QCheckBox(OnboardingStyle::qtText(Model::kAnalyticsTitle), this);
  analyticsCheckbox_->setChecked(model_->analyticsEnabled());
  analyticsCaption_ = OnboardingStyle::makeLabel(Model::kAnalyticsCaption, 11, false, true, this);
  OnboardingStyle::applyTone(*analyticsCaption_, OnboardingTone::secondary);

  column->addWidget(makeRow(Model::kLanguageRowTitle, languagePopup_));
  column->addWidget(makeDivider());
  column->addWidget(makeRow(Model::kKeyRowTitle, keyField_));
  column->addWidget(buttons);
  column->addWidget(resultLabel_);
  column->addWidget(makeDivider());
  column->addWidget(analyticsCheckbox_);
  column->addWidget(analyticsCaption_);

  // The popup and the field change nothing stored until Test or Next.
  connect(languagePopup_, &QComboBox::currentIndexChanged, this,
          [this](int index) { model_->setSelectedLanguageIndex(index); });
  connect(keyField_, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->setKeyText(text.toStdString()); });
  connect(testButton_, &QPushButton::clicked, this, [this] { testKeyTapped(); });
  connect(linkButton_, &QPushButton::clicked, this, [this] { openOpenRouter(); });
  // The checkbox writes at once.
  connect(analyticsCheckbox_, &QCheckBox::toggled, this, [this](bool on) { model_->toggleAnalytics(on); });
  model_->onChanged = [this] { update(); };
}

QWidget* OnboardingSettingsPageView::makeRow(std::string_view label, QWidget* control) {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* title = OnboardingStyle::makeLabel(label, 13, false, false, row);
  title->setMinimumWidth(140);
  layout->addWidget(title, 0, Qt::AlignVCenter);
  layout->addWidget(control, 1, Qt::AlignVCenter);
  return row;
}

QWidget* OnboardingSettingsPageView::makeDivider() {
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

void OnboardingSettingsPageView::update() {
  // The key the run's read found comes after the page was made when that read waited.
  const QString key = QString::fromStdString(model_->keyText());
  if (keyField_->text() != key) keyField_->setText(key);
  testButton_->setEnabled(model_->testKeyEnabled());
  OnboardingStyle::applyStatus(*resultLabel_, model_->result());
}

}  // namespace quorvel
