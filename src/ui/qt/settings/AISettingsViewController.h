// The AI pane: a scope switch (Global, Set-Specific) over two tinted sections. Global holds the
// OpenRouter key (a masked field), its test, the month's cost and its sync, and the match
// strictness; Set-Specific names the current Set and holds the two models with their tests, the
// fixed background-processing control and the output language. The controls are made with the
// pane and never replaced; every change of the model's state is drawn onto them again. Main
// thread only.
#pragma once

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/AISettingsModel.h"

#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class ScopeBackgroundView;

// A row of exclusive segment buttons; onSelect hears the user's choices only.
class SettingsSegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsSegmentedControl(const std::vector<QString>& titles, QWidget* parent = nullptr);
  int selectedSegment() const;
  void setSelectedSegment(int segment);
  QPushButton* segment(int index) const;
  int segmentCount() const;

  std::function<void(int segment)> onSelect;

 private:
  QButtonGroup* group_;
};

class AISettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // services must outlive the pane.
  explicit AISettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);
  ~AISettingsViewController() override;

  int stackSpacing() const override { return AISettingsModel::kStackSpacing; }

  AISettingsModel& model() { return model_; }

  SettingsSegmentedControl* scopeControl() const { return scopeControl_; }
  QComboBox* setPickerPopup() const { return setPickerPopup_; }
  ScopeBackgroundView* globalScopeContainer() const { return globalScopeContainer_; }
  ScopeBackgroundView* setScopeContainer() const { return setScopeContainer_; }
  QLabel* currentSetScopeLabel() const { return currentSetScopeLabel_; }
  QLabel* currentSetScopeCaptionLabel() const { return currentSetScopeCaptionLabel_; }
  QLineEdit* openRouterKeyField() const { return openRouterKeyField_; }
  QComboBox* automaticModelPopup() const { return automaticModelPopup_; }
  QLabel* automaticModelCostCaptionLabel() const { return automaticModelCostCaptionLabel_; }
  QComboBox* manualModelPopup() const { return manualModelPopup_; }
  QLabel* manualModelCostCaptionLabel() const { return manualModelCostCaptionLabel_; }
  QPushButton* testAPIKeyButton() const { return testAPIKeyButton_; }
  QLabel* testAPIKeyResultLabel() const { return testAPIKeyResultLabel_; }
  QPushButton* testAutomaticModelButton() const { return testAutomaticModelButton_; }
  QLabel* testAutomaticModelResultLabel() const { return testAutomaticModelResultLabel_; }
  QPushButton* testManualModelButton() const { return testManualModelButton_; }
  QLabel* testManualModelResultLabel() const { return testManualModelResultLabel_; }
  QComboBox* languagePopup() const { return languagePopup_; }
  QLabel* languageCaptionLabel() const { return languageCaptionLabel_; }
  QComboBox* matchStrictnessPopup() const { return matchStrictnessPopup_; }
  SettingsSegmentedControl* backgroundControl() const { return backgroundControl_; }
  QLabel* backgroundCaptionLabel() const { return backgroundCaptionLabel_; }
  QLabel* costLabel() const { return costLabel_; }
  QPushButton* syncCostButton() const { return syncCostButton_; }
  QLabel* costSyncStatusLabel() const { return costSyncStatusLabel_; }

  // The colour a tone is drawn in; none for the secondary grey, which follows the palette.
  static std::optional<QColor> toneColor(AISettingsModel::Tone tone);

 protected:
  void buildContent() override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Escape in the key field cancels its edit before the window can take the key.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildRevampedSections();
  void buildGlobalScope(SettingsStackView* stack);
  void buildSetScope(SettingsStackView* stack);
  QWidget* makeTestRow(QPushButton* button, QLabel* resultLabel);
  void applyState();

  AISettingsModel model_;
  SettingsSegmentedControl* scopeControl_;
  QComboBox* setPickerPopup_;
  ScopeBackgroundView* globalScopeContainer_;
  ScopeBackgroundView* setScopeContainer_;
  QLabel* currentSetScopeLabel_;
  QLabel* currentSetScopeCaptionLabel_;
  QLineEdit* openRouterKeyField_;
  QComboBox* automaticModelPopup_;
  QLabel* automaticModelCostCaptionLabel_;
  QComboBox* manualModelPopup_;
  QLabel* manualModelCostCaptionLabel_;
  QPushButton* testAPIKeyButton_;
  QLabel* testAPIKeyResultLabel_;
  QPushButton* testAutomaticModelButton_;
  QLabel* testAutomaticModelResultLabel_;
  QPushButton* testManualModelButton_;
  QLabel* testManualModelResultLabel_;
  QComboBox* languagePopup_;
  QLabel* languageCaptionLabel_;
  QComboBox* matchStrictnessPopup_;
  SettingsSegmentedControl* backgroundControl_;
  QLabel* backgroundCaptionLabel_;
  QLabel* costLabel_;
  QPushButton* syncCostButton_;
  QLabel* costSyncStatusLabel_;
};

}  // namespace quorvel
