// The Sources pane of the settings window: the header with the bulk buttons, the Set card, the
// launcher tiles and the sections of the current Set's sources. The model decides everything; this
// layer draws what it hands over, passes the clicks on and runs the two Set dialogs. While the pane
// is busy every control inside the sections is disabled, at any depth. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "ui/qt/settings/SettingsPaneViewController.h"
#include "ui/sources/SourcesPaneModel.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class SourceLauncherView;
class SettingsStackView;

// The create-Set dialog's accessory: name, output language and, without a key on record, the key.
class CreateSetAccessoryView final : public QWidget {
  Q_OBJECT
 public:
  explicit CreateSetAccessoryView(const CreateSetDialogRequest& request, QWidget* parent = nullptr);
  CreateSetDialogInput input() const;

  QLineEdit& nameField() const { return *name_; }
  QComboBox& languagePopup() const { return *language_; }
  // Null when the key row is not shown.
  QLineEdit* keyField() const { return key_; }

 private:
  QLineEdit* name_;
  QComboBox* language_;
  QLineEdit* key_ = nullptr;
};

class SourcesSettingsViewController : public SettingsPaneViewController, public SourcesPaneSurface {
  Q_OBJECT
 public:
  // services must outlive the pane.
  explicit SourcesSettingsViewController(const SettingsPaneServices& services, QWidget* parent = nullptr);
  ~SourcesSettingsViewController() override;

  int stackSpacing() const override { return SourcesPaneModel::kStackSpacing; }

  SourcesPaneModel& model() const { return *model_; }
  QComboBox* setPopup() const { return setPopup_; }
  QPushButton* createSetButton() const { return createSetButton_; }
  QPushButton* renameSetButton() const { return renameSetButton_; }
  QPushButton* deleteSetButton() const { return deleteSetButton_; }
  QPushButton* addDemoSetButton() const { return addDemoSetButton_; }
  QPushButton* selectAllButton() const { return selectAllButton_; }
  QPushButton* deselectAllButton() const { return deselectAllButton_; }
  QLabel* demoHintLabel() const { return demoHintLabel_; }
  SourceLauncherView* sourceLauncherView() const { return sourceLauncherView_; }
  SettingsStackView* sectionsStack() const { return sectionsStack_; }
  // The Set dialog on screen, if any.
  QDialog* openDialog() const { return openDialog_; }

  // ---- SourcesPaneSurface ----
  void showSections(const SourcesPaneSections& sections) override;
  void showSetCard(const SourcesPaneSetCard& card) override;
  void showControls(const SourcesPaneControls& controls) override;
  void layoutNow() override;
  std::optional<std::string> selectedSetId() const override;
  bool isInWindow() const override;
  void presentCreateSetDialog(const CreateSetDialogRequest& request,
                              std::function<void(std::optional<CreateSetDialogInput>)> onDone) override;
  void presentRenameSetDialog(const std::string& setName,
                              std::function<void(std::optional<std::string>)> onDone) override;

  // Disables (or enables) the view when it is a control, then every control below it.
  static void setControlsEnabled(QWidget* view, bool enabled);

 protected:
  void buildContent() override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void configureControls();
  void buildLayout();
  QWidget* makeRow(const SourcesPaneRow& row);
  // While the pane is shown: every row's last-sync text told against now, and again when the
  // soonest of them would read otherwise.
  void retellLastSyncs();
  void scheduleLastSyncRetelling();
  // The message box holding the accessory, opened with open(); onClose gets whether the first
  // button closed it.
  QDialog* openAccessoryDialog(const QString& message, const QString& informative, QWidget* accessory,
                               const QString& acceptTitle, std::function<void(bool accepted)> onClose);

  const SettingsPaneServices& services_;
  QComboBox* setPopup_;
  QPushButton* createSetButton_;
  QPushButton* renameSetButton_;
  QPushButton* deleteSetButton_;
  QPushButton* addDemoSetButton_;
  QLabel* demoHintLabel_;
  QPushButton* selectAllButton_;
  QPushButton* deselectAllButton_;
  SourceLauncherView* sourceLauncherView_;
  SettingsStackView* sectionsStack_ = nullptr;
  QDialog* openDialog_ = nullptr;
  bool rowControlsEnabled_ = true;
  std::unique_ptr<platform::Timer> lastSyncTimer_;
  // Last: it refers to the surface, so it goes first.
  std::shared_ptr<SourcesPaneModel> model_;
};

}  // namespace quorvel
