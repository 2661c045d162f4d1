// A test-only way in for runs of the real desktop program (the desktop system test): with
// QUORVEL_UI_AUTOMATION on and QUORVEL_UI_AUTOMATION_ADD_FOLDER naming a folder, the program adds
// that folder as a source once its timeline first shows, through the Sources pane's own add-folder
// flow, the folder picker answering that one request with the folder instead of opening its
// dialog. It is what a user does by choosing the folder in the dialog and nothing more; without
// both variables nothing changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell/FolderPicker.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class AutomationFolderSource {
 public:
  static constexpr const char* kAddFolderVariable = "QUORVEL_UI_AUTOMATION_ADD_FOLDER";

  // The folder to add: the variable's value when automation is on and the value is not blank.
  static std::optional<std::filesystem::path> folderFromEnvironment();
  // The same from given values, for tests: automationEnabled as UIAutomationFlags::enabled().
  static std::optional<std::filesystem::path> folderFromValue(bool automationEnabled,
                                                              std::optional<std::string_view> value);
  // A folder named by any automation hook's variable, read the same way.
  static std::optional<std::filesystem::path> folderFromVariable(const char* variable);
};

// The program's folder picker with, at most, one answer given ahead: the first folder request is
// answered with it, every later one (and every save request) goes to the dialog.
class AutomationFolderPicker final : public FolderPicker {
 public:
  AutomationFolderPicker(FolderPicker& dialog, std::optional<std::filesystem::path> firstAnswer);

  asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override;
  asio::awaitable<std::optional<std::filesystem::path>> chooseSaveFile(
      SaveFilePickerRequest request) override;

  bool hasPendingAnswer() const { return firstAnswer_.has_value(); }

 private:
  FolderPicker& dialog_;
  std::optional<std::filesystem::path> firstAnswer_;
};

// Runs addFolder once, on the first "timeline first snapshot" notice after it is made, when there
// is a folder to add; inert otherwise.
class AutomationFolderSourceTrigger {
 public:
  AutomationFolderSourceTrigger(platform::NotificationCenter& center, bool armed,
                                std::function<void()> addFolder);

  bool fired() const { return fired_; }

 private:
  std::function<void()> addFolder_;
  bool fired_ = false;
  platform::NotificationCenter::Observation observation_;
};

}  // namespace quorvel
