// The onboarding settings page: output language, OpenRouter key with its test and the link to get
// one, and the usage-analytics checkbox, over OnboardingSettingsPageModel. Created once by the step
// controller and kept for the whole onboarding, so what the user entered stays when the step is
// left and entered again. Main thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ui/onboarding/OnboardingSettingsPage.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class OnboardingSettingsPageView final : public QWidget {
 public:
  static constexpr int kKeyFieldMinimumWidth = 240;
  static constexpr int kMaximumWidth = 860;

  // Fills the controls from the stored values. services and everything they name must outlive
  // the page.
  explicit OnboardingSettingsPageView(const OnboardingServices& services, QWidget* parent = nullptr);

  // Next: stores the choices for the Set (the current Set when none); false when the key could not
  // be stored. Every write is done before the first suspension.
  asio::awaitable<bool> applySelections(std::optional<std::string> targetSetId) {
    return model_->applySelections(std::move(targetSetId));
  }
  void testKeyTapped() { model_->testKeyTapped(); }
  void openOpenRouter() { model_->openOpenRouter(); }
  bool isTesting() const { return model_->isTesting(); }

  QComboBox& languagePopup() const { return *languagePopup_; }
  QLineEdit& openRouterKeyField() const { return *keyField_; }
  QPushButton& openRouterLinkButton() const { return *linkButton_; }
  QPushButton& testKeyButton() const { return *testButton_; }
  QLabel& resultLabel() const { return *resultLabel_; }
  QCheckBox& analyticsCheckbox() const { return *analyticsCheckbox_; }
  QLabel& analyticsCaptionLabel() const { return *analyticsCaption_; }
  OnboardingSettingsPageModel& model() const { return *model_; }

 private:
  QWidget* makeRow(std::string_view label, QWidget* control);
  QWidget* makeDivider();
  void update();

  std::shared_ptr<OnboardingSettingsPageModel> model_;
  QComboBox* languagePopup_;
  QLineEdit* keyField_;
  QPushButton* linkButton_;
  QPushButton* testButton_;
  QLabel* resultLabel_;
  QCheckBox* analyticsCheckbox_;
  QLabel* analyticsCaption_;
};

}  // namespace quorvel
