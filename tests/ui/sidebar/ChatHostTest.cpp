// The Chat tab's host: the one-deep apply queue and its generation, the restore gate with its
// bounded waits, new chats from calls and notices, deep-link loads, and the history button's
// readiness, on a main queue and a clock of virtual time driven by the test thread.
#include "ui/sidebar/ChatHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "support/DeathTests.h"
#include "support/MainQueueTestSupport.h"
#include "support/PrintedLines.h"
#include "ui/sidebar/ChatFakes.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::FakeChatModel;
using testing_support::FakeChatViewAdapter;
using testing_support::Gate;
using testing_support::RecordedReset;

const ConversationScope kScopeA = ConversationScope::item(1);
const ConversationScope kScopeB = ConversationScope::item(2);
const ConversationScope kScopeC = ConversationScope::tag("work");

class ChatHostTest : public ::testing::Test {
 protected:
  ChatHostTest() { host = makeHost(); }

  // Builds the host on the main queue. A second call points adapter at the new host's fake while
  // the earlier host still lives, until the caller replaces it.
  std::unique_ptr<ChatHost> makeHost() {
    ChatHost::Collaborators collaborators;
    collaborators.mainQueue = &world.main;
    collaborators.notificationCenter = &center;
    collaborators.clock = &world.clock;
    // Asks the flag at the time of the call, so a test can change the answer for a host already
    // made.
    collaborators.isTimelineReady = [this] { return timelineReady; };
    collaborators.makeAdapter = [this](ChatModelInterface& chat) {
      auto made = std::make_unique<FakeChatViewAdapter>(chat);
      // The host takes ownership of the adapter; this raw pointer is good only while that host
      // lives.
      adapter = made.get();
      return made;
    };
    std::unique_ptr<ChatHost> made;
    world.onMain([&] { made = std::make_unique<ChatHost>(model, std::move(collaborators)); });
    return made;
  }

  // Starts the operation on the main queue and runs what is ready; the flag says whether it ended.
  template <class Make>
  std::shared_ptr<bool> start(Make make) {
    // Shared between the test and the coroutine, which can still be suspended when start returns:
    // an operation held at a gate sets the flag during a later settle.
    auto done = std::make_shared<bool>(false);
    world.onMain([&] {
      // The coroutine takes the flag and the maker by value, as the locals of start are gone if it
      // has to wait. What the maker captures by reference must last until the operation ends.
      platform::coSpawn(world.main.executor(), [done, make]() -> asio::awaitable<void> {
        auto running = make();
        co_await std::move(running);
        *done = true;
      });
    });
    world.manual.runUntilIdle();
    return done;
  }

  void settle() { world.manual.runUntilIdle(); }

  testing_support::ManualMainQueueWorld world;
  platform::NotificationCenter center;
  std::shared_ptr<FakeChatModel> model = std::make_shared<FakeChatModel>();
  bool timelineReady = true;
  FakeChatViewAdapter* adapter = nullptr;
  // Declared last, so it is destroyed first, while the queue, clock, center and model it was given
  // are still there.
  std::unique_ptr<ChatHost> host;
};

TEST_F(ChatHostTest, BurstOfEnqueuesInOneTurnReachesTheModelWithTheLastOnly) {
  // One closure is one turn of the main queue: no queued apply can run between the three calls,
  // and a later one replaces the one waiting.
  world.onMain([&] {
    host->enqueueConversationScopeApply(kScopeA);
    host->enqueueConversationScopeApply(kScopeB);
    host->enqueueConversationScopeApply(kScopeC);
  });
  settle();
  EXPECT_EQ(model->applied, std::vector<ConversationScope>{kScopeC});
  EXPECT_FALSE(host->hasPendingScopeApply());
}

TEST_F(ChatHostTest, AnApplyAlreadyUnderWayFinishesBeforeTheNewestAndNoneOverlap) {
  // Set before the enqueue, or A would run to its end in the next settle and nothing would be
  // under way when B arrives.
  model->applyGate = std::make_shared<Gate>();
  world.onMain([&] { host->enqueueConversationScopeApply(kScopeA); });
  settle();
  ASSERT_EQ(model->started.size(), 1u);
  world.onMain([&] {
    host->enqueueConversationScopeApply(kScopeB);
    host->enqueueConversationScopeApply(kScopeC);
  });
  settle();
  EXPECT_EQ(model->started.size(), 1u) << "B and C wait for A";
  // One opening is enough for both: C starts after A has ended, meets the same gate already open
  // and goes through. B was replaced while waiting and is missing from the result.
  model->applyGate->open();
  settle();
  EXPECT_EQ(model->applied, (std::vector<ConversationScope>{kScopeA, kScopeC}));
  EXPECT_EQ(model->maxInFlight, 1);
  EXPECT_FALSE(host->hasPendingScopeApply());
}

TEST_F(ChatHostTest, UpdateFollowsTheTimelineAndQueuesOnlyWhenAskedWithTheGateDown) {
  world.onMain([&] { host->update(kScopeA, {"ns-a"}, std::string("busy"), /*sync=*/false); });
  settle();
  EXPECT_TRUE(model->applied.empty()) << "the scope stays frozen";
  ASSERT_FALSE(adapter->contexts.empty());
  EXPECT_EQ(adapter->contexts.back(), std::make_pair(kScopeA.displayLabel(), ChatSessionContextType::item));
  EXPECT_EQ(adapter->inputReason, std::optional<std::string>("busy"));
  EXPECT_EQ(model->namespaceCalls.back(), std::vector<std::string>{"ns-a"});

  // Gate up: nothing is queued, and an apply queued just before it does nothing at its turn.
  auto began = start([&] { return host->beginHistorySessionLoad(); });
  settle();
  ASSERT_TRUE(*began);
  world.onMain([&] { host->update(kScopeB, {"ns-b"}, std::nullopt, /*sync=*/true); });
  settle();
  EXPECT_TRUE(model->applied.empty());
  EXPECT_EQ(adapter->contexts.back().first, kScopeB.displayLabel()) << "the caption follows anyway";
  EXPECT_EQ(adapter->inputReason, std::nullopt);

  auto finished = start([&] { return host->finishHistorySessionLoad(); });
  ASSERT_TRUE(*finished);
  EXPECT_FALSE(host->historySessionRestoreInProgress());
  EXPECT_TRUE(model->applied.empty()) << "changes made while the gate was up are not replayed";
  // A new request after the gate is down is what brings the scope up to date; A and B are not made
  // up for.
  world.onMain([&] { host->update(kScopeC, {"ns-c"}, std::nullopt, /*sync=*/true); });
  settle();
  EXPECT_EQ(model->applied, std::vector<ConversationScope>{kScopeC});
}

TEST_F(ChatHostTest, QueuedApplyReachingItsTurnWithTheGateUpDoesNothing) {
  world.onMain([&] {
    host->enqueueConversationScopeApply(kScopeA);
    // Raised directly, without the invalidation a load makes, to see the task's own check.
    platform::coSpawn(world.main.executor(), host->beginHistorySessionLoad());
  });
  settle();
  // started is checked, not applied: the fake leaves applied empty for a raised depth too, while
  // an empty started shows the model was not called at all.
  EXPECT_TRUE(model->started.empty());
  EXPECT_FALSE(host->hasPendingScopeApply());
}

TEST_F(ChatHostTest, ImmediateApplySupersedesTheQueuedOne) {
  model->applyGate = std::make_shared<Gate>();
  world.onMain([&] { host->enqueueConversationScopeApply(kScopeA); });
  settle();
  // B is left waiting behind A, so the immediate apply of C has both kinds to deal with: one in
  // flight, which ends first, and one waiting, which is dropped.
  world.onMain([&] { host->enqueueConversationScopeApply(kScopeB); });
  auto done = start([&] { return host->applyConversationScopeImmediately(kScopeC, {"docs"}, std::nullopt); });
  EXPECT_FALSE(*done) << "it waits for the apply in flight";
  model->applyGate->open();
  settle();
  ASSERT_TRUE(*done);
  EXPECT_EQ(model->applied, (std::vector<ConversationScope>{kScopeA, kScopeC}));
  EXPECT_EQ(model->applied.back(), kScopeC);
  EXPECT_EQ(adapter->contexts.back().first, kScopeC.displayLabel());
  EXPECT_EQ(model->namespaceCalls.back(), std::vector<std::string>{"docs"});
}

TEST_F(ChatHostTest, ApplyRunningOverTwoSecondsIsCancelledWhenAHistoryLoadBegins) {
  model->applyGate = std::make_shared<Gate>();
  world.onMain([&] { host->enqueueConversationScopeApply(kScopeA); });
  settle();
  ASSERT_EQ(model->started.size(), 1u);
  std::shared_ptr<bool> began;
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    began = start([&] { return host->beginHistorySessionLoad(); });
    EXPECT_TRUE(host->historySessionRestoreInProgress()) << "the gate is raised before the wait";
    // The limit is 2000 ms: at 1999 ms the load is still waiting, and the last millisecond ends
    // the wait. No settle follows, because advancing the clock also runs what has come due.
    world.clock.advance(1999ms);
    EXPECT_FALSE(*began);
    world.clock.advance(1ms);
  });
  ASSERT_TRUE(*began);
  EXPECT_TRUE(host->historySessionRestoreInProgress());
  // The fake's apply is still suspended at its gate here; the host no longer counts it as pending
  // once it has given up on it.
  EXPECT_FALSE(host->hasPendingScopeApply());
  bool warned = false;
  for (const std::string& line : lines)
    warned = warned || line.find(ChatHost::kBeforeRestoreTimeoutWarning) != std::string::npos;
  EXPECT_TRUE(warned);
  // The finish path waits for nothing left and lowers the gate.
  auto finished = start([&] { return host->finishHistorySessionLoad(); });
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(host->historySessionRestoreInProgress());
  // The model's apply ignores cancellation, as a stuck one would: let it end so its frame goes.
  model->applyGate->open();
  settle();
}

TEST_F(ChatHostTest, AwaitTaskAnswersWhetherTheTaskEndedWithinTheLimit) {
  auto gate = std::make_shared<Gate>();
  platform::TaskHandle slow;
  world.onMain([&] {
    slow = platform::coSpawn(world.main.executor(),
                             [gate]() -> asio::awaitable<void> { co_await gate->wait(); });
  });
  // Empty means no answer yet, which a plain bool could not tell from false.
  std::optional<bool> first;
  start([&]() -> asio::awaitable<void> {
    // This lambda captures nothing and takes what it needs as parameters: a coroutine copies its
    // parameters into its frame, while captures stay in the lambda object, here a temporary gone
    // before the coroutine ends.
    return [](platform::TaskHandle task, platform::Clock& clock,
              std::optional<bool>& out) -> asio::awaitable<void> {
      // The limit is in nanoseconds: 1'000'000'000 is the one second the clock is advanced by
      // below.
      out = co_await ChatHost::awaitTask(task, 1'000'000'000, clock);
    }(slow, world.clock, first);
  });
  world.clock.advance(1s);
  EXPECT_EQ(first, false);
  std::optional<bool> second;
  start([&]() -> asio::awaitable<void> {
    return [](platform::TaskHandle task, platform::Clock& clock,
              std::optional<bool>& out) -> asio::awaitable<void> {
      // The same handle is awaited again after the first wait ran out. No virtual time passes
      // before the gate opens, so this wait ends through the task.
      out = co_await ChatHost::awaitTask(task, 1'000'000'000, clock);
    }(slow, world.clock, second);
  });
  gate->open();
  settle();
  EXPECT_EQ(second, true);
}

TEST_F(ChatHostTest, NewChatsResetTheModelAfterQueuedApplies) {
  model->applyGate = std::make_shared<Gate>();
  world.onMain([&] { host->enqueueConversationScopeApply(kScopeA); });
  settle();
  auto done = start([&] { return host->startNewChat(false); });
  EXPECT_TRUE(model->resets.empty()) << "the reset waits for the apply";
  model->applyGate->open();
  settle();
  ASSERT_TRUE(*done);
  auto header = start([&] { return host->startHeaderNewChat(); });
  ASSERT_TRUE(*header);
  // The braces give preserving, exit notice and clearing. startNewChat passes its argument on as
  // the first and notifies the exit; the header's way keeps the context, sends no exit notice and
  // clears the retrieval presentation.
  EXPECT_EQ(model->resets, (std::vector<RecordedReset>{{false, true, false}, {true, false, true}}));
  EXPECT_EQ(adapter->newChatsHandled, 2);

  // The chat header's action reaches the host through the adapter's hook.
  ASSERT_TRUE(adapter->hooks.startNewChatPreparation);
  auto hooked = start([&] { return adapter->hooks.startNewChatPreparation(); });
  ASSERT_TRUE(*hooked);
  EXPECT_EQ(model->resets.back(), (RecordedReset{true, false, true}));
}

TEST_F(ChatHostTest, StartNewChatNoticeReadsPreserveContextDefaultingToTrue) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> payload;
    bool preserves;
  };
  const Case cases[] = {
      {"no payload", std::nullopt, true},
      {"false", nlohmann::json{{"preserveContext", false}}, false},
      {"true", nlohmann::json{{"preserveContext", true}}, true},
      {"not a Boolean", nlohmann::json{{"preserveContext", "no"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->resets.clear();
    world.onMain([&] {
      if (c.payload) {
        center.post(quorvelStartNewChat, *c.payload);
      } else {
        center.post(quorvelStartNewChat);
      }
    });
    settle();
    ASSERT_EQ(model->resets.size(), 1u);
    EXPECT_EQ(model->resets[0], (RecordedReset{c.preserves, true, false}));
  }
}

TEST_F(ChatHostTest, HistoryWaitsForTheTimelinesFirstSnapshot) {
  timelineReady = false;
  // The fixture's host was made with the timeline ready. The reason is set while a host is made,
  // so a new one is needed after the flag has changed.
  host = makeHost();
  EXPECT_EQ(adapter->historyReason, std::optional<std::string>("Preparing timeline\u2026"));
  // With session 7 present, the refusal below cannot come from an unknown id.
  adapter->sessions[7] = SessionRestoreSnapshot{};

  std::optional<bool> answer;
  start([&]() -> asio::awaitable<void> {
    return [](ChatHost& chat, std::optional<bool>& out) -> asio::awaitable<void> {
      out = co_await chat.loadHistorySessionFromDeepLink(7);
    }(*host, answer);
  });
  // 19900 ms plus 100 ms makes the 20 seconds: the answer is still open at the first check and
  // false at the second.
  world.clock.advance(19900ms);
  EXPECT_EQ(answer, std::nullopt) << "it polls for up to 20 seconds";
  world.clock.advance(100ms);
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(adapter->loadedSessions.empty());
  EXPECT_FALSE(host->historySessionRestoreInProgress()) << "a refused load never raises the gate";

  timelineReady = true;
  world.onMain([&] { center.post(quorvelTimelineFirstSnapshotRendered); });
  settle();
  EXPECT_EQ(adapter->historyReason, std::nullopt);
}

TEST_F(ChatHostTest, HistoryLoadRaisesTheGateAndRunsTheOwnersCompletionBeforeLoweringIt) {
  SessionRestoreSnapshot stored;
  stored.contextType = ChatSessionContextType::items;
  stored.itemIds = {4, 5};
  stored.sessionId = 9;
  adapter->sessions[9] = stored;
  std::vector<std::pair<SessionRestoreSnapshot, bool>> completions;
  // The gate's state is taken down inside the completion, since after the load it is down again
  // and would show nothing.
  host->setHistorySessionLoadCompletion([&](SessionRestoreSnapshot snapshot) -> asio::awaitable<void> {
    completions.emplace_back(snapshot, host->historySessionRestoreInProgress());
    co_return;
  });
  std::optional<bool> answer;
  start([&]() -> asio::awaitable<void> {
    return [](ChatHost& chat, std::optional<bool>& out) -> asio::awaitable<void> {
      // The host passes the load to the adapter, and the adapter calls back through the hooks, the
      // last of which leads to the completion set above.
      out = co_await chat.loadHistorySessionFromDeepLink(9);
    }(*host, answer);
  });
  settle();
  EXPECT_EQ(answer, true);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].first, stored);
  EXPECT_TRUE(completions[0].second) << "the gate is still up during the completion";
  EXPECT_FALSE(host->historySessionRestoreInProgress());
  EXPECT_EQ(model->depth, 0);
}

TEST_F(ChatHostTest, AReleasedHostsQueuedApplyNeverReachesTheModel) {
  world.onMain([&] {
    // Enqueue and release share one turn, so the apply is still waiting for its own when the host
    // goes.
    host->enqueueConversationScopeApply(kScopeA);
    host.reset();
  });
  settle();
  EXPECT_TRUE(model->started.empty());
  world.onMain([&] { center.post(quorvelStartNewChat); });
  settle();
  EXPECT_TRUE(model->resets.empty()) << "the observers went with the host";
}

// The host has no stand-in of its own: whoever makes one hands it the chat views' bridge.
TEST(ChatHostDeathTest, AHostWithoutItsAdapterMakerStopsTheProgram) {
  // In this style the death test's child starts the test program anew instead of going on from a
  // fork, which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so its world and center are made there. Everything
  // but makeAdapter is filled in, which leaves the missing maker as the cause of the stop.
  EXPECT_DEATH(
      {
        testing_support::ManualMainQueueWorld world;
        platform::NotificationCenter center;
        ChatHost::Collaborators collaborators;
        collaborators.mainQueue = &world.main;
        collaborators.notificationCenter = &center;
        collaborators.clock = &world.clock;
        collaborators.isTimelineReady = [] { return true; };
        world.onMain([&] { ChatHost host(std::make_shared<FakeChatModel>(), std::move(collaborators)); });
      },
      testing_support::fatalMessage("ChatHost was made without its adapter maker"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
