// The About pane: the program's version and four links to its web site. Main thread only.
#pragma once

#include <vector>

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/AboutSettingsModel.h"

namespace quorvel {

class AboutSettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // services must outlive the pane.
  explicit AboutSettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);

  int stackSpacing() const override { return AboutSettingsModel::kStackSpacing; }

  QLabel* versionLabel() const { return versionLabel_; }
  // Homepage, Release Notes, Documentation, Credits; empty until the pane is loaded.
  const std::vector<QPushButton*>& linkButtons() const { return linkButtons_; }

 protected:
  void buildContent() override;

 private:
  AboutSettingsModel model_;
  QLabel* versionLabel_ = nullptr;
  std::vector<QPushButton*> linkButtons_;
};

}  // namespace quorvel
