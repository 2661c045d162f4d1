/*
 * Runs switches between Sets through a real coordinator and checks what is stopped, what is
 * started and in which order. A test stores the new Set id and then either calls the switch
 * directly or posts the notice that an automatic coordinator listens for. Notifications are turned
 * into short strings and collected in one list, while pipeline and epoch calls go into another, so
 * the order within each can be compared as a whole. Whether a switch completed is asked from the
 * awaiter by request id. Gates built from long sleeps hold a switch or the start-up at a chosen
 * point until the test cancels them.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/models/AIOperationalMode.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SetSwitchAwaiter.h"
#include "platform/Coroutines.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using TransitionRun = SourcesCoordinator::SetTransitionRun;

class SetSwitchTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The observers are registered before any coordinator exists, so notices sent while it starts
  // are collected too. Tests that care about the switch alone clear the list first.
  SetSwitchTest() {
    for (std::string_view name : {AIOperationalModeSettings::kChangedNotification, quorvelActiveSourcesChanged,
                                  quorvelCurrentSetDidFinishSwitch}) {
      observations.push_back(center.addObserver(std::string(name), [this](const platform::Notification& notice) {
        notices.push_back(describe(notice));
      }));
    }
  }

  // Gives one comparable line per notice, such as "active refreshed B browser-clips:B" or
  // "finished B 7". A change event that cannot be decoded becomes "active ?", which makes a
  // comparison fail visibly.
  static std::string describe(const platform::Notification& notice) {
    if (notice.name == quorvelActiveSourcesChanged) {
      const auto event = ActiveSourcesChangeEvent::decode(notice);
      if (!event) return "active ?";
      std::string text = "active " + std::string(toString(event->changeKind)) + " " + event->setId;
      for (const std::string& ns : event->changedNamespaces) text += " " + ns;
      return text;
    }
    if (notice.name == quorvelCurrentSetDidFinishSwitch) {
      return "finished " + SetSwitchNotificationPayload::setId(notice) + " " +
             std::to_string(SetSwitchNotificationPayload::switchRequestId(notice));
    }
    // Of the three observed names the other two are handled above, so what remains is the change
    // of the AI mode.
    return "mode";
  }

  void make(Mode mode = Mode::manual) {
    makeCoordinator(mode, [this](SourcesCoordinator::Options& o) {
      recordCatchUps(o);
      // Records into the same list as the pipeline, which makes the order between the epoch change
      // and the pipeline calls testable. With holdEpoch set, the switch stays suspended here until
      // the gate completes.
      o.invalidateAutoPrecomputeEpoch = [this](std::string reason) -> asio::awaitable<void> {
        pipeline.calls.push_back("epoch " + reason);
        if (holdEpoch) co_await epochGate.completion();
      };
      // Read while the options are being built, so the flag must be set before this function is
      // called; holdEpoch is read later, when the hook runs.
      if (clipsFolderFailure) {
        o.clipsDirectoryURL = []() -> fs::path { throw std::runtime_error("no container"); };
      }
    });
  }

  // The Set manager's part of a switch: the new id stored, then the switch run.
  void switchTo(const std::string& setId, std::uint64_t requestId) {
    // The id is stored before the switch runs because the switch compares itself with the stored
    // id and stops when they differ.
    db.defaults().setString("dataSets.currentSetId", setId);
    // The values are passed as parameters instead of captured. A coroutine keeps its parameters in
    // its frame, whereas the captures would belong to a temporary lambda that may be gone when it
    // resumes.
    run([](SourcesCoordinator& c, std::string id, std::uint64_t request) -> asio::awaitable<bool> {
      co_await c.handleCurrentSetChanged(std::move(id), request);
      co_return true;
    }(*coordinator, setId, requestId));
  }

  // A running folder watcher of Set A, with A as the Set the coordinator last loaded.
  std::string watchedFolderOfA() {
    // Needs a coordinator from make. The row, the selected Set and the active namespace are put in
    // place before the watcher starts, so that A is a real outgoing Set with something to stop.
    db.defaults().setString("dataSets.currentSetId", "A");
    const fs::path folder = files / "a-notes";
    fs::create_directories(folder);
    addRow("folder", folder.string(), true, std::nullopt, platform::Bookmark::create(folder), "A");
    onMain([&] { coordinator->setLifecycleSelectedSetId("A"); });
    activate({folder.string()});
    EXPECT_EQ(start(folder.string()), Result::started);
    return folder.string();
  }

  // Asks the awaiter with a timeout of 1 ms. A completed request answers at once; otherwise the
  // clock is moved by that millisecond to let the wait run out, and the result is false. A call
  // can therefore advance the test's clock.
  bool remembered(std::uint64_t requestId) {
    std::optional<bool> answer;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      answer = co_await awaiter.waitForCompletion(requestId, 1ms);
    });
    manual.runUntilIdle();
    if (!answer) {
      clock.advance(1ms);
      manual.runUntilIdle();
    }
    return answer.value_or(false);
  }

  std::vector<platform::NotificationCenter::Observation> observations;
  Strings notices;
  bool holdEpoch = false;
  // A sleep of a day serves as a gate: it stays closed while tests advance the clock by seconds,
  // and cancelling it opens it.
  platform::TaskHandle epochGate = platform::coSpawn(main.executor(), clock.sleep(24h));
  bool clipsFolderFailure = false;
};

TEST_F(SetSwitchTest, ASwitchStopsTheOutgoingSetMovesEverythingOnAndStartsTheNewSet) {
  make();
  const std::string folderA = watchedFolderOfA();
  const SourceIdentity a = *db.onReadQueue([&] { return db->sources().getSourceLifecycleIdentity(folderA); });
  // Taken before the switch, so that the same token can be shown to be stale afterwards.
  const auto tokenOfA = registry.token(a.sourceId, SourceRunDomain::ingestion);
  ASSERT_TRUE(tokenOfA.has_value());
  const fs::path folderB = files / "b-notes";
  fs::create_directories(folderB);
  addRow("folder", folderB.string(), true, std::nullopt, platform::Bookmark::create(folderB), "B");
  // Drops the notices caused by the setup, so the first one left belongs to the switch.
  notices.clear();

  captureOutput();
  switchTo("B", 7);
  const Strings lines = output();

  EXPECT_EQ(count(lines, info("sources", "[Sets] transition run started setId=B generation=1 requestId=7")), 1);
  EXPECT_EQ(count(lines, info("sources", "[Sets] transition run finished setId=B generation=1 requestId=7")), 1);
  EXPECT_EQ(records(UIAutomationEvent::Kind::epochTransition),
            (std::vector<UIAutomationEvent::Data>{
                {{"subsystem", "sources.setTransition"}, {"from", "0"}, {"to", "1"}, {"setId", "B"}}}));
  // The count of 2 is the folder of Set B plus the Browser Clips source, for which the test added
  // no row: the switch creates it.
  EXPECT_EQ(records(UIAutomationEvent::Kind::setSwitch),
            (std::vector<UIAutomationEvent::Data>{
                {{"phase", "started"}, {"setId", "B"}, {"generation", "1"}, {"requestId", "7"}},
                {{"phase", "finished"},
                 {"setId", "B"},
                 {"generation", "1"},
                 {"requestId", "7"},
                 {"activeNamespaceCount", "2"}}}));
  // The outgoing Set's tokens are stale; the registry moved to the new Set.
  EXPECT_FALSE(registry.isCurrent(*tokenOfA));
  EXPECT_EQ(coordinator->lifecycleSelectedSetId(), "B");
  // The kick comes last, on a task of its own.
  EXPECT_EQ(pipeline.calls, (Strings{"epoch set-switch-start:B", "onSetChanged B A", "kick"}));
  // The index queue was invalidated once, for the switch.
  EXPECT_EQ(coordinator->indexQueueEpoch(), 1);

  // The first mode notice precedes the rest, which come in this order.
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), "mode");
  // The mode notice may come more than once, so it is filtered out before the exact order of the
  // others is compared.
  Strings rest;
  std::copy_if(notices.begin(), notices.end(), std::back_inserter(rest),
               [](const std::string& n) { return n != "mode"; });
  EXPECT_EQ(rest, (Strings{"active hydrated B " + folderB.string(), "active refreshed B browser-clips:B",
                           "finished B 7"}));
  EXPECT_TRUE(remembered(7));

  // A's watcher is gone, B's sources start on their own tasks.
  EXPECT_EQ(handle(folderA), nullptr);
  // Both sources of the new Set must have watchers, including the Browser Clips source added
  // during the switch.
  EXPECT_NE(handle(folderB.string()), nullptr);
  EXPECT_NE(handle("browser-clips:B"), nullptr);
  EXPECT_EQ(coordinator->activeSourceList(), (Strings{folderB.string(), "browser-clips:B"}));

  // Its sources catch up once their wait is over.
  clock.advance(20s);
  manual.runUntilIdle();
  EXPECT_EQ(requests, Strings{startupReconcile(folderB.string())});
}

TEST_F(SetSwitchTest, AMailSourceOfTheNewSetCatchesUpForThatSet) {
  make();
  const SourceIdentity mail = addRow("mail", "mail:b", true, std::nullopt, std::nullopt, "B");
  // Stores one message for the mail source before the switch, so it already has content when its
  // catch-up is decided.
  db.onWriteQueue([&] {
    db->executeSQLThrowing("INSERT INTO items (source_id, item_id, display_name, content) VALUES (" +
                               std::to_string(mail.sourceId) + ", 'm1', 'Message', 'text')",
                           "test.setup");
  });
  switchTo("B", 1);
  clock.advance(20s);
  manual.runUntilIdle();
  EXPECT_EQ(requests, (Strings{"mail mail:b | set switch catch-up | B #1", "full mail:b"}));
}

TEST_F(SetSwitchTest, ABlankSetIdDoesNothingAndUsesNoGeneration) {
  make();
  run([](SourcesCoordinator& c) -> asio::awaitable<bool> {
    // The id consists of whitespace alone, so the call returns before a transition run is recorded
    // or the pipeline is told.
    co_await c.handleCurrentSetChanged(" \n ", 3);
    co_return true;
  }(*coordinator));
  EXPECT_FALSE(coordinator->currentSetTransitionRun().has_value());
  EXPECT_TRUE(pipeline.calls.empty());
  switchTo("B", 4);
  // The first real switch gets generation 1, which shows that the blank request did not use up a
  // number.
  EXPECT_EQ(coordinator->currentSetTransitionRun(), (TransitionRun{1, "B", 4}));
}

TEST_F(SetSwitchTest, OfTwoNoticesInQuickSuccessionOnlyTheLaterFinishes) {
  make(Mode::automatic);
  notices.clear();
  // Both notices are posted within one step on the main executor, so the second is there before
  // the work for the first can get anywhere. The stored id is changed before each post, as in a
  // real switch.
  onMain([&] {
    db.defaults().setString("dataSets.currentSetId", "A");
    center.post(SourcesCoordinator::kCurrentSetChanged, SetSwitchNotificationPayload::userInfo("A", 1));
    db.defaults().setString("dataSets.currentSetId", "B");
    center.post(SourcesCoordinator::kCurrentSetChanged, SetSwitchNotificationPayload::userInfo("B", 2));
  });
  EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                          [](const std::string& n) { return n.starts_with("finished"); }),
            1);
  EXPECT_NE(std::find(notices.begin(), notices.end(), "finished B 2"), notices.end());
  EXPECT_TRUE(remembered(2));
  EXPECT_FALSE(remembered(1));
  // The overtaken switch must stop before the pipeline hears of Set A, not merely skip its
  // finished notice.
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "onSetChanged A <none>"), 0);
}

TEST_F(SetSwitchTest, ASwitchToTheCurrentSetRunsEveryStepWithoutAnOutgoingSet) {
  make();
  const std::string folderA = watchedFolderOfA();
  // Copied as a string, because the handle it comes from is replaced by the switch.
  const std::string before = handle(folderA)->identityToken;
  switchTo("A", 5);
  EXPECT_NE(std::find(pipeline.calls.begin(), pipeline.calls.end(), "onSetChanged A <none>"), pipeline.calls.end());
  ASSERT_NE(handle(folderA), nullptr);
  EXPECT_NE(handle(folderA)->identityToken, before);  // torn down and started again
  EXPECT_TRUE(remembered(5));
}

TEST_F(SetSwitchTest, ASwitchDuringTheStartUpPassStopsThePassAndDoesItsWork) {
  db.defaults().setString("dataSets.currentSetId", "B");
  const fs::path folderB = files / "b-notes";
  fs::create_directories(folderB);
  addRow("folder", folderB.string(), true, std::nullopt, platform::Bookmark::create(folderB), "B");
  // Holds the start-up pass inside its first step. The hook refers to this local by reference, so
  // it has to stay alive while the pass can still use it.
  platform::TaskHandle setBootstrapGate = platform::coSpawn(main.executor(), clock.sleep(24h));
  makeCoordinator(Mode::automatic, [&](SourcesCoordinator::Options& o) {
    recordCatchUps(o);
    o.bootstrapSets = [&]() -> asio::awaitable<void> { co_await setBootstrapGate.completion(); };
  });
  post(SourcesCoordinator::kCurrentSetChanged, SetSwitchNotificationPayload::userInfo("B", 9));
  // Opens the gate after the switch was requested, so the pass resumes to find itself overtaken.
  setBootstrapGate.cancel();
  manual.runUntilIdle();

  // The pass leaves no bootstrap record, yet the folder's watcher and the source list below are
  // complete: the switch did that work.
  EXPECT_TRUE(records(UIAutomationEvent::Kind::bootstrap).empty());
  EXPECT_TRUE(remembered(9));
  EXPECT_NE(handle(folderB.string()), nullptr);
  EXPECT_EQ(coordinator->activeSourceList(), (Strings{folderB.string(), "browser-clips:B"}));
}

TEST_F(SetSwitchTest, ANewSetWithoutActiveSourcesCountsOnlyItsNewBrowserClipsSource) {
  make();
  switchTo("B", 1);
  // Set before the second make, which reads it. The first coordinator is destroyed on the main
  // executor beforehand, so two of them do not react side by side.
  clipsFolderFailure = true;
  onMain([&] { coordinator.reset(); });
  make();
  switchTo("C", 2);
  const auto finished = records(UIAutomationEvent::Kind::setSwitch);
  Strings counts;
  for (const auto& data : finished) {
    // The count is part of the finished records alone, so the started ones are skipped. B ends
    // with 1, its new Browser Clips source; C ends with 0 because the clips folder cannot be
    // obtained and no source is made.
    if (data.at("phase") == "finished") counts.push_back(data.at("setId") + "=" + data.at("activeNamespaceCount"));
  }
  EXPECT_EQ(counts, (Strings{"B=1", "C=0"}));
}

TEST_F(SetSwitchTest, TheStoredSetChangedWithoutANoticeStopsTheRunAtItsNextCheck) {
  holdEpoch = true;
  make();
  db.defaults().setString("dataSets.currentSetId", "B");
  bool ended = false;
  platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
    co_await coordinator->handleCurrentSetChanged("B", 3);
    ended = true;
  });
  manual.runUntilIdle();
  // Changes the stored id while the switch is held in the epoch hook and posts no notice, so
  // nothing but the switch's own comparison can reveal the change.
  db.defaults().setString("dataSets.currentSetId", "C");
  epochGate.cancel();
  manual.runUntilIdle();
  // The call must return normally after stopping. The checks below show that it went no further:
  // the pipeline was not told, the request was not completed and no source was listed.
  EXPECT_TRUE(ended);
  EXPECT_EQ(std::count(pipeline.calls.begin(), pipeline.calls.end(), "onSetChanged B <none>"), 0);
  EXPECT_FALSE(remembered(3));
  EXPECT_TRUE(coordinator->activeSourceList().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
