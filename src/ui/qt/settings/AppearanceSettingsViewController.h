// The Appearance pane: the date and time formats used throughout the program, with a preview.
// Main thread only.
#pragma once

#include <memory>

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/AppearanceSettingsModel.h"

class QComboBox;

namespace quorvel {

class AppearanceSettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // services must outlive the pane.
  explicit AppearanceSettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);
  ~AppearanceSettingsViewController() override;

  int stackSpacing() const override { return AppearanceSettingsModel::kStackSpacing; }

  QComboBox* dateFormatPopup() const { return dateFormatPopup_; }
  QComboBox* timeFormatPopup() const { return timeFormatPopup_; }
  QLabel* previewLabel() const { return previewLabel_; }

 protected:
  void buildContent() override;

 private:
  void refreshPreview();

  AppearanceSettingsModel model_;
  QComboBox* dateFormatPopup_;
  QComboBox* timeFormatPopup_;
  QLabel* previewLabel_;
};

}  // namespace quorvel
