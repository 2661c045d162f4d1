// The extension stager over real folders: a resources folder whose ChromeExtension holds a
// manifest, scripts, icons and hidden entries, and the database's folder that receives the staged
// copy. The background executor and the clock are manual, driven by the test thread.
#include "sources/clips/ChromeExtensionStager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::linesContaining;
using testing_support::logLinesOf;
using testing_support::readTextFile;
using testing_support::ScopedEnvironmentVariable;
using testing_support::sortedEntryNames;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Strings = std::vector<std::string>;

// The fingerprint expected of a folder that has no file to count, compared in
// FingerprintLayoutAndEmptyFolder.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The relative paths of every entry below a folder, hidden ones included, sorted.
Strings treeOf(const fs::path& folder) {
  // Folders are listed as well as files, for example "icons" next to "icons/icon16.png". The sort
  // is needed because the iterator gives entries in no fixed order. Only names are compared this
  // way, not contents.
  Strings paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Tells whether an entry was touched between two moments: a folder or file that was replaced by a
// new one has another inode, and one rewritten in place has another modification time.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// lstat looks at the entry itself and would not follow a link. Seconds and nanoseconds are joined
// into one 64-bit number so that two writes within the same second still differ.
FileStamp stampOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The stager gets its two folders through lambdas that read resourcesProvided and supportProvided
// at each call, so a test can take a folder away after construction by resetting the optional.
// Background work stays queued until a test runs the executor.
class ChromeExtensionStagerTest : public testing::Test {
 protected:
  ChromeExtensionStagerTest()
      : resources(root.path() / "resources"),
        support(root.path() / "db"),
        source(resources / "ChromeExtension"),
        staged(support / "ChromeExtension"),
        clock(executor, std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 789ms),
        background("test.stager.background", executor),
        stager([this] { return resourcesProvided; }, [this] { return supportProvided; },
               background.executor(), &clock) {
    writeTextFile(source / "manifest.json", R"({"manifest_version": 3, "name": "Clipper"})");
    writeTextFile(source / "background.js", "chrome.runtime.onMessage.addListener(() => {});\n");
    writeTextFile(source / "scripts" / "clip.js", "export function clip() {}\n");
    // The explicit length 10 covers the whole literal. The two icons differ only in their last two
    // bytes, which is enough for the test that swaps their contents.
    writeTextFile(source / "icons" / "icon16.png", std::string("\x89PNG\r\n\x1a\n16", 10));
    writeTextFile(source / "icons" / "icon48.png", std::string("\x89PNG\r\n\x1a\n48", 10));
    // The four entries from here on are hidden ones, at the top, in a folder of their own and
    // inside a visible folder. None of them may reach the staged copy or the fingerprint.
    writeTextFile(source / ".hidden", "not part of the extension");
    writeTextFile(source / ".DS_Store", "finder state");
    writeTextFile(source / ".git" / "config", "[core]");
    writeTextFile(source / "icons" / ".DS_Store", "finder state");
    // Only the parent folder is created. The staged folder itself does not exist yet, so each test
    // starts without a copy.
    fs::create_directories(support);
  }

  // Returns the log lines and leaves the path in stagedResult, so a test can check both after one
  // call.
  Strings stage(const std::string& reason = "test") {
    return logLinesOf([&] { stagedResult = stager.stageOrRefreshFromBundle(reason); });
  }

  // Members are initialised in this order, whatever the constructor's list says: the paths build
  // on root, clock and background need the executor, and the stager needs all of them. As
  // destruction runs backwards, the temporary folder goes last.
  TempDir root;
  fs::path resources;
  fs::path support;
  fs::path source;
  fs::path staged;
  std::optional<fs::path> resourcesProvided = resources;
  std::optional<fs::path> supportProvided = support;
  platform::ManualExecutor executor;
  platform::ManualClock clock;
  platform::SerialQueue background;
  ChromeExtensionStager stager;
  std::optional<fs::path> stagedResult;
};

TEST_F(ChromeExtensionStagerTest, MissingExtensionOrSupportFolderFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no manifest.json", [&] { fs::remove(source / "manifest.json"); },
       "The bundled Chrome extension is missing from the app."},
      {"no resources folder", [&] { resourcesProvided.reset(); },
       "The bundled Chrome extension is missing from the app."},
      {"no support folder", [&] { supportProvided.reset(); },
       "The app support folder could not be resolved."},
  };
  // Each round first puts back what an earlier case took away, so exactly one thing is missing
  // when the stager runs. For example, the first case deletes manifest.json, and the second must
  // fail for its missing resources folder alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(source / "manifest.json", "{}");
    resourcesProvided = resources;
    supportProvided = support;
    c.arrange();
    try {
      stager.stageOrRefreshFromBundle("test");
      ADD_FAILURE() << "staging succeeded";
    } catch (const ChromeExtensionStagerError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // A failure must come before anything is put in place, so not even an empty staged folder may
    // appear.
    EXPECT_FALSE(fs::exists(staged));
  }
}

TEST_F(ChromeExtensionStagerTest, FirstStagingCopiesVisibleFilesWithSortedMarker) {
  const Strings log = stage();

  ASSERT_EQ(stagedResult, staged);
  // The marker is the only dot entry in the copy. The source's own hidden files and its .git
  // folder are left out at every depth.
  EXPECT_EQ(treeOf(staged),
            (Strings{".tessaro-staged-extension.json", "background.js", "icons", "icons/icon16.png",
                     "icons/icon48.png", "manifest.json", "scripts", "scripts/clip.js"}));
  EXPECT_EQ(readTextFile(staged / "scripts" / "clip.js"), readTextFile(source / "scripts" / "clip.js"));
  EXPECT_EQ(readTextFile(staged / "icons" / "icon16.png"), readTextFile(source / "icons" / "icon16.png"));

  // The marker holds the fingerprint of the source, which later runs compare with. Its keys are in
  // alphabetical order, and its date drops the fraction: the clock stands at 12:34:56.789 and the
  // marker says 12:34:56Z.
  const std::string fingerprint = ChromeExtensionStager::fingerprintDirectory(source);
  EXPECT_EQ(readTextFile(staged / ".tessaro-staged-extension.json"),
            "{\n  \"fingerprint\": \"" + fingerprint +
                "\",\n  \"schema_version\": 1,\n  \"updated_at\": \"2024-05-01T12:34:56Z\"\n}");
  // The temporary folder has taken the staged folder's place.
  EXPECT_EQ(sortedEntryNames(support), Strings{"ChromeExtension"});
  EXPECT_EQ(linesContaining(log, "ChromeExtensionStager: refreshed staged extension for reason=test path=" +
                                     staged.string())
                .size(),
            1u);
}

TEST_F(ChromeExtensionStagerTest, UnchangedSourceIsAlreadyCurrentAndNothingIsWritten) {
  stage();
  // An edit inside the staged copy is not looked for: only the marker is compared.
  writeTextFile(staged / "background.js", "edited by hand");
  // Taken after the edit by hand, so a difference later on can only come from the second staging.
  const FileStamp folderBefore = stampOf(staged);
  const FileStamp markerBefore = stampOf(staged / ".tessaro-staged-extension.json");
  // Moves the clock on so that the second run happens at another time. The age of the copy alone
  // must not cause a refresh.
  clock.advance(1h);

  const Strings log = stage();

  EXPECT_EQ(stagedResult, staged);
  EXPECT_EQ(
      linesContaining(log, "ChromeExtensionStager: staged extension already current for reason=test").size(),
      1u);
  EXPECT_TRUE(linesContaining(log, "refreshed").empty());
  EXPECT_EQ(stampOf(staged), folderBefore);
  EXPECT_EQ(stampOf(staged / ".tessaro-staged-extension.json"), markerBefore);
  EXPECT_EQ(readTextFile(staged / "background.js"), "edited by hand");
  EXPECT_EQ(sortedEntryNames(support), Strings{"ChromeExtension"});
}

TEST_F(ChromeExtensionStagerTest, LaunchRefreshRebuildsACopyWithoutMarkerInTheBackground) {
  stage();
  // The source has not changed, but without a marker there is no fingerprint to compare, so the
  // copy must be rebuilt.
  fs::remove(staged / ".tessaro-staged-extension.json");
  // This file is not in the source. It disappears only if the whole folder is replaced, not if new
  // files are merely copied over the old ones.
  writeTextFile(staged / "left-over.js", "from an older copy");

  const Strings log = logLinesOf([&] {
    stager.refreshExistingStageAfterStartup();
    // Nothing happens on the caller's thread: the work waits on the background executor.
    EXPECT_FALSE(fs::exists(staged / ".tessaro-staged-extension.json"));
    executor.runUntilIdle();
  });

  EXPECT_TRUE(fs::exists(staged / ".tessaro-staged-extension.json"));
  EXPECT_FALSE(fs::exists(staged / "left-over.js"));
  EXPECT_EQ(linesContaining(
                log, "ChromeExtensionStager: refreshed staged extension for reason=launch_refresh path=")
                .size(),
            1u);
}

TEST_F(ChromeExtensionStagerTest, LaunchRefreshWithoutStagedCopyDoesNothing) {
  EXPECT_FALSE(stager.hasExistingStagedExtension());
  stager.refreshExistingStageAfterStartup();
  // Zero handlers run, so the check for an existing copy is made before any work is queued. A
  // launch must not stage an extension that was never staged before.
  EXPECT_EQ(executor.runUntilIdle(), 0u);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(ChromeExtensionStagerTest, LaunchRefreshLogsItsFailureAsWarning) {
  stage();
  const Strings before = treeOf(staged);
  // Makes the refresh fail in the background, where no caller could catch the error. It must end
  // as a log line and leave the earlier copy as it was.
  fs::remove(source / "manifest.json");

  const Strings log = logLinesOf([&] {
    stager.refreshExistingStageAfterStartup();
    executor.runUntilIdle();
  });

  EXPECT_EQ(
      linesContaining(log,
                      "⚠️ ChromeExtensionStager: launch refresh failed: The bundled Chrome extension is "
                      "missing from the app.")
          .size(),
      1u);
  EXPECT_EQ(treeOf(staged), before);
}

TEST_F(ChromeExtensionStagerTest, FileRemovedFromSourceIsGoneAfterNextRefresh) {
  stage();
  // One file goes and one is added in the same step, so the copy has to follow the source in both
  // directions. The reason passed below is another one than before and does not change the result.
  fs::remove(source / "icons" / "icon48.png");
  writeTextFile(source / "popup.html", "<p>Clip</p>");

  stage("launch_refresh");

  EXPECT_EQ(treeOf(staged),
            (Strings{".tessaro-staged-extension.json", "background.js", "icons", "icons/icon16.png",
                     "manifest.json", "popup.html", "scripts", "scripts/clip.js"}));
  EXPECT_EQ(sortedEntryNames(support), Strings{"ChromeExtension"});
}

TEST_F(ChromeExtensionStagerTest, FailedRunLeavesStagedCopyAndNoTemporaryFolder) {
  stage();
  const Strings before = treeOf(staged);
  const std::string markerBefore = readTextFile(staged / ".tessaro-staged-extension.json");
  // A visible entry whose target does not exist. The source still has its manifest, so the run
  // gets past that check and fails only when it comes to this file.
  fs::create_symlink(root.path() / "nowhere", source / "broken.js");

  EXPECT_THROW(stager.stageOrRefreshFromBundle("test"), std::system_error);

  // The earlier copy and its marker must survive the failure, and the support folder must hold
  // nothing else, which shows that the half-built folder was removed.
  EXPECT_EQ(treeOf(staged), before);
  EXPECT_EQ(readTextFile(staged / ".tessaro-staged-extension.json"), markerBefore);
  EXPECT_EQ(sortedEntryNames(support), Strings{"ChromeExtension"});
}

TEST_F(ChromeExtensionStagerTest, AsyncStagingRunsOnTheBackgroundExecutorAndRethrows) {
  bool providerRanInBackground = false;
  // A separate stager is needed because its resources provider also records whether it was called
  // on the background queue, which shows where the staging work really runs.
  ChromeExtensionStager watched(
      [&]() -> std::optional<fs::path> {
        providerRanInBackground = background.isCurrent();
        return resourcesProvided;
      },
      [&] { return supportProvided; }, background.executor(), &clock);
  std::optional<fs::path> result;
  std::string failure;
  // The coroutine captures the test's locals by reference. That works because runUntilIdle below
  // finishes it before any of them goes out of scope.
  platform::coSpawn(executor.executor(), [&]() -> asio::awaitable<void> {
    auto first = watched.stageOrRefreshFromBundleAsync("install_flow");
    result = co_await std::move(first);
    // Removed only after the first staging has finished, so one coroutine sees a success and then
    // a failure. The second error arises on the background executor and must reach this catch
    // through co_await.
    fs::remove(source / "manifest.json");
    try {
      auto second = watched.stageOrRefreshFromBundleAsync("install_flow");
      co_await std::move(second);
    } catch (const ChromeExtensionStagerError& error) {
      failure = error.what();
    }
  });
  logLinesOf([&] { executor.runUntilIdle(); });

  EXPECT_TRUE(providerRanInBackground);
  EXPECT_EQ(result, staged);
  // The second, failed staging has not removed what the first one put in place.
  EXPECT_TRUE(fs::exists(staged / "manifest.json"));
  EXPECT_EQ(failure, "The bundled Chrome extension is missing from the app.");
}

TEST_F(ChromeExtensionStagerTest, DefaultSupportFolderIsTheOverriddenDatabaseFolder) {
  const fs::path databaseFolder = root.path() / "elsewhere";
  fs::create_directories(databaseFolder);
  // Must stay in scope while the stager runs. The extension goes into the folder that holds the
  // database file, and library.db itself need not exist: the folder contains only ChromeExtension
  // at the end.
  ScopedEnvironmentVariable database("QUORVEL_DB_PATH", (databaseFolder / "library.db").string());
  // The empty second argument leaves out the support folder provider, which makes the stager fall
  // back on its default folder.
  ChromeExtensionStager beside([this] { return resourcesProvided; }, {}, background.executor(), &clock);

  logLinesOf([&] { stagedResult = beside.stageOrRefreshFromBundle("test"); });

  EXPECT_EQ(stagedResult, databaseFolder / "ChromeExtension");
  EXPECT_TRUE(beside.hasExistingStagedExtension());
  EXPECT_EQ(sortedEntryNames(databaseFolder), Strings{"ChromeExtension"});
}

// ---- Fingerprint ----

TEST_F(ChromeExtensionStagerTest, FingerprintIgnoresHiddenEntriesMarkerAndDates) {
  // If any of the changes below altered the fingerprint, an extension with the same files would be
  // staged again for nothing. The empty folder has no effect because only files count, and the
  // date has none because contents are hashed.
  const std::string original = ChromeExtensionStager::fingerprintDirectory(source);

  writeTextFile(source / ".another-hidden", "x");
  writeTextFile(source / "scripts" / ".DS_Store", "y");
  writeTextFile(source / ".tessaro-staged-extension.json", R"({"fingerprint": "0"})");
  fs::create_directories(source / "empty-folder");
  fs::last_write_time(source / "background.js", fs::file_time_type::clock::now() - 24h);

  EXPECT_EQ(ChromeExtensionStager::fingerprintDirectory(source), original);
}

TEST_F(ChromeExtensionStagerTest, FingerprintChangesWhenAFileIsRenamedOrContentsAreSwapped) {
  const std::string original = ChromeExtensionStager::fingerprintDirectory(source);

  // The contents stay the same and only the path changes, so the path must be part of the
  // fingerprint. Renaming the file back must give the original value again.
  fs::rename(source / "background.js", source / "service-worker.js");
  const std::string renamed = ChromeExtensionStager::fingerprintDirectory(source);
  EXPECT_NE(renamed, original);
  fs::rename(source / "service-worker.js", source / "background.js");
  EXPECT_EQ(ChromeExtensionStager::fingerprintDirectory(source), original);

  // After the swap the folder has the same paths and the same contents as before, only paired
  // differently. A fingerprint that hashed names and contents separately would miss this.
  const std::string small = readTextFile(source / "icons" / "icon16.png");
  writeTextFile(source / "icons" / "icon16.png", readTextFile(source / "icons" / "icon48.png"));
  writeTextFile(source / "icons" / "icon48.png", small);
  EXPECT_NE(ChromeExtensionStager::fingerprintDirectory(source), original);
}

TEST_F(ChromeExtensionStagerTest, FingerprintLayoutAndEmptyFolder) {
  const fs::path folder = root.path() / "layout";
  fs::create_directories(folder / "sub" / "deeper");
  writeTextFile(folder / ".hidden", "ignored");
  // Subfolders and a hidden file are present, yet the folder counts as empty because it has no
  // visible file.
  EXPECT_EQ(ChromeExtensionStager::fingerprintDirectory(folder), kEmptyDigest);

  // The file that sorts last is written first, so the order of creation cannot pass for the sorted
  // order expected below.
  writeTextFile(folder / "sub" / "c.txt", "y");
  writeTextFile(folder / "a.txt", "x");
  // One file's share of the hashed bytes: its path, a zero byte, the 32 raw bytes of its content's
  // SHA-256 and another zero byte. The digest is not in hexadecimal, and the zero bytes mark where
  // the path ends and where the next entry begins.
  const auto entry = [](const std::string& path, const std::string& content) {
    const platform::Sha256Digest digest = platform::sha256(content);
    return path + std::string(1, '\0') +
           std::string(reinterpret_cast<const char*>(digest.data()), digest.size()) + std::string(1, '\0');
  };
  // Entries are joined in path order, "a.txt" before "sub/c.txt", and then hashed once more. Paths
  // are relative to the folder, so the source and its staged copy can give the same value.
  EXPECT_EQ(ChromeExtensionStager::fingerprintDirectory(folder),
            platform::sha256Hex(entry("a.txt", "x") + entry("sub/c.txt", "y")));
}

TEST_F(ChromeExtensionStagerTest, UnreadableFolderFailsWithEnumerationError) {
  try {
    // A missing folder must throw and not pass for an empty one, whose fingerprint would look
    // valid. The message names the path that could not be read.
    ChromeExtensionStager::fingerprintDirectory(root.path() / "missing");
    ADD_FAILURE() << "fingerprint succeeded";
  } catch (const ChromeExtensionStagerError& error) {
    EXPECT_EQ(error.kind(), ChromeExtensionStagerError::Kind::enumerationFailed);
    EXPECT_EQ(std::string(error.what()),
              "The extension folder could not be read: " + (root.path() / "missing").string());
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
