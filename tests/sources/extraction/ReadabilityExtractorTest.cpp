/*
 * Script lookup is checked directly against files in a temporary directory, and the extractor is
 * checked through a fixture whose main queue runs on a manual executor. Work posted to that queue
 * runs when the fixture drains it, so each test decides when a navigation outcome or a scroll
 * notice takes effect. A recording web view host stands in for the browser: tests call its
 * navigation delegate and read back the installed scripts and the stop count. Extractors are made
 * and destroyed on the main queue.
 */
#include "sources/extraction/ReadabilityExtractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/WholeFile.h"
#include "support/DeathTests.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ScopedLogLevel;
using testing_support::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void writeScript(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  platform::writeFileAtomically(file, text);
}

// Different contents tell the places apart. The directory itself wins over Resources/Readability,
// which wins over Readability, and the choice is made per file, so one set of scripts may come
// from several places.
TEST(ReadabilityScripts, EachScriptIsTakenFromTheFirstPlaceThatHasIt) {
  TempDir dir;
  writeScript(dir / "Readability.js", "top");
  writeScript(dir / "Resources" / "Readability" / "Readability.js", "nested");
  writeScript(dir / "Resources" / "Readability" / "Readability-readerable.js", "nested readerable");
  writeScript(dir / "Readability" / "Readability-readerable.js", "plain readerable");
  writeScript(dir / "Readability" / "turndown.js", "plain turndown");
  // Found first but not UTF-8: no later place is tried.
  writeScript(dir / "markdown.js", "\xFF\xFE");
  writeScript(dir / "Readability" / "markdown.js", "plain markdown");

  const ReadabilityScripts scripts(dir.path());
  EXPECT_EQ(scripts.readabilityJS(), "top");
  EXPECT_EQ(scripts.readerableJS(), "nested readerable");
  EXPECT_EQ(scripts.turndownJS(), "plain turndown");
  // The accessor turns a failed load into an empty string, while loadResourceText keeps it apart
  // as nullopt.
  EXPECT_EQ(scripts.quorvelMarkdownJS(), "");
  EXPECT_EQ(ReadabilityScripts::loadResourceText(dir.path(), "markdown", "js"), std::nullopt);
  EXPECT_EQ(ReadabilityScripts::loadResourceText(dir.path(), "turndown", "js"), "plain turndown");
  EXPECT_EQ(ReadabilityScripts::loadResourceText(dir.path(), "missing", "js"), std::nullopt);
  EXPECT_EQ(ReadabilityScripts::loadResourceText(std::nullopt, "Readability", "js"), std::nullopt);
}

// One main queue on a manual executor, the notices, and extractors made and destroyed on it.
class ReadabilityWorld : public ::testing::Test {
 protected:
  // Returns after the queue has drained, so the job and the follow-ups it queued have run by then.
  // That is why callers may capture locals by reference and check results on the next line.
  template <class F>
  void onMain(F&& fn) {
    main.post(std::forward<F>(fn));
    manual.runUntilIdle();
  }

  // The host pointer is taken before the view moves into the extractor, and is only borrowed: it
  // must not be used once the extractor is reset. Callers reset the result inside onMain.
  std::unique_ptr<ReadabilityExtractor> make(ReadabilityScripts& scripts,
                                             RecordingWebViewHost** host = nullptr) {
    std::unique_ptr<ReadabilityExtractor> extractor;
    onMain([&] {
      auto view = std::make_unique<RecordingWebViewHost>();
      if (host) *host = view.get();
      extractor = std::make_unique<ReadabilityExtractor>(main, center, scripts, std::move(view));
    });
    return extractor;
  }

  void post(std::string_view name) {
    onMain([&] { center.post(name); });
  }

  // Starts a load waiter on the main queue; its answer lands in the slot.
  std::shared_ptr<std::optional<bool>> waitForLoad(ReadabilityExtractor& extractor) {
    auto answer = std::make_shared<std::optional<bool>>();
    onMain([&] {
      // The lambda captures nothing and takes the extractor and slot as parameters, because
      // parameters live in the coroutine frame while captures would die with the temporary lambda
      // at the first suspension. The slot is shared since the coroutine outlives this call. It
      // holds nullopt until the wait is answered, then the outcome.
      platform::coSpawn(
          main.executor(),
          [](ReadabilityExtractor& e, std::shared_ptr<std::optional<bool>> slot) -> asio::awaitable<void> {
            *slot = co_await e.awaitLoadOutcome();
          }(extractor, answer));
    });
    return answer;
  }

  // Declared before the main queue, which is built on it, and therefore destroyed after it.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::NotificationCenter center;
  TempDir dir;
  ScopedLogLevel full{LogLevel::full};
};

TEST_F(ReadabilityWorld, MissingScriptsAreReportedOnceAndTheOthersStillReachTheHost) {
  writeScript(dir / "Readability-readerable.js", "readerable()");
  writeScript(dir / "Readability" / "markdown.js", "markdown()");
  ReadabilityScripts scripts(dir.path());

  ::testing::internal::CaptureStdout();
  RecordingWebViewHost* firstHost = nullptr;
  RecordingWebViewHost* secondHost = nullptr;
  std::unique_ptr<ReadabilityExtractor> first = make(scripts, &firstHost);
  std::unique_ptr<ReadabilityExtractor> second = make(scripts, &secondHost);
  const std::string log = ::testing::internal::GetCapturedStdout();

  // Both extractors share one ReadabilityScripts, and the warning must not be repeated for the
  // second.
  EXPECT_EQ(
      occurrences(log,
                  ".indexing - \u26A0\uFE0F Readability JS not found in bundle; HTML extraction will use "
                  "fallback\n"),
      1u)
      << log;
  // Readability.js itself decides this; finding the readerable script is not enough.
  EXPECT_FALSE(scripts.jsLoaded());
  // Both Readability scripts are installed even when empty; turndown is left out when missing.
  const std::vector<std::string> installed = {"", "readerable()", "markdown()"};
  EXPECT_EQ(firstHost->userScripts(), installed);
  EXPECT_EQ(secondHost->userScripts(), installed);
  EXPECT_NE(firstHost->navigationDelegate(), nullptr);
  onMain([&] {
    first.reset();
    second.reset();
  });
}

TEST_F(ReadabilityWorld, AllFourScriptsAreInstalledInOrderWithoutAWarning) {
  for (const char* name : {"Readability", "Readability-readerable", "turndown", "markdown"}) {
    writeScript(dir / (std::string(name) + ".js"), std::string(name) + "()");
  }
  ReadabilityScripts scripts(dir.path());
  ::testing::internal::CaptureStdout();
  RecordingWebViewHost* host = nullptr;
  std::unique_ptr<ReadabilityExtractor> extractor = make(scripts, &host);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(contains(log, "Readability JS not found")) << log;
  EXPECT_TRUE(scripts.jsLoaded());
  EXPECT_EQ(host->userScripts(), (std::vector<std::string>{"Readability()", "Readability-readerable()",
                                                           "turndown()", "markdown()"}));
  onMain([&] { extractor.reset(); });
}

TEST_F(ReadabilityWorld, NavigationOutcomesAnswerThePendingLoadOnce) {
  ReadabilityScripts scripts(dir.path());
  RecordingWebViewHost* host = nullptr;
  std::unique_ptr<ReadabilityExtractor> extractor = make(scripts, &host);

  auto finished = waitForLoad(*extractor);
  // The queue is idle here, yet the slot is empty: the coroutine is suspended, waiting for an
  // outcome.
  EXPECT_EQ(*finished, std::nullopt);
  onMain([&] {
    host->navigationDelegate()->didFinishNavigation();
    // A second outcome finds the waiter already answered.
    host->navigationDelegate()->didFailNavigation("late");
  });
  EXPECT_EQ(*finished, true);

  // Both kinds of failure answer false. Each round starts a new waiter, which also shows that an
  // answered wait leaves room for the next one.
  for (bool provisional : {false, true}) {
    auto failed = waitForLoad(*extractor);
    onMain([&] {
      if (provisional) {
        host->navigationDelegate()->didFailProvisionalNavigation("refused");
      } else {
        host->navigationDelegate()->didFailNavigation("reset");
      }
    });
    EXPECT_EQ(*failed, false);
  }

  // A newer waiter answers the one before it.
  auto older = waitForLoad(*extractor);
  auto newer = waitForLoad(*extractor);
  // At most one waiter is pending. Starting the second answers the first with false, so it cannot
  // hang, and the later finish reaches only the newer one.
  EXPECT_EQ(*older, false);
  EXPECT_EQ(*newer, std::nullopt);
  onMain([&] { host->navigationDelegate()->didFinishNavigation(); });
  EXPECT_EQ(*newer, true);
  onMain([&] { extractor.reset(); });
}

TEST_F(ReadabilityWorld, ScrollingPausesStopsLoadingAndAnswersThePendingLoadFalse) {
  ReadabilityScripts scripts(dir.path());
  RecordingWebViewHost* host = nullptr;
  std::unique_ptr<ReadabilityExtractor> extractor = make(scripts, &host);
  auto pending = waitForLoad(*extractor);

  ::testing::internal::CaptureStdout();
  post(quorvelScrollingBegan);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(extractor->isUserScrolling());
  EXPECT_EQ(host->stopLoadingCount(), 1u);
  // The scroll notice itself answers the waiter; no navigation callback has been made at this
  // point.
  EXPECT_EQ(*pending, false);
  EXPECT_TRUE(contains(log, ".extractor - [ReadabilityExtractor] HTML extraction paused - user scrolling\n"))
      << log;

  // The load finishing afterwards finds no waiter.
  onMain([&] { host->navigationDelegate()->didFinishNavigation(); });
  EXPECT_EQ(*pending, false);

  ::testing::internal::CaptureStdout();
  post(quorvelScrollingEnded);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(extractor->isUserScrolling());
  // The end of scrolling clears the flag but does not touch the host, so the count stays at 1.
  EXPECT_EQ(host->stopLoadingCount(), 1u);
  EXPECT_TRUE(contains(log, ".extractor - [ReadabilityExtractor] HTML extraction resumed - scroll ended\n"))
      << log;

  // A scroll start with nothing pending only pauses and stops loading.
  post(quorvelScrollingBegan);
  EXPECT_TRUE(extractor->isUserScrolling());
  EXPECT_EQ(host->stopLoadingCount(), 2u);
  onMain([&] { extractor.reset(); });
}

TEST_F(ReadabilityWorld, FollowUpsOfADestroyedExtractorDoNothing) {
  ReadabilityScripts scripts(dir.path());
  RecordingWebViewHost* host = nullptr;
  std::unique_ptr<ReadabilityExtractor> extractor = make(scripts, &host);
  auto pending = waitForLoad(*extractor);

  // The outcome's follow-up is queued behind this job, which destroys the extractor first.
  onMain([&] {
    // Finishing would answer true if its follow-up ran against a live extractor. Because the reset
    // happens in the same job, the follow-up comes too late, and the false seen below is the
    // destructor's answer.
    host->navigationDelegate()->didFinishNavigation();
    extractor.reset();
  });
  // Nobody is left to answer the waiter but the destructor.
  EXPECT_EQ(*pending, false);

  // Its observers are gone with it.
  ::testing::internal::CaptureStdout();
  post(quorvelScrollingBegan);
  // Logging is at full level, so an observer that still ran would leave its pause line here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ReadabilityExtractorDeathTest, IsMadeOnlyOnTheMainThread) {
  platform::ManualExecutor manual;
  platform::MainQueue main(manual);
  platform::NotificationCenter center;
  ReadabilityScripts scripts(std::nullopt);
  // The constructor is called straight from the test body instead of through a job on the main
  // queue, which is what the check must refuse.
  EXPECT_DEATH(
      { ReadabilityExtractor extractor(main, center, scripts, std::make_unique<RecordingWebViewHost>()); },
      testing_support::fatalMessage("ReadabilityExtractor must be created on the main thread"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
