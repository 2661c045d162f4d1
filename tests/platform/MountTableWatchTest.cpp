// The process's mount table and its watch: the mounts below a folder read from the table's text, and
// real mounts made and ended in a mount namespace of the test's own (skipped where it may not mount),
// each told by the kernel's mark on the open table.
#include "platform/MountTableWatch.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/ForkedChild.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

constexpr int kCannotMount = 3;

TEST(MountTableWatchTest, TheMountsBelowAFolderAreThoseStrictlyInsideIt) {
  const std::vector<MountInfoEntry> mounts = parseMountInfo(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 8:2 / /home/u/Notes rw - ext4 /dev/sda2 rw\n"
      "31 30 7:0 / /home/u/Notes/drive rw - ext4 /dev/loop0 rw\n"
      "32 30 0:40 / /home/u/Notes/drive/inner rw - tmpfs tmpfs rw\n"
      "33 21 0:41 / /home/u/Notes\\040old/x rw - tmpfs tmpfs rw\n"
      "34 21 0:42 / /home/u/Notesbook/y rw - tmpfs tmpfs rw\n"
      "35 31 7:1 / /home/u/Notes/drive rw - ext4 /dev/loop1 rw\n");
  const auto pointsBelow = [&](const fs::path& folder) {
    std::vector<std::string> points;
    for (const MountInfoEntry& mount : mountsBelow(mounts, folder)) points.push_back(mount.mountPoint);
    return points;
  };
  using Points = std::vector<std::string>;
  EXPECT_EQ(pointsBelow("/home/u/Notes"),
            (Points{"/home/u/Notes/drive", "/home/u/Notes/drive/inner", "/home/u/Notes/drive"}))
      << "the folder's own mount is not below it, nor is a folder whose name only begins the same";
  EXPECT_EQ(pointsBelow("/home/u/Notes/"), pointsBelow("/home/u/Notes"));
  EXPECT_EQ(pointsBelow("/home/u/Notes old"), (Points{"/home/u/Notes old/x"}));
  EXPECT_EQ(pointsBelow("/home/u/Notes/drive/inner"), Points{});
  EXPECT_EQ(pointsBelow("/").size(), 6u);
}

// Counts the watch's calls and lets the test wait for the next, for at most a few seconds.
class Calls {
 public:
  void count() {
    std::lock_guard lock(mutex_);
    ++calls_;
    changed_.notify_all();
  }
  bool reach(int wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= wanted; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

bool mounted(const fs::path& point) {
  for (const MountInfoEntry& mount : readMountTable()) {
    if (mount.mountPoint == point.string()) return true;
  }
  return false;
}

TEST(MountTableWatchTest, EveryMountAndUnmountIsToldToTheWatchAndItsSubscribers) {
  const testing_support::ChildRun run =
      testing_support::runInChild(testing_support::ChildSetting{false, true}, [] {
        testing_support::TempDir files;
        const fs::path point = files / "drive";
        fs::create_directories(point);
        Calls own;
        Calls subscribed;
        MountTableWatch watch([&own] { own.count(); });
        EXPECT_EQ(watch.watchFailure(), 0);
        const std::unique_ptr<MountTableWatch::Subscription> subscription =
            MountTableWatch::subscribe([&subscribed] { subscribed.count(); });
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return kCannotMount;
        EXPECT_TRUE(own.reach(1)) << "the mount told";
        EXPECT_TRUE(subscribed.reach(1));
        EXPECT_TRUE(mounted(point));
        EXPECT_EQ(mountsBelow(readMountTable(), files.path()).size(), 1u);

        EXPECT_EQ(::umount2(point.c_str(), 0), 0);
        EXPECT_TRUE(own.reach(2)) << "the unmount told";
        EXPECT_TRUE(subscribed.reach(2));
        EXPECT_FALSE(mounted(point));
        EXPECT_TRUE(mountsBelow(readMountTable(), files.path()).empty());
        return 0;
      });
  testing_support::expectChildPassed(run, kCannotMount, "no tmpfs can be mounted here");
}

// A table that cannot be opened is told, and nothing is ever called back.
TEST(MountTableWatchTest, ATableThatCannotBeOpenedIsToldAsTheWatchsFailure) {
  testing_support::TempDir files;
  MountTableWatch watch([] { ADD_FAILURE() << "called back"; }, files / "missing");
  EXPECT_EQ(watch.watchFailure(), ENOENT);
  EXPECT_THROW(readMountTable(files / "missing"), std::system_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
