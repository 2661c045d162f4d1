/*
 * Checks where the database file, the backups folder and the marker files are placed for a given
 * set of folders and environment variables. Each test first arranges the sandbox (root_, home_,
 * data_) or the variables in env_, then resolves and compares paths. Together the cases fix an
 * order: the override wins, then the per-run file of a test host, then the container database, the
 * legacy folder and last the new folder. Backups and markers follow whichever database location
 * was chosen.
 */
#include "core/files/QuorvelPaths.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorvelPathsTestSupport.h"
#include "platform/SystemPaths.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using testing_support::StorageSandboxTest;

class QuorvelPathsTest : public StorageSandboxTest {};

constexpr const char* kBundle = "ch.halvenor.Quorvel";

// The per-run file names carry the process id, and the code under test runs in this same process,
// so both sides get the same number.
std::string pidText() { return std::to_string(::getpid()); }

// ---- Normal run ----

struct NormalRunCase {
  const char* name;
  bool containerDatabaseExists;
  bool legacyFolderExists;
  // When false, the resolver gets nullopt instead of kBundle.
  bool bundleKnown;
  // Joined to root_, so it starts with "home/" or "data/", the sandbox's two folders.
  const char* expectedBelowRoot;
};

// The fixture already derives from the test base, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class QuorvelPathsNormalRunTest : public StorageSandboxTest,
                                  public ::testing::WithParamInterface<NormalRunCase> {};

TEST_P(QuorvelPathsNormalRunTest, PicksTheFirstLocationThatExists) {
  const auto& c = GetParam();
  if (c.containerDatabaseExists) {
    // The path spells out the value of kBundle; changing one without the other breaks the case in
    // which the container wins.
    touch(home_ /
          "Library/Containers/ch.halvenor.Quorvel/Data/Library/Application Support/Quorvel/sources.db");
  }
  // Only the folder is made, with no sources.db inside: the legacy location counts as present by
  // its folder, the container by its database file.
  if (c.legacyFolderExists) fs::create_directories(data_ / "Quorvel");

  const fs::path result = QuorvelPaths::resolveDatabaseFileURL(
      data_, home_, c.bundleKnown ? std::optional<std::string>(kBundle) : std::nullopt);

  EXPECT_EQ(result, root_ / c.expectedBelowRoot);
  // Deciding never creates anything.
  EXPECT_FALSE(fs::exists(data_ / "tessaro"));
}

// In the last row the container file exists, but without a bundle id it is not considered; there
// is no legacy folder either, so the answer falls through to data/tessaro/sources.db.
INSTANTIATE_TEST_SUITE_P(
    QuorvelPaths, QuorvelPathsNormalRunTest,
    ::testing::Values(
        NormalRunCase{"ContainerWinsOverLegacyFolder", true, true, true,
                      "home/Library/Containers/ch.halvenor.Quorvel/Data/Library/Application "
                      "Support/Quorvel/sources.db"},
        NormalRunCase{"LegacyFolderWhenNoContainer", false, true, true, "data/Quorvel/sources.db"},
        NormalRunCase{"NewFolderWhenNothingExists", false, false, true, "data/tessaro/sources.db"},
        NormalRunCase{"ContainerIgnoredWithoutBundleId", true, false, false, "data/tessaro/sources.db"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuorvelPathsTest, DecisionAsksTheGivenExistenceTest) {
  const fs::path support("/nowhere/support");
  const fs::path home("/nowhere/home");
  const auto onlyContainer = [&](const fs::path& path) {
    // True for exactly one path, so the test also fixes what is asked about: the database file for
    // the container, and the folder itself for the legacy location below. Nothing under /nowhere
    // has to exist.
    return path == QuorvelPaths::legacyContainerDatabaseFileURL(home, kBundle);
  };
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(support, home, kBundle, onlyContainer),
            fs::path("/nowhere/home/Library/Containers/ch.halvenor.Quorvel/Data/Library/Application "
                     "Support/Quorvel/sources.db"));

  const auto onlyLegacyFolder = [](const fs::path& path) { return path == "/nowhere/support/Quorvel"; };
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(support, home, kBundle, onlyLegacyFolder),
            fs::path("/nowhere/support/Quorvel/sources.db"));
}

TEST_F(QuorvelPathsTest, RuntimeFileLiesInTheDataHome) {
  EXPECT_EQ(QuorvelPaths::resolveRuntimeDatabaseFileURL(), data_ / "tessaro/sources.db");
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), data_ / "tessaro/sources.db");

  // Made between two calls in one process: the second answer must change, so the decision may not
  // be remembered from the first.
  fs::create_directories(data_ / "Quorvel");
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), data_ / "Quorvel/sources.db");
}

// ---- Override ----

struct OverrideCase {
  const char* name;
  const char* valueBelowRoot;  // "{root}" is replaced by the sandbox root
  bool makeFolder;             // creates root/existing before resolving
  const char* expectedBelowRoot;
};

class QuorvelPathsOverrideTest : public StorageSandboxTest,
                                 public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(QuorvelPathsOverrideTest, NamesTheFileOrTheFolderHoldingIt) {
  const auto& c = GetParam();
  if (c.makeFolder) fs::create_directories(root_ / "existing");
  std::string value = c.valueBelowRoot;
  // The placeholder is searched for because blanks may precede it, as in " \t{root}/q/ \n", where
  // it starts at index 2. Each row must contain it, or replace throws on the npos position.
  value.replace(value.find("{root}"), 6, root_.string());
  env_.set("QUORVEL_DB_PATH", value);

  const auto expected = root_ / c.expectedBelowRoot;
  EXPECT_EQ(QuorvelPaths::databaseOverrideFileURL(), expected);
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), expected);
  EXPECT_EQ(QuorvelPaths::resolveQuorvelSupportDirectoryURL(), expected.parent_path());
}

// A value names a folder if that folder exists or the value ends in a slash, and sources.db is
// then appended. "{root}/missing/my.db" meets neither condition and is taken as the file itself.
// Surrounding blanks are dropped before the slash is looked for, so "{root}/q/ \n" still counts as
// a folder.
INSTANTIATE_TEST_SUITE_P(
    QuorvelPaths, QuorvelPathsOverrideTest,
    ::testing::Values(OverrideCase{"ExistingFolder", "{root}/existing", true, "existing/sources.db"},
                      OverrideCase{"MissingFileIsTheFile", "{root}/missing/my.db", false, "missing/my.db"},
                      OverrideCase{"MissingFolderWithSlash", "{root}/q/", false, "q/sources.db"},
                      OverrideCase{"BlanksAroundFolder", " \t{root}/q/ \n", false, "q/sources.db"},
                      OverrideCase{"BlanksAroundFile", "\n {root}/file.db\r\n", false, "file.db"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuorvelPathsTest, BlankOverrideIsIgnored) {
  for (const char* blank : {"", "   ", " \n\t\r\n "}) {
    env_.set("QUORVEL_DB_PATH", blank);
    // A blank value must give nullopt rather than an empty path, so that resolving goes on as if
    // no override were set.
    EXPECT_EQ(QuorvelPaths::databaseOverrideFileURL(), std::nullopt) << '"' << blank << '"';
    EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), data_ / "tessaro/sources.db");
  }
}

TEST_F(QuorvelPathsTest, RelativeOverrideCountsFromTheWorkingFolder) {
  const fs::path previous = fs::current_path();
  fs::create_directories(root_ / "work/db");
  // The working folder belongs to the whole process, so it is saved before and put back before the
  // comparisons; a change left behind would reach later tests.
  fs::current_path(root_ / "work");
  env_.set("QUORVEL_DB_PATH", "db");
  const auto folder = QuorvelPaths::databaseOverrideFileURL();
  env_.set("QUORVEL_DB_PATH", "other.db");
  // "db" was created above and so resolves as a folder, while "other.db" does not exist and
  // resolves as the file.
  const auto file = QuorvelPaths::databaseOverrideFileURL();
  fs::current_path(previous);

  EXPECT_EQ(folder, root_ / "work/db/sources.db");
  EXPECT_EQ(file, root_ / "work/other.db");
}

// ---- Test host ----

TEST_F(QuorvelPathsTest, TestHostUsesAPerRunFileInThePrivateTemporaryFolder) {
  env_.set("XCTestConfigurationFilePath", "/var/run/Quorvel Tests.xctestconfiguration");
  // The last path component supplies the token, with the space and the dot each turned into a
  // dash.
  const std::string fileName = "sources-Quorvel-Tests-xctestconfiguration-" + pidText() + ".db";

  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(),
            platform::privateTemporaryDirectory() / "QuorvelTestsDB" / fileName);
  // The user's data home is never the answer under a test host.
  fs::create_directories(data_ / "Quorvel");
  // In a normal run the legacy folder just created would be chosen.
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL()->parent_path().filename(), "QuorvelTestsDB");

  // An override still wins; a folder then holds the per-run file rather than "sources.db".
  env_.set("QUORVEL_DB_PATH", (root_ / "chosen").string() + "/");
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), root_ / "chosen" / fileName);
  env_.set("QUORVEL_DB_PATH", (root_ / "chosen.db").string());
  // An override that names a file is used as it stands, with no process id added.
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), root_ / "chosen.db");
}

TEST_F(QuorvelPathsTest, TestRunFileNameTakesItsTokenFromTheLastComponent) {
  const std::string suffix = "-" + pidText() + ".db";
  // A trailing slash does not hide the last component: "/a/b/Run Set/" gives "Run Set" and then
  // "Run-Set". Values without a usable component fall back to "session".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/Run.xctestconfiguration", "sources-Run-xctestconfiguration" + suffix},
      {"/a/b/Run Set/", "sources-Run-Set" + suffix},
      {"plain", "sources-plain" + suffix},
      {"", "sources-session" + suffix},
      {"///", "sources-session" + suffix},
  };
  for (const auto& [value, expected] : cases) {
    env_.set("XCTestConfigurationFilePath", value);
    EXPECT_EQ(QuorvelPaths::testRunDatabaseFileName(), expected) << '"' << value << '"';
  }
}

TEST_F(QuorvelPathsTest, TestRunFileNameWithoutConfigurationUsesAFreshUuid) {
  // XCTestConfigurationFilePath must be unset here, since even an empty value gives "session"
  // instead of a UUID. Both names share the process id, so only the token can make them differ.
  const std::string first = QuorvelPaths::testRunDatabaseFileName();
  const std::string second = QuorvelPaths::testRunDatabaseFileName();
  EXPECT_NE(first, second);

  const std::string prefix = "sources-";
  const std::string suffix = "-" + pidText() + ".db";
  // Has to stop the test on failure: with a shorter name the unsigned length computed below would
  // wrap around.
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with(suffix)) << first;
  const std::string token = first.substr(prefix.size(), first.size() - prefix.size() - suffix.size());
  ASSERT_EQ(token.size(), 36u) << token;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // The text form of a UUID has groups of 8, 4, 4, 4 and 12 characters, which puts the dashes at
    // 8, 13, 18 and 23 and makes 36 in total.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(token[i] == '-', dash) << token;
  }
}

// ---- Sanitised tokens ----

class QuorvelPathsSanitizedTokenTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
};

TEST_P(QuorvelPathsSanitizedTokenTest, KeepsLettersMarksNumbersDashAndUnderscore) {
  EXPECT_EQ(QuorvelPaths::sanitizedPathToken(GetParam().first), GetParam().second);
}

// Each rejected character becomes one dash, runs are not merged, and dashes at the ends are
// trimmed: "/x//y/" turns into "-x--y-" and then "x--y". If nothing remains, the token is
// "session". Replacement goes by character, not by byte: the cup and the dot in "café☕.txt" give
// two dashes.
INSTANTIATE_TEST_SUITE_P(
    QuorvelPaths, QuorvelPathsSanitizedTokenTest,
    ::testing::Values(std::pair{"a b/c", "a-b-c"}, std::pair{"/x//y/", "x--y"}, std::pair{"///", "session"},
                      std::pair{"", "session"}, std::pair{"---", "session"}, std::pair{"-_a_-", "_a_"},
                      std::pair{"Zürich_名前-٣", "Zürich_名前-٣"},    // letters and numbers of any script
                      std::pair{"e\u0301t\u00e9", "e\u0301t\u00e9"},  // a combining mark is kept
                      std::pair{"café☕.txt", "café--txt"}, std::pair{"tab\tnew\nline", "tab-new-line"},
                      std::pair{"\xff"
                                "ok\xfe",
                                "ok"}));  // invalid bytes are not letters

// ---- Backups and markers ----

TEST_F(QuorvelPathsTest, BackupsAndMarkersLieBesideTheDatabase) {
  env_.set("QUORVEL_DB_PATH", (root_ / "lib/sources.db").string());
  const fs::path backups = root_ / "lib/Backups";

  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(false), backups);
  EXPECT_EQ(QuorvelPaths::resolvePendingResetURL(false), backups / "pending_reset.json");
  EXPECT_EQ(QuorvelPaths::resolvePendingRestoreURL(false), backups / "pending_restore.json");
  // Checks the parent, not just Backups: resolving with false may not create any part of the path.
  EXPECT_FALSE(fs::exists(root_ / "lib"));

  // The flag passes on to the folder (with its parents); the marker files themselves are not made.
  EXPECT_EQ(QuorvelPaths::resolvePendingRestoreURL(true), backups / "pending_restore.json");
  EXPECT_TRUE(fs::is_directory(backups));
  EXPECT_FALSE(fs::exists(backups / "pending_restore.json"));
  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(true), backups);
  // Only the owner may look into the copies of the library.
  EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(QuorvelPathsTest, AnExistingBackupsFolderOpenToOthersBecomesTheOwnersAlone) {
  env_.set("QUORVEL_DB_PATH", (root_ / "lib/sources.db").string());
  const fs::path backups = root_ / "lib/Backups";
  fs::create_directories(backups);
  fs::permissions(backups, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // Shows later that the folder was tightened in place and not replaced by a new one.
  touch(backups / "kept");

  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(false), backups);
  EXPECT_NE(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all)
      << "only a resolution that may create the folder changes it";
  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(true), backups);
  EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(backups / "kept"));

  // A link in the folder's place is left alone, and so is the folder it points at.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // These permissions differ from owner-only, so a change made through the link would show up in
  // the last check.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The link can only be created once nothing occupies its path.
  fs::remove_all(backups);
  fs::create_directory_symlink(elsewhere, backups);
  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(true), backups);
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(QuorvelPathsTest, FailureToCreateBackupsIsIgnored) {
  // An ordinary file stands where the parent folder should be, so Backups cannot be created below
  // it. The path is still returned, and callers cannot take a returned path as proof that the
  // folder exists.
  touch(root_ / "blocker");
  env_.set("QUORVEL_DB_PATH", (root_ / "blocker/sources.db").string());
  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(true), root_ / "blocker/Backups");
  EXPECT_EQ(QuorvelPaths::resolvePendingResetURL(true), root_ / "blocker/Backups/pending_reset.json");
}

TEST_F(QuorvelPathsTest, UnresolvableLocationGivesNothingEverywhere) {
  // With no database location there is nothing to derive from: each resolver passes nullopt on,
  // even when asked to create the folder.
  makeDatabaseLocationUnresolvable();
  EXPECT_EQ(QuorvelPaths::resolveDatabaseFileURL(), std::nullopt);
  EXPECT_EQ(QuorvelPaths::resolveQuorvelSupportDirectoryURL(), std::nullopt);
  EXPECT_EQ(QuorvelPaths::resolveBackupsDirectoryURL(true), std::nullopt);
  EXPECT_EQ(QuorvelPaths::resolvePendingResetURL(true), std::nullopt);
  EXPECT_EQ(QuorvelPaths::resolvePendingRestoreURL(true), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
