// The Web Server pane: six groups (the server switch and port, the password, remote access, the
// Apple Shortcut, the listeners' status with their addresses, the MCP connector) built once, whose
// controls are never replaced; every change of the model's state is drawn onto them again. The two
// text fields are the model's TextFields. Main thread only.
#pragma once

#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/settings/WebAccessSettingsModel.h"

#include <QColor>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorvel {

class WebAccessSettingsViewController : public SettingsPaneViewController {
  Q_OBJECT
 public:
  // The orange of warnings.
  static inline const QColor kWarningColor{255, 149, 0};
  static constexpr int kPortFieldWidth = 90;
  static constexpr int kPasswordFieldWidth = 220;
  static constexpr int kMCPConfigHeight = 180;

  // services must outlive the pane.
  explicit WebAccessSettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);
  ~WebAccessSettingsViewController() override;

  int stackSpacing() const override { return WebAccessSettingsModel::kStackSpacing; }

  WebAccessSettingsModel& model() { return model_; }

  QCheckBox* enabledCheckbox() const { return enabledCheckbox_; }
  QLineEdit* portField() const { return portField_; }
  QCheckBox* remoteAccessCheckbox() const { return remoteAccessCheckbox_; }
  QLineEdit* passwordField() const { return passwordField_; }
  QPushButton* savePasswordButton() const { return savePasswordButton_; }
  QLabel* passwordStatusLabel() const { return passwordStatusLabel_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* urlsLabel() const { return urlsLabel_; }
  QLabel* shortcutTokenStatusLabel() const { return shortcutTokenStatusLabel_; }
  QPushButton* installShortcutButton() const { return installShortcutButton_; }
  QPushButton* revokeShortcutTokenButton() const { return revokeShortcutTokenButton_; }
  QPushButton* openShortcutSetupGuideButton() const { return openShortcutSetupGuideButton_; }
  QLabel* mcpStatusLabel() const { return mcpStatusLabel_; }
  QLabel* mcpPathsLabel() const { return mcpPathsLabel_; }
  // Read-only, its own scroll area.
  QPlainTextEdit* mcpConfigTextView() const { return mcpConfigTextView_; }
  QPushButton* openButton() const { return openButton_; }
  QPushButton* copyTailscaleURLButton() const { return copyTailscaleURLButton_; }
  QPushButton* copyMCPConfigButton() const { return copyMCPConfigButton_; }

 protected:
  void buildContent() override;
  void showEvent(QShowEvent* event) override;

 private:
  // The checkbox over its grey subtitle.
  QWidget* wrapCheckbox(QCheckBox* checkbox, const QString& subtitle);
  void configureMCPConfigPreview();
  void applyState();

  WebAccessSettingsModel model_;
  QCheckBox* enabledCheckbox_;
  QLineEdit* portField_;
  QCheckBox* remoteAccessCheckbox_;
  QLineEdit* passwordField_;
  QPushButton* savePasswordButton_;
  QLabel* passwordStatusLabel_;
  QLabel* statusLabel_;
  QLabel* urlsLabel_;
  QLabel* shortcutTokenStatusLabel_;
  QPushButton* installShortcutButton_;
  QPushButton* revokeShortcutTokenButton_;
  QPushButton* openShortcutSetupGuideButton_;
  QLabel* mcpStatusLabel_;
  QLabel* mcpPathsLabel_;
  QPlainTextEdit* mcpConfigTextView_;
  QPushButton* openButton_;
  QPushButton* copyTailscaleURLButton_;
  QPushButton* copyMCPConfigButton_;
};

}  // namespace quorvel
