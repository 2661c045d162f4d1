// What is told instead of xdg-open's status when a file to open is plainly not there, over real
// folders in a temp folder: the folder gone, the file gone, a file standing where a folder should, and
// a folder the user may not look into, which is no absence (as an unprivileged user in a forked child).
#include "core/shell/DesktopOpen.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string folderGone(const fs::path& folder) {
  return "Nothing was opened: its folder \u201c" + folder.string() +
         "\u201d cannot be found; it was renamed, moved or deleted, or its drive is not mounted.";
}

std::string fileGone(const fs::path& file) {
  return "Nothing was opened: the file \u201c" + file.string() +
         "\u201d cannot be found; it was renamed, moved or deleted.";
}

TEST(AbsentFileText, NamesTheFolderOrTheFileThatIsNotThere) {
  TempDir dir;
  const fs::path notes = dir.path() / "Notes";
  fs::create_directories(notes / "Trips");
  std::ofstream(notes / "a.md") << "# A\n";
  std::ofstream(dir.path() / "plain") << "not a folder\n";

  EXPECT_EQ(absentFileText(notes / "a.md", notes), std::nullopt);
  EXPECT_EQ(absentFileText(notes / "a.md"), std::nullopt);
  EXPECT_EQ(absentFileText(notes / "gone.md", notes), fileGone(notes / "gone.md"));
  // A subfolder of the source gone: the source's folder is there, its file is not.
  EXPECT_EQ(absentFileText(notes / "Old" / "b.md", notes), fileGone(notes / "Old" / "b.md"));
  // Without the source's folder, the file's own.
  EXPECT_EQ(absentFileText(notes / "Old" / "b.md"), folderGone(notes / "Old"));
  EXPECT_EQ(absentFileText(dir.path() / "Gone" / "a.md", dir.path() / "Gone"),
            folderGone(dir.path() / "Gone"));
  // A file where the folder should be.
  EXPECT_EQ(absentFileText(dir.path() / "plain" / "a.md", dir.path() / "plain"),
            folderGone(dir.path() / "plain"));
}

// A folder the user may not enter hides whether the file is there: that is left to xdg-open, which
// tells it better than "cannot be found". Checked as an unused user id, since root enters anything.
TEST(AbsentFileText, AFolderThatCannotBeLookedIntoIsNoAbsence) {
  TempDir dir;
  const fs::path locked = dir.path() / "Locked";
  fs::create_directories(locked);
  std::ofstream(locked / "a.md") << "# A\n";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const bool told = absentFileText(locked / "a.md", locked).has_value() ||
                      absentFileText(locked / "gone.md", locked).has_value();
    ::_exit(told ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: told as absent, 2: could not change user";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
