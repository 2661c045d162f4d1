// The lock of one file across processes: a forked child takes and holds it (the lock belongs to an
// open file, so a second open in the same process is refused too), and it is free again the moment
// its holder ends, however it ends.
#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// A child that takes the lock, tells the parent, and holds it until it is killed.
struct Holder {
  explicit Holder(const fs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      std::optional<FileLock> held = FileLock::tryAcquire(file);
      const char answer = held ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    holds = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { kill(); }
  pid_t pid = -1;
  bool holds = false;
};

TEST(FileLock, IsHeldByOneOpenFileAtATimeAndFreeOnceItsHolderEnds) {
  const testing_support::TempDir dir;
  const fs::path file = dir.path() / "sources.db.lock";
  {
    Holder holder(file);
    ASSERT_TRUE(holder.holds);
    EXPECT_FALSE(FileLock::tryAcquire(file).has_value());
    holder.kill();
    std::optional<FileLock> mine = FileLock::tryAcquire(file);
    ASSERT_TRUE(mine.has_value());
    // Another open of the same file, in this process too, finds it held.
    EXPECT_FALSE(FileLock::tryAcquire(file).has_value());
    std::optional<FileLock> moved = std::move(mine);
    EXPECT_FALSE(FileLock::tryAcquire(file).has_value());
  }
  EXPECT_TRUE(FileLock::tryAcquire(file).has_value());
  // Made private.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Who holds a lock on a file, as the kernel lists it: another process's lock is told, this process's
// own is not; a file nobody locks, and one that is not there, tell nothing of the kind.
TEST(FileLock, ALockOfAnotherProcessIsToldApartFromThisProcesssOwn) {
  const testing_support::TempDir dir;
  const fs::path file = dir.path() / "sources.db.lock";
  EXPECT_EQ(lockedByAnotherProcess(file), std::nullopt);
  {
    std::optional<FileLock> mine = FileLock::tryAcquire(file);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(lockedByAnotherProcess(file), false);
  }
  EXPECT_EQ(lockedByAnotherProcess(file), false);
  Holder holder(file);
  ASSERT_TRUE(holder.holds);
  EXPECT_EQ(lockedByAnotherProcess(file), true);
  holder.kill();
  EXPECT_EQ(lockedByAnotherProcess(file), false);
}

TEST(FileLock, ALinkOrAFolderAtTheNameIsRefused) {
  const testing_support::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, dir.path() / "link.lock");
  EXPECT_THROW(FileLock::tryAcquire(dir.path() / "link.lock"), std::system_error);
  fs::create_directory(dir.path() / "folder.lock");
  EXPECT_THROW(FileLock::tryAcquire(dir.path() / "folder.lock"), std::system_error);
  EXPECT_THROW(FileLock::tryAcquire(dir.path() / "missing" / "x.lock"), std::system_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
