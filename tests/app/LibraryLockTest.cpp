// The lock a start takes on its library before anything opens it: beside the database file, the
// library's folder made when missing; a library another lock holds is in use, and no location, or a
// place where no folder can be made, goes on without a lock.
#include "app/composition/LibraryLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/LocalInstanceChannel.h"
#include "platform/WholeFile.h"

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

TEST(LibraryLock, WithoutAPlaceForTheLockTheStartGoesOnWithoutOne) {
  const testing_support::TempDir dir;
  EXPECT_EQ(LibraryLock::take(std::nullopt).outcome, LibraryLock::Outcome::unavailable);
  // A file where the library's folder would be.
  std::ofstream(dir.path() / "tessaro") << "not a folder";
  const LibraryLock::Taken taken = LibraryLock::take(dir.path() / "tessaro" / "sources.db");
  EXPECT_EQ(taken.outcome, LibraryLock::Outcome::unavailable);
  EXPECT_FALSE(taken.failure.empty());
}

// Waits for what the keeper's thread does, with a generous bound.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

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
  const std::unique_ptr<platform::KeptFileLock> kept = LibraryLock::keep(
      std::move(*first.lock), (dir.path() / "a" / "instance.socket").string(), [&] { lost = true; });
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
  const std::unique_ptr<platform::KeptFileLock> kept = LibraryLock::keep(
      std::move(*first.lock), (dir.path() / "a" / "instance.socket").string(), [&] { ++lost; });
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
