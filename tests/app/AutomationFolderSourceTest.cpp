/*
 * Checks how automation supplies a folder without a person at the dialog: the setting is turned
 * into an optional path, a picker wrapped round the real dialog hands out that path for one folder
 * request, and a trigger runs an action when the timeline's first snapshot is announced. Picker
 * and trigger each act a single time, so the tests repeat the request or the notification to see
 * the second one treated differently.
 */
#include "app/automation/AutomationFolderSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using testing_support::awaitResult;

TEST(AutomationFolderSource, TheFolderIsNamedOnlyWhenAutomationIsOnAndTheValueIsNotBlank) {
  struct Case {
    bool enabled;
    std::optional<std::string_view> value;
    std::optional<std::filesystem::path> expected;
  };
  // Surrounding whitespace is trimmed before the blank check, so " \n" counts the same as no
  // value. The last row repeats a good path with automation off, leaving the flag as the only
  // reason for nullopt.
  const std::vector<Case> cases = {
      {true, "/tmp/notes", std::filesystem::path("/tmp/notes")},
      {true, "  /tmp/notes\n", std::filesystem::path("/tmp/notes")},
      {true, " \n", std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, "/tmp/notes", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutomationFolderSource::folderFromValue(c.enabled, c.value), c.expected)
        << c.enabled << " " << (c.value ? std::string(*c.value) : "(unset)");
  }
}

TEST(AutomationFolderPicker, AnswersTheFirstFolderRequestAheadAndLeavesEveryOtherToTheDialog) {
  testing_support::ScriptedFolderPicker dialog;
  dialog.answer = std::filesystem::path("/chosen/in/the/dialog");
  dialog.saveAnswer = std::filesystem::path("/saved/file.md");
  AutomationFolderPicker picker(dialog, std::filesystem::path("/fixture/folder"));
  ASSERT_TRUE(picker.hasPendingAnswer());

  EXPECT_EQ(awaitResult(picker.chooseFolder({.title = "Select Folder"})),
            std::filesystem::path("/fixture/folder"));
  // No request reached the dialog, so the first folder came from the picker itself, and handing it
  // out used it up.
  EXPECT_TRUE(dialog.requests.empty());
  EXPECT_FALSE(picker.hasPendingAnswer());

  // With the answer spent, the request is forwarded with its title intact and the dialog's own
  // answer comes back.
  EXPECT_EQ(awaitResult(picker.chooseFolder({.title = "Export"})),
            std::filesystem::path("/chosen/in/the/dialog"));
  ASSERT_EQ(dialog.requests.size(), 1u);
  EXPECT_EQ(dialog.requests.front().title, "Export");
  EXPECT_EQ(awaitResult(picker.chooseSaveFile({.title = "Save"})), std::filesystem::path("/saved/file.md"));
  EXPECT_EQ(dialog.saveRequests.size(), 1u);
}

TEST(AutomationFolderPicker, WithoutAnAnswerAheadEveryRequestGoesToTheDialog) {
  testing_support::ScriptedFolderPicker dialog;
  AutomationFolderPicker picker(dialog, std::nullopt);
  EXPECT_FALSE(picker.hasPendingAnswer());
  // The nullopt is the dialog's reply, not the picker's, as the one recorded request proves.
  EXPECT_EQ(awaitResult(picker.chooseFolder({})), std::nullopt);
  EXPECT_EQ(dialog.requests.size(), 1u);
}

TEST(AutomationFolderSourceTrigger, AddsOnceOnTheFirstTimelineSnapshotAndNeverWhenNotArmed) {
  platform::NotificationCenter center;
  int armedRuns = 0;
  int inertRuns = 0;
  // Both triggers listen on the same center, so each post reaches the two alike and only the flag
  // can explain a difference in their counters.
  AutomationFolderSourceTrigger armed(center, true, [&] { ++armedRuns; });
  AutomationFolderSourceTrigger inert(center, false, [&] { ++inertRuns; });
  // A notification with another name must not use up the single run.
  center.post("quorvelItemsMutated");
  EXPECT_EQ(armedRuns, 0);
  center.post(quorvelTimelineFirstSnapshotRendered);
  // The second identical post must leave the count at 1.
  center.post(quorvelTimelineFirstSnapshotRendered);
  EXPECT_EQ(armedRuns, 1);
  EXPECT_TRUE(armed.fired());
  EXPECT_EQ(inertRuns, 0);
  EXPECT_FALSE(inert.fired());
}

}  // namespace
}  // namespace quorvel
