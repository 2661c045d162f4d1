// A file's memory map read after another process cut the file short: inside a guarded range the
// page reads zeros and its owner is told through its flag and eventfd; outside every guarded range
// the fault ends the process as it would without the guard. Real files in a temp folder, cut short
// by truncate run as a process of its own.
#include "platform/MappedFileGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/OutsideProgram.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using platform::MappedFileGuard;
using testing_support::runOutsideProgram;
using testing_support::TempDir;

constexpr std::size_t kLength = 4 * 65536;

// A file of kLength bytes of 'x', mapped whole for reading.
struct MappedFile {
  explicit MappedFile(const fs::path& path) : path(path) {
    std::ofstream(path) << std::string(kLength, 'x');
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    map = static_cast<const volatile char*>(::mmap(nullptr, kLength, PROT_READ, MAP_SHARED, descriptor, 0));
    ::close(descriptor);
  }
  ~MappedFile() { ::munmap(const_cast<char*>(map), kLength); }
  // What the last page holds, read through the map.
  char lastPage() const { return map[kLength - 1]; }
  void cutShort() const { EXPECT_EQ(runOutsideProgram({"truncate", "-s", "4096", path.string()}), 0); }

  fs::path path;
  const volatile char* map = nullptr;
};

TEST(MappedFileGuard, APageOfAGuardedMapPastTheFilesNewEndReadsZerosAndTellsTheOwner) {
  const TempDir dir;
  const MappedFile file(dir.path() / "guarded");
  std::atomic<bool> faulted{false};
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int slot = MappedFileGuard::guard(const_cast<const char*>(file.map), kLength, {&faulted, wake});
  ASSERT_GE(slot, 0);
  EXPECT_EQ(file.lastPage(), 'x');
  EXPECT_FALSE(faulted.load());

  file.cutShort();
  EXPECT_EQ(file.lastPage(), '\0');
  EXPECT_TRUE(faulted.load());
  std::uint64_t told = 0;
  EXPECT_EQ(::read(wake, &told, sizeof told), static_cast<ssize_t>(sizeof told));
  EXPECT_EQ(told, 1u);
  // The page within the file still shows it.
  EXPECT_EQ(file.map[0], 'x');
  MappedFileGuard::release(slot);
  ::close(wake);
}

// Ended as before: by SIGBUS, or by the handler that was there before (a sanitizer's, which
// reports the fault and aborts).
TEST(MappedFileGuardDeathTest, AFaultOutsideEveryGuardedRangeEndsTheProcessAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const TempDir dir;
        const MappedFile guarded(dir.path() / "guarded");
        const MappedFile other(dir.path() / "other");
        std::atomic<bool> faulted{false};
        (void)MappedFileGuard::guard(const_cast<const char*>(guarded.map), kLength, {&faulted, -1});
        other.cutShort();
        (void)other.lastPage();
        std::exit(0);
      },
      "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
