// The lock a start takes on its library before anything opens it: beside the database file, the
// library's folder made when missing; a library another lock holds is in use, and no location, or a
// place where no folder can be made, goes on without a lock.
#include "app/composition/LibraryLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/LocalInstanceChannel.h"
#include "platform/WholeFile.h"

#include "support/Eventually.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(LibraryLock, TheFirstStartHoldsTheLibraryAndASecondFindsItInUse) {
  const testing_support::TempDir dir;
  const fs::path database = dir.path() / "data" / "tessaro" / "sources.db";
  LibraryLock::Taken first = LibraryLock::take(database);
  ASSERT_EQ(first.outcome, LibraryLock::Outcome::held);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "tessaro" / "sources.db.lock"));

  const LibraryLock::Taken second = LibraryLock::take(database);
  EXPECT_EQ(second.outcome, LibraryLock::Outcome::inUse);
  EXPECT_EQ(second.libraryFolder, database.parent_path());
  EXPECT_EQ(
      LibraryLock::inUseMessage(second.libraryFolder),
      "Your library in \"" + database.parent_path().string() +
          "\" is in use by another copy of tessaro. Only one copy can use a library at a time: quit the "
          "other copy, then start tessaro again.");

  first.lock.reset();
  EXPECT_EQ(LibraryLock::take(database).outcome, LibraryLock::Outcome::held);
}

// A lock file an earlier build left readable to other users is the user's alone once taken again,
// as the library's other files are.
TEST(LibraryLock, ALockFileOpenToOtherUsersIsClosedToThem) {
  const testing_support::TempDir dir;
  const fs::path database = dir.path() / "sources.db";
  const fs::path lockFile = dir.path() / "sources.db.lock";
  { std::ofstream(lockFile) << "earlier"; }
  fs::permissions(lockFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  const LibraryLock::Taken taken = LibraryLock::take(database);
  ASSERT_EQ(taken.outcome, LibraryLock::Outcome::held);
  EXPECT_EQ(fs::status(lockFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LibraryLock, WithoutAPlaceForTheLockTheStartGoesOnWithoutOne) {
  const testing_support::TempDir dir;
  EXPECT_EQ(LibraryLock::take(std::nullopt).outcome, LibraryLock::Outcome::unavailable);
  // A file where the library's folder would be.
  std::ofstream(dir.path() / "tessaro") << "not a folder";
  const LibraryLock::Taken taken = LibraryLock::take(dir.path() / "tessaro" / "sources.db");
  EXPECT_EQ(taken.outcome, LibraryLock::Outcome::unavailable);
  EXPECT_FALSE(taken.failure.empty());
}

using testing_support::eventually;

// A lock file removed or replaced while the program runs (a cleaner, a user tidying the folder) is
// made again and locked at once: a later start from another runtime folder still finds the library
// in use, and the holder's socket is named in the new file.
TEST(LibraryLock, ALockFileRemovedOrReplacedUnderTheHolderIsTakenAgain) {
  const testing_support::TempDir dir;
  const fs::path database = dir.path() / "tessaro" / "sources.db";
  const fs::path lockFile = dir.path() / "tessaro" / "sources.db.lock";
  LibraryLock::Taken first = LibraryLock::take(database, dir.path() / "a" / "instance.socket");
  ASSERT_EQ(first.outcome, LibraryLock::Outcome::held);
  bool lost = false;
  const std::unique_ptr<platform::KeptFileLock> kept =
      LibraryLock::keep(std::move(*first.lock), (dir.path() / "a" / "instance.socket").string(),
                        [&](const std::optional<std::string>&) { lost = true; });
  ASSERT_EQ(kept->watchFailure(), 0);
  for (const char* change : {"removed", "replaced"}) {
    SCOPED_TRACE(change);
    if (std::string(change) == "removed") {
      fs::remove(lockFile);
    } else {
      std::ofstream(dir.path() / "tessaro" / "other") << "";
      fs::rename(dir.path() / "tessaro" / "other", lockFile);
    }
    ASSERT_TRUE(eventually([&] { return kept->holds(); }));
    EXPECT_EQ(LibraryLock::take(database, dir.path() / "b" / "instance.socket").outcome,
              LibraryLock::Outcome::inUse);
    EXPECT_EQ(platform::readWholeFileIfPresent(lockFile), (dir.path() / "a" / "instance.socket").string());
  }
  EXPECT_FALSE(lost);
}

// Another copy that locks the name's new file before the holder could (its start fell between the
// removal and the holder's new lock; here a locked file renamed over the name): the holder is told
// once that it lost the library and leaves the new file, and its words, to that copy.
TEST(LibraryLock, ALockFileAnotherCopyLockedFirstIsLostAndLeftToIt) {
  const testing_support::TempDir dir;
  const fs::path database = dir.path() / "tessaro" / "sources.db";
  const fs::path lockFile = dir.path() / "tessaro" / "sources.db.lock";
  LibraryLock::Taken first = LibraryLock::take(database, dir.path() / "a" / "instance.socket");
  ASSERT_EQ(first.outcome, LibraryLock::Outcome::held);
  std::atomic<int> lost = 0;
  const std::unique_ptr<platform::KeptFileLock> kept =
      LibraryLock::keep(std::move(*first.lock), (dir.path() / "a" / "instance.socket").string(),
                        [&](const std::optional<std::string>& failure) {
                          EXPECT_EQ(failure, std::nullopt);
                          ++lost;
                        });
  ASSERT_EQ(kept->watchFailure(), 0);

  const fs::path other = dir.path() / "tessaro" / "other";
  std::optional<platform::FileLock> otherCopy = platform::FileLock::tryAcquire(other);
  ASSERT_TRUE(otherCopy.has_value());
  ASSERT_TRUE(otherCopy->writeContent((dir.path() / "b" / "instance.socket").string()));
  fs::rename(other, lockFile);
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
  EXPECT_FALSE(kept->holds());
  // Later changes of the folder find it lost already.
  std::ofstream(dir.path() / "tessaro" / "unrelated") << "";
  fs::remove(dir.path() / "tessaro" / "unrelated");
  (void)kept->writeContent((dir.path() / "a" / "instance.socket").string());
  EXPECT_EQ(platform::readWholeFileIfPresent(lockFile), (dir.path() / "b" / "instance.socket").string());
  EXPECT_EQ(LibraryLock::take(database, dir.path() / "c" / "instance.socket").outcome,
            LibraryLock::Outcome::inUse);
  EXPECT_EQ(lost.load(), 1);
}

// A link put at the lock's name (a link is never followed, so no lock can be taken on it) is
// removed and a file of the holder's made there, locked at once: a later start finds the library in
// use. Where nothing can be locked again at the name (its folder gone), the lock is told lost, with
// why, once.
TEST(LibraryLock, ALinkAtTheLockFilesNameIsReplacedByALockedFileAndALockThatCannotBeRetakenIsLost) {
  const testing_support::TempDir dir;
  const fs::path folder = dir.path() / "tessaro";
  const fs::path database = folder / "sources.db";
  const fs::path lockFile = folder / "sources.db.lock";
  LibraryLock::Taken first = LibraryLock::take(database, dir.path() / "a" / "instance.socket");
  ASSERT_EQ(first.outcome, LibraryLock::Outcome::held);
  std::atomic<int> lost = 0;
  std::optional<std::string> why;
  const std::unique_ptr<platform::KeptFileLock> kept =
      LibraryLock::keep(std::move(*first.lock), (dir.path() / "a" / "instance.socket").string(),
                        [&](const std::optional<std::string>& failure) {
                          why = failure;
                          ++lost;
                        });
  ASSERT_EQ(kept->watchFailure(), 0);

  std::ofstream(dir.path() / "elsewhere") << "not the lock";
  const fs::path link = folder / "link";
  fs::create_symlink(dir.path() / "elsewhere", link);
  fs::rename(link, lockFile);
  ASSERT_TRUE(eventually([&] { return kept->holds(); }));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(lockFile)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile)));
  EXPECT_EQ(platform::readWholeFileIfPresent(lockFile), (dir.path() / "a" / "instance.socket").string());
  EXPECT_EQ(platform::readWholeFileIfPresent(dir.path() / "elsewhere"), "not the lock");
  EXPECT_EQ(LibraryLock::take(database, dir.path() / "b" / "instance.socket").outcome,
            LibraryLock::Outcome::inUse);
  EXPECT_EQ(lost.load(), 0);

  // A folder put at the name in one step is not removed: the lock cannot be taken again.
  fs::create_directory(folder / "a folder");
  ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "a folder").c_str(), AT_FDCWD, lockFile.c_str(), RENAME_EXCHANGE),
            0);
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
  EXPECT_FALSE(kept->holds());
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("sources.db.lock"), std::string::npos) << *why;
  EXPECT_EQ(LibraryLock::lostMessage(folder, why),
            "The lock on your library in \"" + folder.string() +
                "\" was removed while tessaro ran, and tessaro could not lock it again (" + *why +
                "), so it cannot keep another copy of tessaro from opening the same library. This copy "
                "stopped writing to the library and quits: start tessaro again.");
  fs::remove(lockFile);
  std::ofstream(folder / "unrelated") << "";
  EXPECT_EQ(lost.load(), 1);
}

// Where no lock can be taken (flock refused with ENOLCK), a copy that listens at the socket the lock
// file names holds the library; with none listening the start goes on and names its own socket.
TEST(LibraryLock, WithoutLocksTheRunningCopysSocketDecides) {
  const testing_support::TempDir dir;
  const fs::path database = dir.path() / "tessaro" / "sources.db";
  const fs::path lockFile = dir.path() / "tessaro" / "sources.db.lock";
  const LibraryLock::Acquire refused = [](const fs::path& file) -> std::optional<platform::FileLock> {
    throw std::system_error(ENOLCK, std::generic_category(), "cannot lock " + file.string());
  };
  platform::LocalInstanceChannel::Options channel;
  channel.folder = dir.path() / "runtime-a";
  platform::LocalInstanceChannel::Start running = platform::LocalInstanceChannel::start({}, channel);
  ASSERT_EQ(running.outcome, platform::LocalInstanceChannel::Outcome::listening);
  running.channel->startAccepting([](std::vector<std::string>) {});

  const LibraryLock::Taken first = LibraryLock::take(database, running.channel->socketPath(), refused);
  EXPECT_EQ(first.outcome, LibraryLock::Outcome::unavailable);
  EXPECT_NE(first.failure.find("No locks available"), std::string::npos) << first.failure;
  EXPECT_EQ(platform::readWholeFileIfPresent(lockFile), running.channel->socketPath().string());
  EXPECT_NE(
      LibraryLock::unlockedMessage(first.libraryFolder, first.failure).find("could not lock your library"),
      std::string::npos);

  // A second start from another runtime folder finds the first answering there, and ends.
  EXPECT_EQ(LibraryLock::take(database, dir.path() / "runtime-b" / "instance.socket", refused).outcome,
            LibraryLock::Outcome::inUse);
  // Once the first is gone nothing answers: the next start goes on, naming its own socket.
  running.channel.reset();
  EXPECT_EQ(LibraryLock::take(database, dir.path() / "runtime-b" / "instance.socket", refused).outcome,
            LibraryLock::Outcome::unavailable);
  EXPECT_EQ(platform::readWholeFileIfPresent(lockFile),
            (dir.path() / "runtime-b" / "instance.socket").string());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
