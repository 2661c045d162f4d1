/*
 * Checks how the platform code turns environment variables into folders and programs, and which
 * private folders it accepts. The fixture redirects the variables to a fresh root before each
 * test, so a test changes just the variables it is about and compares the result with a path below
 * that root. The fixture works out the private temporary folder's path on its own, which lets a
 * test plant a wrong folder, link or file there before the tested function looks. The environment
 * belongs to the whole process, so tests that read it must not run on other threads at the same
 * time.
 */
#include "platform/SystemPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;

// Points HOME, the XDG homes and TMPDIR at folders of a fresh temporary root for one test and puts
// the process's values back afterwards.
class SystemPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Values are saved before anything changes. An entry holding nullopt makes TearDown unset the
    // variable again. A test that changes a further variable must have its name added here, or the
    // change leaks into later tests.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "PATH", "TMPDIR"})
      saved_[name] = environmentValue(name);
    // The root goes below the process's own temporary folder, so this has to run before TMPDIR is
    // redirected. mkdtemp writes the chosen name over the six X's, hence the writable string that
    // becomes root_ only afterwards.
    std::string pattern = (fs::temp_directory_path() / "system-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    setVariable("HOME", (root_ / "home").string());
    setVariable("TMPDIR", (root_ / "tmp").string());
    // A value inherited from the session would hide the defaults below home that many cases
    // expect.
    setVariable("XDG_DATA_HOME", std::nullopt);
    setVariable("XDG_CONFIG_HOME", std::nullopt);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) setVariable(name.c_str(), value);
    std::error_code ignored;
    // Tests plant this folder with various modes; full owner rights let remove_all enter it. Where
    // a test made no such folder the call fails, and the error is dropped.
    fs::permissions(privateFolder(), fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  static void setVariable(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // For user id 1000 this is tmp/quorvel-1000 below the root. It is built from root_ and not from
  // TMPDIR, so it names the same place after TearDown has restored the environment.
  fs::path privateFolder() const { return root_ / "tmp" / ("quorvel-" + std::to_string(::getuid())); }

  // lstat describes a link itself instead of its target. The mask drops the file type and keeps
  // the permission and special bits: a folder's 040755 becomes 0755.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The root's name is not known when the cases are listed, so a value carries a placeholder that
// the fixture fills in later. A value of nullopt leaves the variable unset.
struct XdgCase {
  const char* label;
  std::optional<std::string> value;  // "<root>" stands for the test's root folder
  std::string expectedBelowRoot;     // relative to the root folder
};

// GoogleTest finds this overload by the argument's namespace and prints the label in its messages,
// not the raw bytes of the struct.
void PrintTo(const XdgCase& c, std::ostream* os) { *os << c.label; }

class SystemPathsXdgTest : public SystemPathsTest, public testing::WithParamInterface<XdgCase> {
 protected:
  std::optional<std::string> resolvedValue() const {
    auto value = GetParam().value;
    // The placeholder is 6 characters long, so "<root>/xdg" keeps "/xdg" and becomes an absolute
    // path below the root. Other values pass through unchanged.
    if (value && value->starts_with("<root>")) value = root_.string() + value->substr(6);
    return value;
  }
};

TEST_P(SystemPathsXdgTest, DataHomeIsUsedOnlyWhenAbsolute) {
  setVariable("XDG_DATA_HOME", resolvedValue());
  EXPECT_EQ(applicationSupportDirectory(), root_ / GetParam().expectedBelowRoot);
}

TEST_P(SystemPathsXdgTest, ConfigHomeFollowsTheSameRule) {
  setVariable("XDG_CONFIG_HOME", resolvedValue());
  std::string expected = GetParam().expectedBelowRoot;
  // The cases are written for the data home. Only the default differs for the config home, so it
  // is swapped here, while "xdg" stays as it is.
  if (expected == "home/.local/share") expected = "home/.config";
  EXPECT_EQ(configDirectory(), root_ / expected);
}

// The label becomes the last part of the test's name, so labels must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(SystemPaths, SystemPathsXdgTest,
                         testing::Values(XdgCase{"Absolute", "<root>/xdg", "xdg"},
                                         XdgCase{"Relative", "relative/xdg", "home/.local/share"},
                                         XdgCase{"DotRelative", "./xdg", "home/.local/share"},
                                         XdgCase{"Empty", "", "home/.local/share"},
                                         XdgCase{"Unset", std::nullopt, "home/.local/share"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SystemPathsTest, HomeFallsBackToPasswordDatabaseWithoutHomeVariable) {
  setVariable("HOME", std::nullopt);
  const auto home = homeDirectory();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(applicationSupportDirectory(), *home / ".local/share");
}

// A relative $HOME would put the program's folders (the browsers' connector folders among them)
// below the working folder: it is not used, as no $HOME is.
TEST_F(SystemPathsTest, ARelativeHomeIsNotUsed) {
  for (const char* relative : {"home", "./home", "../home"}) {
    SCOPED_TRACE(relative);
    setVariable("HOME", std::string(relative));
    const auto home = homeDirectory();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home, userDatabaseHomeDirectory());
    EXPECT_TRUE(home->is_absolute());
    EXPECT_EQ(configDirectory(), *home / ".config");
  }
}

TEST_F(SystemPathsTest, AppGroupContainerLivesInTheDataHome) {
  setVariable("XDG_DATA_HOME", (root_ / "data").string());
  EXPECT_EQ(appGroupContainer("group.qiv.quorvel"), root_ / "data" / "group.qiv.quorvel");
  // Dots inside a name are harmless; only a name that is all dots walks out.
  EXPECT_EQ(appGroupContainer("..group"), root_ / "data" / "..group");
}

class SystemPathsAppGroupRefusal : public SystemPathsTest, public testing::WithParamInterface<std::string> {};

TEST_P(SystemPathsAppGroupRefusal, RefusesIdentifiersThatCouldEscape) {
  EXPECT_EQ(appGroupContainer(GetParam()), std::nullopt) << GetParam();
}

// The last value is built with an explicit length of 3, since a plain literal would end at the NUL
// and arrive as the harmless "a".
INSTANTIATE_TEST_SUITE_P(SystemPaths, SystemPathsAppGroupRefusal,
                         testing::Values("", ".", "..", "a/b", "/abs", "../up", "a/",
                                         std::string("a\0b", 3)));

TEST_F(SystemPathsTest, DataFoldersAreTheDataHomeThenTheAbsoluteSystemFolders) {
  setVariable("XDG_DATA_HOME", (root_ / "data").string());
  struct Case {
    std::optional<std::string> dataDirs;
    std::vector<fs::path> expected;
  };
  // In the third case the relative and the empty entry drop out and the order of the rest is kept.
  // The trailing slash stays in the expected path because fs::path compares "/usr/share/" and
  // "/usr/share" as different.
  const std::vector<Case> cases = {
      {std::nullopt, {root_ / "data", "/usr/local/share", "/usr/share"}},
      {"", {root_ / "data", "/usr/local/share", "/usr/share"}},
      {"/opt/share:relative/share::/usr/share/", {root_ / "data", "/opt/share", "/usr/share/"}},
      // Naming no absolute folder is naming none.
      {"relative:./share", {root_ / "data", "/usr/local/share", "/usr/share"}},
  };
  for (const Case& c : cases) {
    setVariable("XDG_DATA_DIRS", c.dataDirs);
    EXPECT_EQ(dataDirectories(), c.expected) << c.dataDirs.value_or("(unset)");
  }
  setVariable("XDG_DATA_HOME", std::nullopt);
  setVariable("XDG_DATA_DIRS", "/usr/share");
  EXPECT_EQ(dataDirectories(), (std::vector<fs::path>{root_ / "home/.local/share", "/usr/share"}));
}

TEST_F(SystemPathsTest, AProgramOnPathIsTheFirstFileOfItsNameTheUserMayRun) {
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before the permissions may take the write right away. Setting them explicitly also keeps the
  // umask out of the result.
  const auto program = [&](const fs::path& file, fs::perms perms) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, perms);
  };
  // Each folder rules out one shortcut: a/tool is a file without the execute right, b/tool is a
  // folder, c/tool is the match, and d/tool would match too but comes later.
  program(root_ / "a/tool", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "b/tool");
  program(root_ / "c/tool", fs::perms::owner_all);
  program(root_ / "d/tool", fs::perms::owner_all);
  program(root_ / "relative/tool", fs::perms::owner_all);
  setVariable("PATH", "relative::" + (root_ / "a").string() + ":" + (root_ / "b").string() + ":" +
                          (root_ / "c").string() + ":" + (root_ / "d").string());
  EXPECT_EQ(executableOnPath("tool"), root_ / "c/tool");
  EXPECT_EQ(executableOnPath("missing"), std::nullopt);
  // A name is a name, never a path to walk.
  EXPECT_EQ(executableOnPath("../c/tool"), std::nullopt);
  EXPECT_EQ(executableOnPath(""), std::nullopt);
  setVariable("PATH", std::nullopt);
  EXPECT_EQ(executableOnPath("tool"), std::nullopt);
}

TEST_F(SystemPathsTest, PrivateFoldersAreMadeClosedLeavingWhatIsThereAlone) {
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  // An explicit chmod, as the umask could have narrowed the mode create_directory gave; the check
  // below needs exactly 0755 to show that an existing folder is left alone.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  createPrivateDirectories(open / "one/two/");
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(open / "one"), 0700u);
  EXPECT_EQ(modeOf(open / "one/two"), 0700u);
  // Again, and through a link to a folder: nothing to make.
  createPrivateDirectories(open / "one/two");
  // The link leads to open/one, so link/two is the open/one/two made above.
  fs::create_directory_symlink(open / "one", root_ / "link");
  createPrivateDirectories(root_ / "link/two");

  { std::ofstream(root_ / "file") << "x"; }
  EXPECT_THROW(createPrivateDirectories(root_ / "file"), fs::filesystem_error);
  EXPECT_THROW(createPrivateDirectories(root_ / "file/below"), std::system_error);
}

TEST_F(SystemPathsTest, TemporaryDirectoryFollowsTmpdir) {
  EXPECT_EQ(temporaryDirectory(), root_ / "tmp");
  setVariable("TMPDIR", std::nullopt);
  EXPECT_EQ(temporaryDirectory(), fs::path("/tmp"));
  setVariable("TMPDIR", "");
  EXPECT_EQ(temporaryDirectory(), fs::path("/tmp"));
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryIsCreatedOwnerOnly) {
  const fs::path folder = privateTemporaryDirectory();
  EXPECT_EQ(folder, privateFolder());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  // The second call finds the folder it made.
  EXPECT_EQ(privateTemporaryDirectory(), folder);
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryRefusesAFolderOpenToOthers) {
  fs::create_directory(privateFolder());
  // Each mode grants something to the group or to others: masked with 077 they leave 055, 050, 001
  // and 007. 0701 shows that a single execute bit for others is enough to be refused.
  for (mode_t mode : {0755, 0750, 0701, 0707}) {
    ASSERT_EQ(::chmod(privateFolder().c_str(), mode), 0);
    EXPECT_THROW(privateTemporaryDirectory(), std::runtime_error) << std::oct << mode;
    // Refusing must leave the folder as it was, not quietly repair it.
    EXPECT_EQ(modeOf(privateFolder()), mode);
  }
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryRefusesASymlink) {
  // Even a link to a folder that would itself pass: the link could be swapped afterwards.
  const fs::path target = root_ / "elsewhere";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, privateFolder());
  EXPECT_THROW(privateTemporaryDirectory(), std::runtime_error);
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryRefusesARegularFile) {
  { std::ofstream(privateFolder()) << "x"; }
  // With the mode a private folder would have, only the file type is left as the reason to refuse.
  ASSERT_EQ(::chmod(privateFolder().c_str(), 0700), 0);
  EXPECT_THROW(privateTemporaryDirectory(), std::runtime_error);
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryRefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directory(privateFolder());
  ASSERT_EQ(::chmod(privateFolder().c_str(), 0700), 0);
  // The mode is already 0700, so the foreign owner is the only thing wrong with the folder.
  ASSERT_EQ(::chown(privateFolder().c_str(), 4242, 4242), 0);
  EXPECT_THROW(privateTemporaryDirectory(), std::runtime_error);
}

TEST_F(SystemPathsTest, PrivateTemporaryDirectoryReportsAMissingTemporaryFolder) {
  // Only the last folder of the path is made on demand; a missing parent is an error.
  setVariable("TMPDIR", (root_ / "missing").string());
  EXPECT_THROW(privateTemporaryDirectory(), std::runtime_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
