// The host installer over real folders in a temporary folder: an XDG_CONFIG_HOME holding the
// browsers' folders, a program folder with a stand-in host executable, a settings file. The
// default browser is a fake, the folder dialog a scripted fake, the main queue a manual executor.
#include "sources/clips/ChromeHostInstaller.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/BuildInfo.h"
#include "platform/Bookmark.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "sources/clips/ClipsTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::linesContaining;
using testing_support::logLinesOf;
using testing_support::readTextFile;
using testing_support::ScopedEnvironmentVariable;
using testing_support::ScriptedFolderPrompt;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Strings = std::vector<std::string>;

// Thirty-two letters from a to p, the shape Chrome gives an extension identifier.
// StoredPermissionsFollowTheCacheAndTheGrants uses another identifier of the same shape, so only
// the value differs there, not its form.
constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
// A browser looks a native messaging host up by a file named after the host plus ".json".
// manifestNaming spells the same name again in its "name" field, so the two must change together.
constexpr const char* kManifestFile = "com.tarvin.quorvel.clipper.json";

// Stands in for the session's default browser. It counts the questions so that a test can tell one
// question for a whole list from one question per browser; an empty desktopId means that no
// default is set.
struct FakeDefaultBrowser : DefaultBrowserLookup {
  std::optional<std::string> defaultBrowserDesktopId() override {
    ++asked;
    return desktopId;
  }
  std::optional<std::string> desktopId;
  int asked = 0;
};

// The expected manifest is compared byte for byte, so its path needs the same escapes as the
// written JSON: "/opt/bin" becomes "\/opt\/bin". Only slashes are handled; a path with a quote or
// a backslash in it would need more.
std::string escapedSlashes(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a folder whose
// st_mode is 040700 gives 0700. If stat fails, the expectation is recorded and the zeroed struct
// makes the answer 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A program on PATH counts only if the user may run it, so the mode is replaced with 0700 after
// the write. Where a test wants a file that must not count, it calls writeTextFile alone.
void writeProgram(const fs::path& file) {
  writeTextFile(file, "#!/bin/sh\n");
  fs::permissions(file, fs::perms::owner_all);
}

// Two writes within one second would look the same in whole seconds, so the nanoseconds are added:
// 2 s and 5 ns give 2'000'000'005. The cast comes before the multiplication so that the product is
// worked out in 64 bits.
std::int64_t modifiedNanoseconds(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

class ChromeHostInstallerTest : public testing::Test {
 protected:
  // The four environment variables point below the temporary folder, so browsers and desktop
  // entries of the machine running the tests are not found. The build info carries a placeholder
  // in place of an identifier, which leaves the override set in the body as the one usable source.
  ChromeHostInstallerTest()
      : config(root.path() / "config"),
        programFolder(root.path() / "opt" / "quorvel" / "bin"),
        host(root.path() / "opt" / "quorvel" / "libexec/quorvel/QuorvelClipperHost"),
        configHome("XDG_CONFIG_HOME", config.string()),
        // Where the browsers a system has are found, empty unless a test puts one there.
        searchPath("PATH", (root.path() / "bin").string()),
        dataHome("XDG_DATA_HOME", (root.path() / "data").string()),
        dataDirs("XDG_DATA_DIRS", (root.path() / "share").string()),
        defaults(root.path() / "settings.json"),
        buildInfo(BuildInfo::Values{
            {std::string(BuildInfo::kChromeExtensionIdKey), "__SET_CHROME_EXTENSION_ID__"}}),
        main(executor),
        prompt(&main) {
    fs::create_directories(config);
    // A run needs this file at its place: the case that removes it ends at "Unable to resolve host
    // executable path".
    writeTextFile(host, "#!/bin/sh\n");
    defaults.setString("chromeExtensionIdOverride", kExtensionId);
    installer = makeInstaller();
  }

  // The options hold addresses of the fixture's members, and the provider captures the fixture
  // itself, so the installer must not outlive them. The provider reads programFolder at each call,
  // which lets a test move the program by assigning that member, without making another installer.
  std::unique_ptr<ChromeHostInstaller> makeInstaller() {
    ChromeHostInstaller::Options options;
    options.defaults = &defaults;
    options.buildInfo = &buildInfo;
    options.programDirectoryProvider = [this]() -> std::optional<fs::path> { return programFolder; };
    options.defaultBrowser = &defaultBrowser;
    options.folderPrompt = &prompt;
    options.mainQueue = &main;
    return std::make_unique<ChromeHostInstaller>(std::move(options));
  }

  // A browser counts as installed once its folder exists below the configuration folder. A name
  // may hold several levels, as "BraveSoftware/Brave-Browser" does, so the parents are made too.
  void installBrowsers(const Strings& folders) {
    for (const std::string& folder : folders) fs::create_directories(config / folder);
  }
  // For "chromium" this is config/chromium/NativeMessagingHosts/ followed by kManifestFile.
  // Nothing is created, so tests can also use it to check that a manifest is absent.
  fs::path manifestOf(const std::string& folder) const {
    return config / folder / "NativeMessagingHosts" / kManifestFile;
  }
  // The folder in a served target is the browser's own, not the NativeMessagingHosts folder below
  // it.
  ServedBrowserTarget served(const std::string& name, const std::string& folder) const {
    return {name, config / folder};
  }
  // The two browsers most tests install, in table order.
  std::vector<ServedBrowserTarget> chromeAndChromium() const {
    // The order matters: reports are compared as a whole, and a vector with the same two browsers
    // the other way round would not be equal.
    return {served("Google Chrome", "google-chrome"), served("Chromium", "chromium")};
  }

  // Returns the log lines and leaves the result in report, which the next run overwrites. A test
  // must therefore check report before it runs the installer again.
  Strings run(bool allowFallbackPrompt, bool force, const InstallScope& scope) {
    return logLinesOf([&] { report = installer->installOrUpdateHost(allowFallbackPrompt, force, scope); });
  }
  // With neither the prompt nor force, this is the run that may end early on the cache.
  Strings launchMaintenance() { return run(false, false, InstallScope::allInstalled()); }

  std::string expectedManifest() const { return manifestNaming(host); }
  // The text is spelled out by hand, so a change in key order, indentation, slash escaping or the
  // missing newline at the end shows up as a failure. That matters beyond looks: a manifest whose
  // bytes differ counts as stale and is written again. The receiver is a parameter so that a test
  // can also produce a manifest naming an earlier place.
  static std::string manifestNaming(const fs::path& receiver) {
    return "{\n  \"allowed_origins\": [\n    \"chrome-extension:\\/\\/" + std::string(kExtensionId) +
           "\\/\"\n  ],\n  \"description\": \"tessaro Web Clipper Host\",\n  \"name\": "
           "\"com.tarvin.quorvel.clipper\",\n"
           "  \"path\": \"" +
           escapedSlashes(receiver.string()) + "\",\n  \"type\": \"stdio\"\n}";
  }

  // Members are built in the order of their declaration and destroyed in reverse. The temporary
  // folder comes first because the paths and settings are derived from it, the executor precedes
  // the queue built on it, and the queue precedes the prompt that takes its address. The installer
  // stands after everything it points to, so it goes before them.
  TempDir root;
  fs::path config;
  fs::path programFolder;
  fs::path host;
  ScopedEnvironmentVariable configHome;
  ScopedEnvironmentVariable searchPath;
  ScopedEnvironmentVariable dataHome;
  ScopedEnvironmentVariable dataDirs;
  platform::UserDefaults defaults;
  BuildInfo buildInfo;
  platform::ManualExecutor executor;
  platform::MainQueue main;
  FakeDefaultBrowser defaultBrowser;
  ScriptedFolderPrompt prompt;
  std::unique_ptr<ChromeHostInstaller> installer;
  InstallReport report;
};

TEST_F(ChromeHostInstallerTest, FirstRunWritesEveryManifestAndTheNextSkipsOnTheCache) {
  installBrowsers({"google-chrome", "chromium"});

  const Strings first = launchMaintenance();

  EXPECT_EQ(
      linesContaining(first,
                      "ChromeHostInstaller: installOrUpdateHost(allowFallbackPrompt: false, force: false, "
                      "scope: allInstalled)")
          .size(),
      1u);
  // No migration version is stored yet, so the cache is not consulted and one full pass is made.
  // The pass stores version 1, which is why the second launch no longer logs this line.
  EXPECT_EQ(
      linesContaining(first,
                      "ChromeHostInstaller: Migration bypass active (version=1); forcing one direct-write "
                      "pass")
          .size(),
      1u);
  // The target count is the number of table rows in scope, not of browsers found: 31 rows, of
  // which 29 are skipped below and 2 are served.
  EXPECT_EQ(linesContaining(
                first, "ChromeHostInstaller: Starting install loop (targets=31, allowFallbackPrompt=false)")
                .size(),
            1u);
  EXPECT_EQ(linesContaining(first, " because browser is not installed").size(), 29u);
  EXPECT_EQ(linesContaining(first,
                            "ChromeHostInstaller: Installed native messaging manifest for Google Chrome at " +
                                manifestOf("google-chrome").string())
                .size(),
            1u);
  EXPECT_EQ(linesContaining(first,
                            "ChromeHostInstaller: Install summary installedTargets=2 wroteAnyManifest=true "
                            "matchedExistingManifest=false fallbackSuccess=false failedTargets=[]")
                .size(),
            1u);
  // The values stand in the order of the summary line: installed targets, wrote any manifest,
  // matched an existing one, fallback success, failed names. The served browsers with their
  // folders come last.
  EXPECT_EQ(report, (InstallReport{2, true, false, false, {}, chromeAndChromium()}));
  EXPECT_EQ(readTextFile(manifestOf("google-chrome")), expectedManifest());
  EXPECT_EQ(readTextFile(manifestOf("chromium")), expectedManifest());
  // These two values are the cache that a later launch compares with the current receiver path and
  // identifier; the version after them decides whether it compares at all.
  EXPECT_EQ(defaults.string("ChromeHostInstaller.LastInstalledHostPath"), host.string());
  EXPECT_EQ(defaults.string("ChromeHostInstaller.LastInstalledExtensionId"), kExtensionId);
  EXPECT_EQ(defaults.optionalInteger("ChromeHostInstaller.InstallMigrationVersion"), 1);

  const Strings second = launchMaintenance();

  EXPECT_EQ(
      linesContaining(second, "ChromeHostInstaller: Skipping manifest install (no changes detected)").size(),
      1u);
  EXPECT_TRUE(linesContaining(second, "Migration bypass").empty());
  EXPECT_TRUE(linesContaining(second, "Starting install loop").empty());
  // A skipped run still reports both browsers as installed and served. Its manifests count as
  // matched rather than written, so the two flags are swapped against the first run.
  EXPECT_EQ(report, (InstallReport{2, false, true, false, {}, chromeAndChromium()}));
}

TEST_F(ChromeHostInstallerTest, FirstRunNeverSkipsEvenWhenTheCacheMatches) {
  installBrowsers({"chromium"});
  // Path, identifier and manifest are all as a finished install would leave them; only the
  // migration version is missing. The full pass can therefore have no other cause than that
  // version.
  defaults.setString("ChromeHostInstaller.LastInstalledHostPath", host.string());
  defaults.setString("ChromeHostInstaller.LastInstalledExtensionId", kExtensionId);
  writeTextFile(manifestOf("chromium"), expectedManifest());

  const Strings log = launchMaintenance();

  EXPECT_TRUE(linesContaining(log, "no changes detected").empty());
  EXPECT_EQ(linesContaining(log, "ChromeHostInstaller: Existing manifest matches for Chromium at " +
                                     manifestOf("chromium").string())
                .size(),
            1u);
  // The pass compares the bytes before it writes, so the manifest already there counts as matched
  // and wroteAnyManifest stays false. The version is stored all the same, so the bypass does not
  // repeat at each launch.
  EXPECT_EQ(report, (InstallReport{1, false, true, false, {}, {served("Chromium", "chromium")}}));
  EXPECT_EQ(defaults.optionalInteger("ChromeHostInstaller.InstallMigrationVersion"), 1);
}

TEST_F(ChromeHostInstallerTest, MissingManifestIsReinstalledAloneAndForceKeepsIdenticalBytes) {
  installBrowsers({"google-chrome", "chromium"});
  launchMaintenance();
  fs::remove(manifestOf("chromium"));
  // Taken before the second launch, so that an equal time afterwards proves the file was left
  // alone and not rewritten with the same bytes.
  const std::int64_t chromeWritten = modifiedNanoseconds(manifestOf("google-chrome"));

  const Strings log = launchMaintenance();

  EXPECT_EQ(
      linesContaining(log,
                      "ChromeHostInstaller: Cache match but manifest missing/stale for Chromium; reinstall "
                      "required")
          .size(),
      1u);
  EXPECT_EQ(linesContaining(log, "Existing manifest matches for Google Chrome").size(), 1u);
  EXPECT_EQ(linesContaining(log, "Installed native messaging manifest for Chromium").size(), 1u);
  // Both flags are true at once: Google Chrome's manifest matched and Chromium's was written. They
  // describe the run as a whole, not a single browser.
  EXPECT_EQ(report, (InstallReport{2, true, true, false, {}, chromeAndChromium()}));
  EXPECT_EQ(readTextFile(manifestOf("chromium")), expectedManifest());
  EXPECT_EQ(modifiedNanoseconds(manifestOf("google-chrome")), chromeWritten);

  // A stale manifest counts as missing too.
  writeTextFile(manifestOf("google-chrome"), "{}");
  EXPECT_EQ(
      linesContaining(launchMaintenance(), "manifest missing/stale for Google Chrome; reinstall required")
          .size(),
      1u);
  EXPECT_EQ(readTextFile(manifestOf("google-chrome")), expectedManifest());

  const std::int64_t chromiumWritten = modifiedNanoseconds(manifestOf("chromium"));
  // Force passes over the cache check but not over the comparison of bytes. With both manifests up
  // to date, the forced run goes through the browsers and writes nothing.
  const Strings forced = run(false, /*force=*/true, InstallScope::allInstalled());
  EXPECT_TRUE(linesContaining(forced, "Installed native messaging manifest").empty());
  EXPECT_EQ(report, (InstallReport{2, false, true, false, {}, chromeAndChromium()}));
  EXPECT_EQ(modifiedNanoseconds(manifestOf("chromium")), chromiumWritten);
}

TEST_F(ChromeHostInstallerTest, UnwritableFolderFailsThatBrowserOnlyAndTheCacheIsStillRecorded) {
  installBrowsers({"google-chrome", "chromium"});
  // A plain file where the manifest folder belongs stops even root, who ignores file modes.
  writeTextFile(config / "chromium" / "NativeMessagingHosts", "in the way");

  const Strings log = launchMaintenance();

  EXPECT_EQ(linesContaining(log, "ChromeHostInstaller: Direct-write attempt failed for Chromium: ").size(),
            1u);
  EXPECT_EQ(
      linesContaining(log,
                      "ChromeHostInstaller: Install summary installedTargets=2 wroteAnyManifest=true "
                      "matchedExistingManifest=false fallbackSuccess=false failedTargets=[\"Chromium\"]")
          .size(),
      1u);
  // The installed count includes the browser that failed, so it is 2 while only one browser is
  // served. The failed one appears by name alone.
  EXPECT_EQ(report,
            (InstallReport{2, true, false, false, {"Chromium"}, {served("Google Chrome", "google-chrome")}}));
  EXPECT_TRUE(report.needsPermissionPrompt());
  EXPECT_EQ(readTextFile(manifestOf("google-chrome")), expectedManifest());
  // One written manifest is enough for the cache to be recorded.
  // RefusedGrantLeavesTheBrowserFailed shows the other side: there nothing is written or matched,
  // and no path is stored.
  EXPECT_EQ(defaults.string("ChromeHostInstaller.LastInstalledHostPath"), host.string());
  // Without the fallback nobody is asked.
  EXPECT_TRUE(prompt.requests.empty());
}

TEST_F(ChromeHostInstallerTest, GrantedFolderServesTheBrowserWhoseDirectWriteFailed) {
  installBrowsers({"google-chrome", "chromium"});
  const fs::path browser = config / "chromium";
  const fs::path manifests = browser / "NativeMessagingHosts";
  writeTextFile(manifests, "in the way");
  // The user clears the obstacle in the dialog and picks the browser's own folder.
  prompt.steps.push_back([&](const FolderPromptRequest&) -> std::optional<fs::path> {
    // The plain file has to go first, since no folder can be made under a name that a file holds.
    // This runs inside the installer's call, after the direct write has failed and before the
    // second attempt.
    fs::remove(manifests);
    fs::create_directories(manifests);
    return browser;
  });

  // The scope names Chromium alone, so Google Chrome is left out of the counts although its folder
  // exists.
  const Strings log =
      run(/*allowFallbackPrompt=*/true, /*force=*/true, InstallScope::browserNames({"Chromium"}));

  // A browser served through the dialog is taken off the failed list. The run reports
  // fallbackSuccess, and wroteAnyManifest is true although the direct write failed.
  EXPECT_EQ(report, (InstallReport{1, true, false, true, {}, {served("Chromium", "chromium")}}));
  EXPECT_EQ(linesContaining(log, "failedTargets=[]").size(), 1u);
  EXPECT_EQ(readTextFile(manifestOf("chromium")), expectedManifest());
  // An assertion that stops the test, because front() on an empty vector is undefined.
  ASSERT_EQ(prompt.requests.size(), 1u);
  EXPECT_EQ(prompt.requests.front().title, "Allow Access to Chromium");
  const std::string path = manifests.string();
  // A grant is stored under a fixed prefix plus the Base64 form of the manifest folder's path. The
  // key names NativeMessagingHosts even though the user picked the browser's folder above it.
  const std::string key = "ChromeHostInstaller.ManifestBookmark." +
                          platform::base64Encode(std::vector<std::uint8_t>(path.begin(), path.end()));
  EXPECT_TRUE(defaults.data(key));
  // The access was ended after the write.
  EXPECT_EQ(platform::Bookmark::accessCount(manifests), 0);
  EXPECT_TRUE(installer->hasStoredPermissions());
}

// No step is scripted for the dialog, so the fallback ends without a folder and the failure of the
// direct write stands.
TEST_F(ChromeHostInstallerTest, RefusedGrantLeavesTheBrowserFailed) {
  installBrowsers({"chromium"});
  writeTextFile(config / "chromium" / "NativeMessagingHosts", "in the way");

  const Strings log = run(/*allowFallbackPrompt=*/true, /*force=*/true, InstallScope::allInstalled());

  EXPECT_EQ(linesContaining(log, "ChromeHostInstaller: Manifest access not granted for Chromium").size(), 1u);
  EXPECT_EQ(
      linesContaining(log, "⚠️ ChromeHostInstaller: Prompt/bookmark fallback failed for Chromium").size(),
      1u);
  EXPECT_EQ(report, (InstallReport{1, false, false, false, {"Chromium"}, {}}));
  // A stored path here would let later launches take the failed install for a finished one.
  EXPECT_FALSE(defaults.contains("ChromeHostInstaller.LastInstalledHostPath"));
}

TEST_F(ChromeHostInstallerTest, RunWithoutExtensionIdHostOrManifestTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Strings logged;
  };
  // The cases build on each other, so their order counts: the third removes the receiver, and the
  // fourth works only because it moves the program folder and writes a receiver there. The loop
  // puts back the identifier and nothing else.
  const std::vector<Case> cases = {
      {"placeholder identifier without override",
       [&] { defaults.remove("chromeExtensionIdOverride"); },
       {"ChromeExtensionConfig: ChromeExtensionID is missing or placeholder. Set it in Info.plist or "
        "override via "
        "UserDefaults before enabling the browser source.",
        "ChromeHostInstaller: Skipping manifest install because extension ID is unavailable"}},
      {"blank override",
       [&] { defaults.setString("chromeExtensionIdOverride", "  \n"); },
       {"ChromeHostInstaller: Skipping manifest install because extension ID is unavailable"}},
      {"no host executable",
       [&] { fs::remove(host); },
       {"ChromeHostInstaller: Unable to resolve host executable path"}},
      {"host path that is not UTF-8",
       [&] {
         // The byte 0xff occurs in no UTF-8 text, while a Linux file name may hold it. The
         // receiver is thus found on disk, but its path cannot be put into JSON, and the run stops
         // at that later step.
         programFolder = root.path() / "bad\xff" / "bin";
         host = root.path() / "bad\xff" / "libexec/quorvel/QuorvelClipperHost";
         writeTextFile(host, "#!/bin/sh\n");
       },
       {"ChromeHostInstaller: Failed to serialize manifest"}},
  };
  installBrowsers({"chromium"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults.setString("chromeExtensionIdOverride", kExtensionId);
    c.arrange();

    const Strings log = run(false, true, InstallScope::allInstalled());

    for (const std::string& line : c.logged) EXPECT_EQ(linesContaining(log, line).size(), 1u) << line;
    // An empty report also says that no browser was looked at: Chromium's folder exists, yet the
    // installed count is 0.
    EXPECT_EQ(report, InstallReport{});
    EXPECT_FALSE(fs::exists(config / "chromium" / "NativeMessagingHosts"));
    // With the version still unset, the next run that gets past these checks is treated as a first
    // run and makes its full pass.
    EXPECT_FALSE(defaults.contains("ChromeHostInstaller.InstallMigrationVersion"));
    EXPECT_FALSE(defaults.contains("ChromeHostInstaller.LastInstalledHostPath"));
  }
}

TEST_F(ChromeHostInstallerTest, WithoutBrowsersAForcedRunSkipsEveryRowAndLeavesTheCache) {
  EXPECT_TRUE(installer->installedBrowserTargetsForUI().empty());

  const Strings log = run(false, /*force=*/true, InstallScope::allInstalled());

  const Strings skipped = linesContaining(log, " because browser is not installed");
  // Stops the test if the count is wrong, as front() and back() below need a line to look at. The
  // two checks pin the ends of the table: Google Chrome first, Thorium last.
  ASSERT_EQ(skipped.size(), 31u);
  EXPECT_NE(
      skipped.front().find("ChromeHostInstaller: Skipping Google Chrome because browser is not installed"),
      std::string::npos);
  EXPECT_NE(skipped.back().find("ChromeHostInstaller: Skipping Thorium because browser is not installed"),
            std::string::npos);
  EXPECT_EQ(report, InstallReport{});
  EXPECT_FALSE(defaults.contains("ChromeHostInstaller.LastInstalledHostPath"));
  EXPECT_FALSE(defaults.contains("ChromeHostInstaller.LastInstalledExtensionId"));
  // Walks the whole configuration folder, so a manifest folder made for any skipped browser would
  // be caught, whatever its row.
  for (const auto& entry : fs::recursive_directory_iterator(config)) {
    EXPECT_NE(entry.path().filename(), "NativeMessagingHosts") << entry.path();
  }
}

// Debian's chromium package puts its program on PATH and its desktop entry in /usr/share; its
// folder comes only with its first start, from which on it looks for the manifest there.
TEST_F(ChromeHostInstallerTest, ABrowserTheSystemHasButThatNeverRanIsServedInTheFolderItWillMake) {
  const fs::path other = root.path() / "other";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> path;
    std::optional<std::string> dataDirectories;
  };
  // An empty path or dataDirectories keeps the fixture's value. The second case puts an empty
  // entry and a relative one between two real folders, as "bin::relative:other/bin", so the search
  // has to pass over both and still reach the last.
  const std::vector<Case> cases = {
      {"its program on PATH", [&] { writeProgram(root.path() / "bin/chromium"); }, {}, {}},
      {"its other program name, in a later folder of PATH",
       [&] { writeProgram(other / "bin/chromium-browser"); },
       (root.path() / "bin").string() + "::relative:" + (other / "bin").string(),
       {}},
      {"its desktop entry in the data home",
       [&] { writeTextFile(root.path() / "data/applications/chromium.desktop", "[Desktop Entry]\n"); },
       {},
       {}},
      {"its desktop entry in a later system data folder",
       [&] { writeTextFile(other / "share/applications/chromium.desktop", "[Desktop Entry]\n"); },
       {},
       (root.path() / "share").string() + ":" + (other / "share").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must find the browser by its own trace alone. Chromium's folder is removed as
    // well, because the run of the previous case made it and the folder by itself would count as
    // an installed browser.
    fs::remove_all(root.path() / "bin");
    fs::remove_all(root.path() / "data");
    fs::remove_all(other);
    fs::remove_all(config / "chromium");
    c.arrange();
    // These hide the fixture's variables for one round and put them back at the end of the loop
    // body, so no case sees the search path of another.
    ScopedEnvironmentVariable path("PATH", c.path.value_or((root.path() / "bin").string()));
    ScopedEnvironmentVariable dataDirectories("XDG_DATA_DIRS",
                                              c.dataDirectories.value_or((root.path() / "share").string()));

    EXPECT_EQ(installer->installedBrowserTargetsForUI(),
              (std::vector<InstalledBrowserTarget>{{"Chromium", false}}));
    // The folder is missing at this point; the run makes it and then the manifest folder inside
    // it.
    run(false, /*force=*/true, InstallScope::allInstalled());

    EXPECT_EQ(report, (InstallReport{1, true, false, false, {}, {served("Chromium", "chromium")}}));
    EXPECT_EQ(readTextFile(manifestOf("chromium")), expectedManifest());
    // Closed to others, as the browser makes its folder: its profiles will live there.
    EXPECT_EQ(modeOf(config / "chromium"), 0700u);
    EXPECT_EQ(modeOf(config / "chromium/NativeMessagingHosts"), 0700u);
    // The manifest itself is readable to all, unlike the folders around it, so its mode is checked
    // apart from theirs.
    EXPECT_EQ(modeOf(manifestOf("chromium")), 0644u);
  }
}

TEST_F(ChromeHostInstallerTest, NothingElseOfTheBrowsersNameCountsAsTheBrowser) {
  const fs::path other = root.path() / "other";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> path;
  };
  // Each case leaves something that only resembles an installed Chromium, or a folder of a browser
  // that is not served on Linux. The loop clears bin, data and other but not the configuration
  // folder, so the folder of the last case stays there.
  const std::vector<Case> cases = {
      {"a file on PATH the user may not run",
       [&] { writeTextFile(root.path() / "bin/chromium", "#!/bin/sh\n"); },
       {}},
      {"a folder on PATH", [&] { fs::create_directories(root.path() / "bin/chromium"); }, {}},
      {"a program in a relative folder of PATH", [&] { writeProgram(root.path() / "bin/chromium"); },
       std::string("bin")},
      {"a desktop entry outside the data folders",
       [&] { writeTextFile(other / "applications/chromium.desktop", "[Desktop Entry]\n"); },
       {}},
      {"a folder named as the desktop entry",
       [&] { fs::create_directories(root.path() / "data/applications/chromium.desktop"); },
       {}},
      {"the folder of a browser without a Linux build", [&] { fs::create_directories(config / "Arc"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / "bin");
    fs::remove_all(root.path() / "data");
    fs::remove_all(other);
    c.arrange();
    ScopedEnvironmentVariable path("PATH", c.path.value_or((root.path() / "bin").string()));

    EXPECT_TRUE(installer->installedBrowserTargetsForUI().empty());
    run(false, /*force=*/true, InstallScope::allInstalled());
    EXPECT_EQ(report, InstallReport{});
    // A forced run would create the folder of any browser it took for installed, so its absence
    // confirms what the list says.
    EXPECT_FALSE(fs::exists(config / "chromium"));
  }
}

TEST_F(ChromeHostInstallerTest, BrowserNamesScopeServesOnlyTableRowsNamed) {
  installBrowsers({"google-chrome", "chromium"});

  // "Netscape" is in no table row: it drops out without being reported as failed, and the loop
  // starts with one target. The log still shows both names, sorted and not in the order given.
  const Strings log = run(false, false, InstallScope::browserNames({"Netscape", "Chromium"}));

  EXPECT_EQ(linesContaining(log, "scope: browserNames(Chromium,Netscape))").size(), 1u);
  EXPECT_EQ(linesContaining(log, "Starting install loop (targets=1, allowFallbackPrompt=false)").size(), 1u);
  EXPECT_EQ(report, (InstallReport{1, true, false, false, {}, {served("Chromium", "chromium")}}));
  EXPECT_TRUE(fs::exists(manifestOf("chromium")));
  EXPECT_FALSE(fs::exists(config / "google-chrome" / "NativeMessagingHosts"));
}

TEST_F(ChromeHostInstallerTest, DefaultBrowserMarksTheListAndNarrowsItsScope) {
  installBrowsers({"google-chrome", "chromium", "BraveSoftware/Brave-Browser"});
  defaultBrowser.desktopId = "chromium.desktop";

  // The list follows the table, not the order in which the folders were made: Brave was created
  // last and stands second.
  EXPECT_EQ(
      installer->installedBrowserTargetsForUI(),
      (std::vector<InstalledBrowserTarget>{{"Google Chrome", false}, {"Brave", false}, {"Chromium", true}}));
  // One question answers for all three browsers. The lookup may start a process, so asking once
  // per row would cost one process each.
  EXPECT_EQ(defaultBrowser.asked, 1);

  const Strings log = run(false, true, InstallScope::defaultBrowserOnly());
  EXPECT_EQ(linesContaining(log, "scope: defaultBrowserOnly)").size(), 1u);
  EXPECT_EQ(report, (InstallReport{1, true, false, false, {}, {served("Chromium", "chromium")}}));
  EXPECT_TRUE(fs::exists(manifestOf("chromium")));
  EXPECT_FALSE(fs::exists(config / "google-chrome" / "NativeMessagingHosts"));

  // No default browser (or one the table does not know) covers nothing and records nothing new.
  defaults.remove("ChromeHostInstaller.LastInstalledHostPath");
  // The first value stands for a session without a default, the second for a browser the table
  // lacks. Both leave the scope empty rather than widening it to all browsers.
  for (const std::optional<std::string>& desktopId :
       {std::optional<std::string>(), std::optional<std::string>("firefox.desktop")}) {
    defaultBrowser.desktopId = desktopId;
    run(false, true, InstallScope::defaultBrowserOnly());
    EXPECT_EQ(report, InstallReport{});
    EXPECT_FALSE(defaults.contains("ChromeHostInstaller.LastInstalledHostPath"));
  }
  EXPECT_EQ(
      installer->installedBrowserTargetsForUI(),
      (std::vector<InstalledBrowserTarget>{{"Google Chrome", false}, {"Brave", false}, {"Chromium", false}}));
}

TEST_F(ChromeHostInstallerTest, StoredPermissionsFollowTheCacheAndTheGrants) {
  installBrowsers({"chromium"});
  EXPECT_FALSE(installer->hasStoredPermissions());

  launchMaintenance();
  EXPECT_TRUE(installer->hasStoredPermissions());

  // A moved program no longer matches the cache.
  const fs::path installedFolder = programFolder;
  const fs::path movedFolder = root.path() / "moved" / "bin";
  // The receiver exists at the new place too, so the "no" that follows comes from the path
  // differing from the cache and not from a receiver that cannot be found.
  writeTextFile(root.path() / "moved" / "libexec/quorvel/QuorvelClipperHost", "#!/bin/sh\n");
  programFolder = movedFolder;
  EXPECT_FALSE(installer->hasStoredPermissions());
  programFolder = installedFolder;
  EXPECT_TRUE(installer->hasStoredPermissions());
  // So does another extension identifier.
  defaults.setString("chromeExtensionIdOverride", "ponmlkjihgfedcbaponmlkjihgfedcba");
  EXPECT_FALSE(installer->hasStoredPermissions());

  // A grant of any browser's folder, installed or not, answers yes.
  const fs::path brave = config / "BraveSoftware/Brave-Browser/NativeMessagingHosts";
  fs::create_directories(brave);
  const std::string path = brave.string();
  // The other identifier is still set here, so the cache does not match and the answer can come
  // only from this grant. The key is built as the installer builds it: prefix, then the Base64
  // form of the manifest folder's path.
  defaults.setData("ChromeHostInstaller.ManifestBookmark." +
                       platform::base64Encode(std::vector<std::uint8_t>(path.begin(), path.end())),
                   platform::Bookmark::create(brave));
  EXPECT_TRUE(installer->hasStoredPermissions());
}

// Earlier builds shipped the receiver below the program's own folder, and their manifests name it
// there. Such an install is this program's: the launch runs its maintenance, which writes every
// manifest anew with the receiver's place. The earlier place below another program's folder is not.
TEST_F(ChromeHostInstallerTest, AnInstallOfTheReceiversEarlierPlaceIsWrittenAnewAtTheLaunch) {
  installBrowsers({"google-chrome", "chromium"});
  // Below the program folder itself, whereas the present place is in libexec beside it.
  const fs::path earlier =
      programFolder / "HelperApps/QuorvelClipperHost.app/Contents/MacOS/QuorvelClipperHost";
  writeTextFile(manifestOf("google-chrome"), manifestNaming(earlier));
  writeTextFile(manifestOf("chromium"), manifestNaming(earlier));
  defaults.setString("ChromeHostInstaller.LastInstalledExtensionId", kExtensionId);
  // With the version stored, the migration bypass is out of play, and the rewrite must come from
  // the path in the cache differing from the receiver's present one.
  defaults.setInteger("ChromeHostInstaller.InstallMigrationVersion", 1);
  // The same tail below another folder is tried first and must answer no, so it is the program
  // folder in front that decides, not the file name at the end.
  defaults.setString(
      "ChromeHostInstaller.LastInstalledHostPath",
      (root.path() / "elsewhere/bin/HelperApps/QuorvelClipperHost.app/Contents/MacOS/QuorvelClipperHost")
          .string());
  EXPECT_FALSE(installer->hasStoredPermissions());
  defaults.setString("ChromeHostInstaller.LastInstalledHostPath", earlier.string());
  ASSERT_TRUE(installer->hasStoredPermissions());

  launchMaintenance();

  // Neither manifest counts as matched: both name the earlier place, so their bytes differ from
  // the expected ones and both are written.
  EXPECT_EQ(report, (InstallReport{2, true, false, false, {}, chromeAndChromium()}));
  EXPECT_EQ(readTextFile(manifestOf("google-chrome")), expectedManifest());
  EXPECT_EQ(readTextFile(manifestOf("chromium")), expectedManifest());
  EXPECT_EQ(defaults.string("ChromeHostInstaller.LastInstalledHostPath"), host.string());
  EXPECT_TRUE(installer->hasStoredPermissions());
}

TEST(ChromeHostInstallerMaintenanceTest, RunsOnlyWithBrowserSourceAndStoredPermissions) {
  // Both conditions must hold, and the other three combinations answer no.
  EXPECT_TRUE(ChromeHostInstaller::shouldRunAutomaticMaintenance(true, true));
  EXPECT_FALSE(ChromeHostInstaller::shouldRunAutomaticMaintenance(true, false));
  EXPECT_FALSE(ChromeHostInstaller::shouldRunAutomaticMaintenance(false, true));
  EXPECT_FALSE(ChromeHostInstaller::shouldRunAutomaticMaintenance(false, false));
}

// The browsers find their folders as the rest of the session does: below $XDG_CONFIG_HOME, else
// below the home $HOME names, whatever the user database says.
TEST(ChromeHostInstallerBaseTest, BrowsersLiveBelowTheAbsoluteConfigHomeElseBelowHome) {
  // HOME is set to a folder that cannot be mistaken for the real one, so an answer taken from the
  // user database would fail the comparison.
  ScopedEnvironmentVariable home("HOME", "/somewhere/else");
  {
    ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", "/tmp/config-home");
    EXPECT_EQ(ChromeHostInstaller::browserConfigurationBaseDirectory(), fs::path("/tmp/config-home"));
  }
  // Unset, empty and relative are treated alike: each falls back to .config below HOME. A relative
  // value must not be used, as it would depend on the folder the program was started in.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/config")}) {
    ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", value);
    EXPECT_EQ(ChromeHostInstaller::browserConfigurationBaseDirectory(), fs::path("/somewhere/else/.config"));
  }
}

// A new user's first start: no configuration folder at all yet, chromium installed. The manifest
// goes below $HOME, where chromium will look, with every folder made closed to others.
TEST_F(ChromeHostInstallerTest, AFreshHomeGetsTheManifestBelowItsOwnConfigurationFolder) {
  const fs::path home = root.path() / "fresh-home";
  fs::create_directories(home);
  // The fixture made its installer before these variables changed, yet the manifest is expected
  // below the new HOME. The base folder must therefore be looked up at each run and not kept from
  // construction.
  ScopedEnvironmentVariable homeVariable("HOME", home.string());
  ScopedEnvironmentVariable noConfigHome("XDG_CONFIG_HOME", std::nullopt);
  // The fresh home has no browser folder, so this program, in the folder the fixture's PATH names,
  // is the only sign that Chromium is installed.
  writeProgram(root.path() / "bin/chromium");

  run(false, /*force=*/true, InstallScope::allInstalled());

  EXPECT_EQ(report, (InstallReport{1, true, false, false, {}, {{"Chromium", home / ".config/chromium"}}}));
  EXPECT_EQ(readTextFile(home / ".config/chromium/NativeMessagingHosts" / kManifestFile), expectedManifest());
  // All three levels are missing beforehand, so each is made by the run and each must be closed,
  // not just the innermost.
  for (const char* folder : {".config", ".config/chromium", ".config/chromium/NativeMessagingHosts"})
    EXPECT_EQ(modeOf(home / folder), 0700u) << folder;
}

TEST(InstallScopeTest, LogDescriptions) {
  EXPECT_EQ(InstallScope::allInstalled().logDescription(), "allInstalled");
  EXPECT_EQ(InstallScope::defaultBrowserOnly().logDescription(), "defaultBrowserOnly");
  // The names come out sorted, so the same set gives the same log line in whatever order a caller
  // lists it.
  EXPECT_EQ(InstallScope::browserNames({"Vivaldi", "Brave Beta", "Arc"}).logDescription(),
            "browserNames(Arc,Brave Beta,Vivaldi)");
  EXPECT_EQ(InstallScope::browserNames({}).logDescription(), "browserNames()");
}

// Runs nothing: it records the arguments and hands back the scripted output. An empty output
// stands for a tool that failed, as opposed to one that printed an empty line.
struct ScriptedLauncher : platform::ProcessLauncher {
  platform::LaunchOutcome launch(const std::vector<std::string>&, std::chrono::milliseconds) override {
    return {};
  }
  std::optional<std::string> runCapturingOutput(const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds) override {
    runs.push_back(arguments);
    return output;
  }
  std::optional<std::string> output;
  std::vector<Strings> runs;
};

TEST(XdgDefaultBrowserLookupTest, AnswersTheOneDesktopIdTheToolPrints) {
  struct Case {
    std::optional<std::string> output;
    std::optional<std::string> expected;
  };
  // White space around the identifier is trimmed, so "  google-chrome.desktop \n" gives
  // "google-chrome.desktop". What remains must be exactly one line: a blank answer and two
  // identifiers both give none, rather than a guess at the first.
  const std::vector<Case> cases = {
      {"chromium.desktop\n", "chromium.desktop"},
      {"  google-chrome.desktop \n", "google-chrome.desktop"},
      {std::nullopt, std::nullopt},
      {"\n", std::nullopt},
      {"one.desktop\ntwo.desktop\n", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedLauncher launcher;
    launcher.output = c.output;
    XdgDefaultBrowserLookup lookup(launcher);
    EXPECT_EQ(lookup.defaultBrowserDesktopId(), c.expected) << c.output.value_or("(failed)");
    // Compares the whole list of runs, so a second call to the tool or a changed argument fails
    // here too.
    EXPECT_EQ(launcher.runs, (std::vector<Strings>{{"xdg-settings", "get", "default-web-browser"}}));
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
