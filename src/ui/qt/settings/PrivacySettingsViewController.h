// The Privacy pane: the switch that stops anonymous usage analytics, a link to the privacy
// questions and a note on crash reports. Main thread only.
#pragma once

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/PrivacySettingsModel.h"

class QCheckBox;

namespace quorvel {

class PrivacySettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // services must outlive the pane.
  explicit PrivacySettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);

  int stackSpacing() const override { return PrivacySettingsModel::kStackSpacing; }

  QCheckBox* analyticsCheckbox() const { return analyticsCheckbox_; }
  QPushButton* learnMoreButton() const { return learnMoreButton_; }

 protected:
  void buildContent() override;

 private:
  PrivacySettingsModel model_;
  QCheckBox* analyticsCheckbox_;
  QPushButton* learnMoreButton_ = nullptr;
};

}  // namespace quorvel
