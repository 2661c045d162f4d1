/*
 * Supplies a folder from the environment in place of a user's choice and starts the adding of it.
 * The trigger calls addFolder at the first timeline notice, and the picker answers its first
 * folder request with the prepared path. Later requests pass to the real dialog.
 */
#include "app/automation/AutomationFolderSource.h"

#include <string>
#include <utility>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/ItemNotifications.h"

namespace quorvel {

std::optional<std::filesystem::path> AutomationFolderSource::folderFromEnvironment() {
  return folderFromVariable(kAddFolderVariable);
}

std::optional<std::filesystem::path> AutomationFolderSource::folderFromVariable(const char* variable) {
  std::optional<std::string> value = UIAutomationFlags::hookValue(variable);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::optional<std::filesystem::path> AutomationFolderSource::folderFromValue(
    bool automationEnabled, std::optional<std::string_view> value) {
  std::optional<std::string> folder = UIAutomationFlags::hookValueFrom(automationEnabled, value);
  if (!folder) return std::nullopt;
  return std::filesystem::path(std::move(*folder));
}

AutomationFolderPicker::AutomationFolderPicker(FolderPicker& dialog,
                                               std::optional<std::filesystem::path> firstAnswer)
    : dialog_(dialog), firstAnswer_(std::move(firstAnswer)) {}

asio::awaitable<std::optional<std::filesystem::path>> AutomationFolderPicker::chooseFolder(
    FolderPickerRequest request) {
  if (firstAnswer_) {
    // The exchange empties the member before the coroutine returns. A plain move would leave the
    // optional engaged, and the next request would be answered with a moved-from path.
    std::optional<std::filesystem::path> answer = std::exchange(firstAnswer_, std::nullopt);
    co_return answer;
  }
  co_return co_await dialog_.chooseFolder(std::move(request));
}

asio::awaitable<std::optional<std::filesystem::path>> AutomationFolderPicker::chooseSaveFile(
    SaveFilePickerRequest request) {
  co_return co_await dialog_.chooseSaveFile(std::move(request));
}

AutomationFolderSourceTrigger::AutomationFolderSourceTrigger(platform::NotificationCenter& center, bool armed,
                                                             std::function<void()> addFolder)
    : addFolder_(std::move(addFolder)) {
  if (!armed) return;
  // The callback captures this, so the trigger must stay at the same address for as long as it
  // observes.
  observation_ = center.addObserver(std::string(quorvelTimelineFirstSnapshotRendered),
                                    [this](const platform::Notification&) {
                                      if (fired_) return;
                                      // Set before the call, so a further notice posted while
                                      // addFolder runs cannot start it a second time.
                                      fired_ = true;
                                      if (addFolder_) addFolder_();
                                    });
}

}  // namespace quorvel
