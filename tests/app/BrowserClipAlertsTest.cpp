// The alert of a clip file set aside for its size, through a real Browser Clips watcher listing a
// real folder on a manual main queue: the user is told which file and where it lies now, once.
#include "app/delegate/BrowserClipAlerts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/shell/AlertPresenter.h"
#include "platform/NotificationCenter.h"
#include "sources/watchers/ChromeSourceWatcher.h"
#include "sources/watchers/WatcherTestSupport.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// Keeps modal alerts and notices in separate lists, so a test can tell which way the user was
// told. The choice handler is dropped without being called, as if nobody had answered.
class NoticeRecorder final : public AlertPresenter {
 public:
  void present(const Alert& alert, ChoiceHandler) override { modal.push_back(alert); }
  std::uint64_t presentNotice(const Alert& alert) override {
    notices.push_back(alert);
    // The size after the push serves as the notice's id, so ids start at 1 and do not repeat.
    return notices.size();
  }
  std::vector<Alert> modal;
  std::vector<Alert> notices;
};

// Runs a real watcher on a manually driven queue: queued work proceeds when the test drains it,
// which makes the moment of each scan predictable.
class BrowserClipAlertsTest : public ::testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  ~BrowserClipAlertsTest() override {
    // A test may end before startWatcher ran, hence the null check. Stopping comes before the
    // drain, and both happen in the destructor's body, while the members that queued work may
    // refer to are still alive.
    if (watcher) watcher->stopWatching();
    manual.runUntilIdle();
  }

  void startWatcher(const fs::path& folder) {
    SourceWatcherOptions options;
    // The options point at the fixture's own members, which therefore have to outlive the watcher.
    options.mainQueue = &main;
    options.clock = &clock;
    options.manualExecutor = &manual;
    options.notificationCenter = &center;
    watcher = ChromeSourceWatcher::make("chrome:test", {folder}, std::move(options));
    // The delegate is in place before watching starts, so it cannot miss what the first listing
    // reports.
    watcher->setDelegate(delegate);
    watcher->startWatching();
    manual.runUntilIdle();
  }

  testing_support::TempDir root;
  platform::NotificationCenter center;
  NoticeRecorder presenter;
  std::shared_ptr<testing_support::RecordingWatcherDelegate> delegate =
      std::make_shared<testing_support::RecordingWatcherDelegate>();
  // Declared last, so the fixture lets go of its watcher before the delegate, the center and the
  // folder are destroyed.
  std::shared_ptr<ChromeSourceWatcher> watcher;
};

TEST_F(BrowserClipAlertsTest, AClipFileSetAsideForItsSizeIsToldOnceWithWhereItLiesNow) {
  const fs::path queue = root / "WebClips";
  fs::create_directories(queue);
  const fs::path large = queue / "2025-01-01T00-00-01Z-large.json";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the file is resized.
  std::ofstream(large, std::ios::binary)
      << R"({"url":"https://example.com/l","content":"x","metadata":{"m":")";
  // One byte over the limit is the smallest size that must be refused. Growing the file fills the
  // rest with zero bytes, so no large buffer is needed.
  fs::resize_file(large, ChromeClipEnvelope::kMaximumFileBytes + 1);
  // The later time in the name sorts this clip after the large one, to show that the refused file
  // does not hold up those behind it.
  std::ofstream(queue / "2025-01-01T00-00-02Z-next.json", std::ios::binary)
      << R"({"url":"https://example.com/n","content":"Some words","timestamp":"2025-01-01T00:00:02Z"})";
  // Created before the watcher starts, so that it is already there when the large file is first
  // met.
  BrowserClipAlerts alerts({&main, &center, &presenter});

  startWatcher(queue);
  const std::vector<SourceChange> first = testing_support::scanNow(manual, main, *watcher);
  // The second scan of the same folder would bring a second notice if the renamed file were taken
  // up again.
  const std::vector<SourceChange> again = testing_support::scanNow(manual, main, *watcher);
  manual.runUntilIdle();

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(fs::path(first[0].path).filename(), "2025-01-01T00-00-02Z-next.json");
  EXPECT_EQ(again.size(), 1u) << "the next clip is still listed, the large one is not";
  EXPECT_TRUE(presenter.modal.empty()) << "the notice holds no window";
  ASSERT_EQ(presenter.notices.size(), 1u);
  EXPECT_EQ(presenter.notices[0].title, "tessaro did not take in a browser clip");
  // The message is expected to name the resolved path, which differs from queue when the temporary
  // folder is reached through a symbolic link.
  const std::string folder = fs::weakly_canonical(queue).string();
  EXPECT_EQ(
      presenter.notices[0].message,
      "The clip file \u201C2025-01-01T00-00-01Z-large.json\u201D is larger than 8 MiB, the most a browser "
      "clip may be, so it was not added to your library. It was renamed "
      "\u201C2025-01-01T00-00-01Z-large.json.too-large\u201D in " +
          folder + ", where it stays until you move or delete it; the clips after it are taken in as usual.");
  // The file is kept, not deleted, and the added suffix means its extension is no longer .json.
  EXPECT_TRUE(fs::exists(queue / "2025-01-01T00-00-01Z-large.json.too-large"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
