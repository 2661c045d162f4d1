// Showing a file in the file manager over a real, private D-Bus daemon: a stand-in file manager
// owns the FileManager1 name there and records the addresses ShowItems brings; without one (or
// when it refuses) the file's folder goes to xdg-open, recorded by a launcher that starts nothing.
#include "platform/FileRevealer.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "support/PrivateDbusDaemon.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using Outcome = FileRevealer::Outcome;

class RecordingLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome launch(const std::vector<std::string>& arguments, std::chrono::milliseconds) override {
    launched.push_back(arguments);
    return outcome;
  }
  std::vector<std::vector<std::string>> launched;
  LaunchOutcome outcome = LaunchOutcome::exitedWith(0);
};

// Owns org.freedesktop.FileManager1 on the bus and answers ShowItems on a thread of its own,
// with success or with an error.
class FakeFileManager {
 public:
  FakeFileManager(const std::string& address, bool refuses) : refuses_(refuses) {
    int result = sd_bus_new(&bus_);
    if (result >= 0) result = sd_bus_set_address(bus_, address.c_str());
    if (result >= 0) result = sd_bus_set_bus_client(bus_, 1);
    if (result >= 0) result = sd_bus_start(bus_);
    if (result >= 0)
      result =
          sd_bus_add_object(bus_, nullptr, "/org/freedesktop/FileManager1", &FakeFileManager::onCall, this);
    if (result >= 0) result = sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0);
    if (result < 0) {
      sd_bus_flush_close_unref(bus_);
      throw std::runtime_error(std::string("cannot stand in for the file manager: ") +
                               std::strerror(-result));
    }
    thread_ = std::thread([this] {
      while (!stopping_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~FakeFileManager() {
    stopping_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static int onCall(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFileManager*>(userdata);
    if (!sd_bus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) return 0;
    char** uris = nullptr;
    const char* startupId = nullptr;
    if (sd_bus_message_read_strv(message, &uris) < 0 || sd_bus_message_read(message, "s", &startupId) < 0)
      return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.InvalidArgs", "bad arguments");
    std::vector<std::string> call;
    for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
      call.emplace_back(*uri);
      std::free(*uri);
    }
    std::free(uris);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    if (self->refuses_)
      return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.Failed", "cannot show");
    return sd_bus_reply_method_return(message, "");
  }

  const bool refuses_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

class FileRevealerTest : public ::testing::Test {
 protected:
  testing_support::PrivateBus bus;
  RecordingLauncher launcher;
};

TEST_F(FileRevealerTest, FileManagerShowsTheFileByItsEscapedAddress) {
  FakeFileManager fileManager(bus.address(), /*refuses=*/false);
  FileRevealer revealer(launcher, bus.address());
  EXPECT_EQ(revealer.reveal("/home/u/Notes/my paper #1 (50%).pdf").outcome, Outcome::shownByFileManager);
  EXPECT_EQ(revealer.reveal("/home/u/Notes/./sub/../a.md").outcome, Outcome::shownByFileManager);
  EXPECT_EQ(fileManager.calls(), (std::vector<std::vector<std::string>>{
                                     {"file:///home/u/Notes/my%20paper%20%231%20%2850%25%29.pdf"},
                                     {"file:///home/u/Notes/a.md"}}));
  EXPECT_TRUE(launcher.launched.empty());
}

TEST_F(FileRevealerTest, WithoutAnAnsweringFileManagerTheFolderGoesToXdgOpen) {
  FileRevealer revealer(launcher, bus.address());
  // Nobody owns the name.
  EXPECT_EQ(revealer.reveal("/home/u/Notes/a.md").outcome, Outcome::folderOpened);
  {
    // A file manager that refuses.
    FakeFileManager fileManager(bus.address(), /*refuses=*/true);
    EXPECT_EQ(revealer.reveal("/home/u/Notes/sub/b; rm -rf ~.md").outcome, Outcome::folderOpened);
    EXPECT_EQ(fileManager.calls().size(), 1u);
  }
  // No bus at all.
  FileRevealer busless(launcher, "unix:path=/nonexistent/quorvel-test-bus");
  EXPECT_EQ(busless.reveal("/srv/x.pdf").outcome, Outcome::folderOpened);
  EXPECT_EQ(launcher.launched,
            (std::vector<std::vector<std::string>>{
                {"xdg-open", "/home/u/Notes"}, {"xdg-open", "/home/u/Notes/sub"}, {"xdg-open", "/srv"}}));
}

// A folder xdg-open could not be started for, or that it gave up on (as where no application
// opens folders, status 3), was not shown: the outcome says so and carries xdg-open's status. One
// still running when the wait ended took the folder.
TEST_F(FileRevealerTest, RelativePathsAndFolderOpensThatFailedFail) {
  FileRevealer revealer(launcher, bus.address());
  EXPECT_EQ(revealer.reveal("notes/a.md").outcome, Outcome::failed);
  EXPECT_TRUE(launcher.launched.empty());
  const std::vector<std::pair<LaunchOutcome, Outcome>> cases = {
      {LaunchOutcome{}, Outcome::failed},
      {LaunchOutcome::exitedWith(3), Outcome::failed},
      {LaunchOutcome::exitedWith(4), Outcome::failed},
      {LaunchOutcome::running(), Outcome::folderOpened},
  };
  for (const auto& [opened, outcome] : cases) {
    launcher.outcome = opened;
    const FileRevealer::Result result = revealer.reveal("/home/u/a.md");
    EXPECT_EQ(result.outcome, outcome) << opened.status;
    EXPECT_EQ(result.folderOpen, opened);
  }
  EXPECT_EQ(launcher.launched.size(), cases.size());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
