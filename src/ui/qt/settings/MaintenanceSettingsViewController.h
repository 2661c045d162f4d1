// The Maintenance pane: repair of each source, backups and restore, Browser Clips transfers, the
// search index rebuild and the database's health. The header is built once; everything below it is
// drawn again from the model's rows on every reload, except the rebuild button and its status
// label, which are the same widgets every time so a running rebuild keeps its state. While a backup
// is deleted the backup group is disabled. Main thread only.
#pragma once

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/MaintenanceSettingsModel.h"

#include <QPointer>

class QAbstractButton;
class QCheckBox;

namespace quorvel {

class MaintenanceSettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // The dynamic property holding the target of Repair, Restore and delete buttons.
  static constexpr const char* kIdentifierProperty = "identifier";

  // services must outlive the pane.
  explicit MaintenanceSettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);

  int stackSpacing() const override { return MaintenanceSettingsModel::kStackSpacing; }

  MaintenanceSettingsModel& model() { return model_; }
  QLabel* secondCaptionLabel() const { return secondCaption_; }
  SettingsStackView* rowsStack() const { return rowsStack_; }
  QPushButton* rebuildSearchIndexButton() const { return rebuildButton_; }
  QLabel* rebuildSearchIndexStatusLabel() const { return rebuildStatusLabel_; }

 protected:
  void buildContent() override;
  // Every appearance reloads, loads the health figures and reloads again.
  void showEvent(QShowEvent* event) override;

 private:
  void applyRows(const MaintenanceSettingsModel::Rows& rows);
  void applyRebuildState();
  QWidget* makeSourceRow(const MaintenanceSettingsModel::SourceRow& source);
  QWidget* makeBackupRow(const MaintenanceSettingsModel::BackupRow& backup);
  QPushButton* makeActionButton(
      std::string_view title,
      void (MaintenanceSettingsModel::*action)(const MaintenanceSettingsModel::Button&),
      const std::string& identifier = {});

  MaintenanceSettingsModel model_;
  QLabel* secondCaption_ = nullptr;
  SettingsStackView* rowsStack_ = nullptr;
  // The Backup & Restore group's card of the last reload, disabled while a backup is deleted.
  QPointer<QWidget> backupCard_;
  QPushButton* rebuildButton_;
  QLabel* rebuildStatusLabel_;
};

// The model's view of a pressed button; the widget is held weakly.
class QtMaintenanceActionButton final : public MaintenanceSettingsModel::ActionButton {
 public:
  explicit QtMaintenanceActionButton(QAbstractButton* button) : button_(button) {}
  std::string identifier() const override;
  std::string title() const override;
  void setTitle(const std::string& title) override;
  void setEnabled(bool enabled) override;

 private:
  QPointer<QAbstractButton> button_;
};

}  // namespace quorvel
