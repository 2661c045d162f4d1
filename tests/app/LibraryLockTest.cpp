// The lock a start takes on its library before anything opens it: beside the database file, the
// library's folder made when missing; a library another lock holds is in use, and no location, or a
// place where no folder can be made, goes on without a lock.
#include "app/composition/LibraryLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
