// The folder grants of the host installer over real folders and a settings file in a temporary
// folder; the folder dialog is a scripted fake, the main queue a manual executor the test drives
// (or, where the dialog must be reached from another thread, a loop of its own on a thread).
#include "sources/clips/ManifestBookmarkManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bookmark.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::linesContaining;
using testing_support::logLinesOf;
using testing_support::ScriptedFolderPrompt;
using testing_support::TempDir;
using Strings = std::vector<std::string>;

// The encoder takes bytes, so the characters are first copied into a byte vector.
std::string base64Of(const std::string& text) {
  return platform::base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Each test gets its own folder tree, settings file and queue. The members are built in the order
// they are declared, and later ones use earlier ones: browser and manifests come from root, prompt
// and manager hold the address of main. Moving a member up can therefore hand out something not
// yet constructed.
class ManifestBookmarkManagerTest : public testing::Test {
 protected:
  // Only the browser folder is created. The manifest folder is left out on purpose of the first
  // grant test, which checks that it exists after the dialog.
  ManifestBookmarkManagerTest()
      : browser(root.path() / "config" / "chromium"),
        manifests(browser / "NativeMessagingHosts"),
        defaults(root.path() / "settings.json"),
        main(executor),
        prompt(&main),
        manager(defaults, &prompt, &main) {
    fs::create_directories(browser);
  }

  // Opens access as the installer does, and ends it at once so every test leaves no access open.
  std::optional<fs::path> access(bool allowPrompt, Strings* log = nullptr) {
    std::optional<ManifestDirectoryAccess> opened;
    // The call runs inside a capture of standard output. GoogleTest allows one such capture at a
    // time, so access must not be called from within another logLinesOf.
    const Strings lines =
        logLinesOf([&] { opened = manager.accessManifestDirectory("Chromium", manifests, allowPrompt); });
    if (log != nullptr) *log = lines;
    // A refusal opened nothing, so there is no access to count or to end.
    if (!opened) return std::nullopt;
    // Both URLs are the manifest folder, even when the user picked its parent.
    EXPECT_EQ(opened->rootURL, opened->manifestDirectoryURL);
    // The count must go from 1 to 0 around stopAccess. A 2 here would mean that the manager opened
    // the folder twice, and the single stop would leave one access open.
    EXPECT_EQ(platform::Bookmark::accessCount(opened->manifestDirectoryURL), 1);
    opened->stopAccess();
    EXPECT_EQ(platform::Bookmark::accessCount(opened->manifestDirectoryURL), 0);
    return opened->manifestDirectoryURL;
  }

  // Builds the settings key by hand from the prefix and the encoded path, so that storageKey is
  // checked against a second calculation and not against itself.
  std::string key() const {
    return std::string(ManifestBookmarkManager::kKeyPrefix) + base64Of(manifests.string());
  }

  TempDir root;
  fs::path browser;
  fs::path manifests;
  platform::UserDefaults defaults;
  platform::ManualExecutor executor;
  platform::MainQueue main;
  ScriptedFolderPrompt prompt;
  ManifestBookmarkManager manager;
};

TEST_F(ManifestBookmarkManagerTest, ChoosingTheBrowserFolderGrantsTheManifestFolderItself) {
  // The scripted answer is the parent of the folder that is wanted; the manager has to accept it
  // and still grant only the child.
  prompt.steps.push_back(ScriptedFolderPrompt::choose(browser));

  EXPECT_EQ(access(/*allowPrompt=*/true), manifests);

  ASSERT_EQ(prompt.requests.size(), 1u);
  const FolderPromptRequest& asked = prompt.requests.front();
  EXPECT_EQ(asked.title, "Allow Access to Chromium");
  EXPECT_EQ(asked.message,
            "tessaro needs permission to update its Chromium browser connector. The correct "
            "\"NativeMessagingHosts\" "
            "folder is preselected\u2014just click Grant Access.");
  EXPECT_EQ(asked.confirmButtonTitle, "Grant Access");
  EXPECT_TRUE(asked.canChooseDirectories);
  EXPECT_FALSE(asked.canChooseFiles);
  EXPECT_FALSE(asked.allowsMultipleSelection);
  EXPECT_TRUE(asked.showsHiddenFiles);
  // The folder was made so that the dialog could open in it.
  EXPECT_EQ(asked.directory, manifests);
  EXPECT_TRUE(fs::is_directory(manifests));

  ASSERT_TRUE(manager.hasBookmark(manifests));
  // Reading the settings directly shows that the bookmark stored is of the manifest folder, not of
  // the browser folder that was chosen.
  const std::optional<platform::Bookmark::Data> stored = defaults.data(key());
  ASSERT_TRUE(stored);
  EXPECT_EQ(platform::Bookmark::resolve(*stored).path, manifests);

  // The stored grant serves the next run without asking.
  EXPECT_EQ(access(/*allowPrompt=*/false), manifests);
  // Still the one request of the first run. A second dialog would have been recorded even though
  // no scripted step is left.
  EXPECT_EQ(prompt.requests.size(), 1u);
}

TEST_F(ManifestBookmarkManagerTest, ChoosingAnotherFolderStoresNothing) {
  const fs::path other = root.path() / "Downloads";
  // The folder really exists, so the refusal comes from the path not matching and not from a
  // missing folder.
  fs::create_directories(other);
  prompt.steps.push_back(ScriptedFolderPrompt::choose(other));

  Strings log;
  EXPECT_EQ(access(/*allowPrompt=*/true, &log), std::nullopt);

  EXPECT_EQ(linesContaining(log, "⚠️ ChromeHostInstaller: User selected " + other.string() +
                                     " which does not match expected " + manifests.string())
                .size(),
            1u);
  EXPECT_EQ(linesContaining(log, "ChromeHostInstaller: Manifest access not granted for Chromium").size(), 1u);
  EXPECT_FALSE(manager.hasBookmark(manifests));
  // A wrong choice ends the run; the user is not asked a second time.
  EXPECT_EQ(prompt.requests.size(), 1u);
}

TEST_F(ManifestBookmarkManagerTest, RenamedGrantedFolderIsDiscardedAndAskedAgainInTheSameRun) {
  prompt.steps.push_back(ScriptedFolderPrompt::choose(manifests));
  ASSERT_EQ(access(/*allowPrompt=*/true), manifests);
  // The bookmark follows the folder and not its path: after the rename it resolves to
  // "NativeMessagingHosts.old", which no longer equals the expected path.
  fs::rename(manifests, browser / "NativeMessagingHosts.old");
  // This step must be queued before the next access, since the prompt answers with a cancel once
  // its steps have run out.
  prompt.steps.push_back(ScriptedFolderPrompt::choose(manifests));

  Strings log;
  EXPECT_EQ(access(/*allowPrompt=*/true, &log), manifests);

  const Strings mismatch =
      linesContaining(log, "ChromeHostInstaller: Bookmark path mismatch (expected " + manifests.string() +
                               ", got " + (browser / "NativeMessagingHosts.old").string() + ")");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_TRUE(mismatch.front().ends_with("; discarding stored permission"));
  EXPECT_NE(mismatch.front().find("⚠️"), std::string::npos);
  // One dialog for each of the two access calls.
  EXPECT_EQ(prompt.requests.size(), 2u);
  // The new grant is of the new folder.
  EXPECT_EQ(platform::Bookmark::resolve(*defaults.data(key())).path, manifests);
}

TEST_F(ManifestBookmarkManagerTest, WithoutPromptingNoDialogAppears) {
  // Nothing is stored yet, so this is the plain case of no grant and no permission to ask.
  EXPECT_EQ(access(/*allowPrompt=*/false), std::nullopt);

  // A grant that cannot be read is removed, still without a dialog.
  defaults.setData(key(), {'n', 'o', 't', ' ', 'a', ' ', 'b', 'o', 'o', 'k', 'm', 'a', 'r', 'k'});
  Strings log;
  EXPECT_EQ(access(/*allowPrompt=*/false, &log), std::nullopt);

  // The needle ends after the colon, so the wording of the error that follows it is left open.
  EXPECT_EQ(
      linesContaining(log, "ChromeHostInstaller: Failed to resolve bookmark for " + manifests.string() + ": ")
          .size(),
      1u);
  EXPECT_FALSE(manager.hasBookmark(manifests));
  EXPECT_TRUE(prompt.requests.empty());
}

TEST_F(ManifestBookmarkManagerTest, KeyComesFromTheStandardisedPath) {
  // Three spellings of one folder: the plain path, one with a "." step, and one that goes through
  // a sibling and ".." and ends in a slash. Neither the sibling nor the manifest folder exists on
  // disk here, so the key must not depend on that.
  const fs::path dotted = root.path() / "config" / "chromium" / "." / "NativeMessagingHosts";
  const fs::path parented =
      root.path() / "config" / "google-chrome" / ".." / "chromium" / "NativeMessagingHosts/";

  EXPECT_EQ(manager.storageKey(manifests), key());
  EXPECT_EQ(manager.storageKey(dotted), key());
  EXPECT_EQ(manager.storageKey(parented), key());
  // Another browser's folder must get a key of its own, or two browsers would share one grant.
  EXPECT_NE(manager.storageKey(root.path() / "config" / "google-chrome" / "NativeMessagingHosts"), key());

  // One byte is enough for hasBookmark, which reports that something is stored and not that it can
  // be resolved.
  defaults.setData(key(), {1});
  EXPECT_TRUE(manager.hasBookmark(dotted));
}

TEST_F(ManifestBookmarkManagerTest, StaleGrantThatStillFitsIsRefreshedInPlace) {
  // A grant recorded under the folder's earlier name, whose folder now has the expected name.
  const fs::path earlier = browser / "Hosts-before";
  fs::create_directories(earlier);
  // The bookmark must be taken before the rename, so that it records the old name while the folder
  // it follows ends up at the expected path.
  const platform::Bookmark::Data old = platform::Bookmark::create(earlier);
  defaults.setData(key(), old);
  fs::rename(earlier, manifests);

  EXPECT_EQ(access(/*allowPrompt=*/false), manifests);

  const std::optional<platform::Bookmark::Data> refreshed = defaults.data(key());
  ASSERT_TRUE(refreshed);
  // Different bytes under the same key show that the grant was written anew and not merely
  // accepted.
  EXPECT_NE(*refreshed, old);
  EXPECT_EQ(platform::Bookmark::resolve(*refreshed), (platform::Bookmark::Resolution{manifests, false}));
  EXPECT_TRUE(prompt.requests.empty());
}

TEST_F(ManifestBookmarkManagerTest, DialogRunsDirectlyOnTheMainQueue) {
  prompt.steps.push_back(ScriptedFolderPrompt::choose(manifests));
  std::optional<fs::path> granted;
  // The whole access runs as a task of the main queue. If the manager posted the dialog and waited
  // for it there, it would wait for a task that cannot start until its own has ended.
  main.post([&] { granted = access(/*allowPrompt=*/true); });
  executor.runUntilIdle();

  EXPECT_EQ(granted, manifests);
  EXPECT_EQ(prompt.askedOnMainQueue, std::vector<bool>{true});
}

// Does without the fixture, whose queue moves only when the test drives its executor. Here the
// queue needs a thread that keeps running it while the test thread is blocked in the call.
TEST(ManifestBookmarkManagerThreadsTest, DialogAskedFromAnotherThreadRunsOnTheMainQueueWhileTheCallerWaits) {
  TempDir root;
  const fs::path manifests = root.path() / "chromium" / "NativeMessagingHosts";
  fs::create_directories(manifests);
  platform::UserDefaults defaults(root.path() / "settings.json");
  platform::MainQueue main;
  ScriptedFolderPrompt prompt(&main);
  prompt.steps.push_back(ScriptedFolderPrompt::choose(manifests));
  ManifestBookmarkManager manager(defaults, &prompt, &main);
  std::thread loop([&] { main.run(); });

  std::optional<ManifestDirectoryAccess> opened;
  logLinesOf([&] { opened = manager.accessManifestDirectory("Chromium", manifests, /*allowPrompt=*/true); });
  // The loop is stopped and joined before any assertion. A failing ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the process. The join also makes it
  // sound to read what the prompt recorded on that thread.
  main.stop();
  loop.join();

  ASSERT_TRUE(opened);
  opened->stopAccess();
  EXPECT_EQ(opened->manifestDirectoryURL, manifests);
  EXPECT_EQ(prompt.askedOnMainQueue, std::vector<bool>{true});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
