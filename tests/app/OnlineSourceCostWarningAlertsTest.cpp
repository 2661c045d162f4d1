/*
 * Checks how cost warnings become alerts, by enqueuing warnings on a hand-driven main queue and
 * pressing the held alerts' buttons from the test. A warning goes from the presenter's queue to an
 * alert, the pressed button becomes an action for the configured handler, and after an abort a
 * second, informational alert closes the sequence. A source counts as queued until that whole
 * sequence ends, which is what keeps a repeated warning from showing twice. The alerts stay open
 * until a test answers them, so each state in between can be looked at.
 */
#include "app/delegate/OnlineSourceCostWarningAlerts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {

using Action = CostWarningPresenting::SourceAction;

// Builds equal warnings for equal arguments, so a test can call it again to get the expected
// message or action instead of keeping the enqueued one.
OnlineSourceCostWarningPending warningFor(std::int64_t sourceId, std::string name = "Docs") {
  OnlineSourceCostWarningPending pending;
  pending.sourceId = sourceId;
  pending.setId = "set";
  pending.displayName = std::move(name);
  pending.sourceType = "folder";
  pending.totalItemCount = 5000;
  pending.lowerBoundUSD = 12.5;
  pending.thresholdUSD = 10;
  return pending;
}

class OnlineSourceCostWarningAlertsTest : public testing::Test {
 protected:
  // Cleared before and after each test: a value from the surrounding environment, or one set by
  // the automation test, would make warnings continue without the alerts the other tests wait for.
  void SetUp() override { unsetenv("QUORVEL_UI_AUTOMATION"); }
  void TearDown() override { unsetenv("QUORVEL_UI_AUTOMATION"); }

  // Drains the queue after the call, so handler coroutines and the alert that follows them are
  // done before the next expectation. It must not be used while a handler loops on the queue.
  void onMain(const std::function<void()>& fn) {
    world_.onMain(fn);
    world_.manual.runUntilIdle();
  }
  // Buttons go by position: 0 is Continue and 1 is Abort. At least one alert must have been shown,
  // because the newest handler is taken without a check.
  void answerLast(std::size_t button) {
    onMain([&] { alerts_.handlers.back()(button); });
  }
  // A handler that records each action.
  void recordActions() {
    presenter_.configure([this](Action action) -> asio::awaitable<void> {
      actions_.push_back(action);
      co_return;
    });
  }

  testing_support::ManualMainQueueWorld world_;
  testing_support::HeldAlerts alerts_;
  // Declared after the alerts and the queue it is given, so it is built after them and destroyed
  // before them.
  OnlineSourceCostWarningAlerts presenter_{alerts_, world_.main};
  std::vector<Action> actions_;
};

TEST_F(OnlineSourceCostWarningAlertsTest, OneAlertPerSourceAtATimeInTheOrderEnqueued) {
  recordActions();
  // Two for source 7 before its alert: one alert. Sources 1 and 2 wait behind it, in order.
  onMain([&] {
    presenter_.enqueue(warningFor(7));
    presenter_.enqueue(warningFor(7));
    presenter_.enqueue(warningFor(1));
    presenter_.enqueue(warningFor(2));
  });
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_TRUE(presenter_.isPresenting());
  // The set still holds 7, whose alert is open, as well as the two sources waiting behind it.
  EXPECT_EQ(presenter_.queuedSourceIds(), (std::set<std::int64_t>{1, 2, 7}));
  const Alert& alert = alerts_.shown[0];
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.title, "Continue processing this source?");
  EXPECT_EQ(alert.message, warningFor(7).warningMessage());
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Continue", "Abort"}));

  // Another for 7 while its alert is open: ignored.
  onMain([&] { presenter_.enqueue(warningFor(7)); });
  answerLast(0);
  ASSERT_EQ(alerts_.shown.size(), 2u);
  EXPECT_EQ(alerts_.shown[1].message, warningFor(1).warningMessage());
  answerLast(0);
  ASSERT_EQ(alerts_.shown.size(), 3u);
  EXPECT_EQ(alerts_.shown[2].message, warningFor(2).warningMessage());
  answerLast(0);
  EXPECT_EQ(alerts_.shown.size(), 3u);
  EXPECT_FALSE(presenter_.isPresenting());
  EXPECT_TRUE(presenter_.queuedSourceIds().empty());
  ASSERT_EQ(actions_.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(actions_[i].kind, Action::Kind::continueProcessing);
  // The ids 7, 1, 2 show the order and also that both repeats for 7 were dropped: neither led to
  // an action of its own.
  EXPECT_EQ(actions_[0].warning.sourceId, 7);
  EXPECT_EQ(actions_[1].warning.sourceId, 1);
  EXPECT_EQ(actions_[2].warning.sourceId, 2);

  // Once its sequence ended, a new warning for 7 gets a new alert.
  onMain([&] { presenter_.enqueue(warningFor(7)); });
  EXPECT_EQ(alerts_.shown.size(), 4u);
}

TEST_F(OnlineSourceCostWarningAlertsTest, AbortAwaitsTheHandlerBeforeTellingWhatHappened) {
  bool release = false;
  bool handlerFinished = false;
  std::vector<Action> actions;
  presenter_.configure([&](Action action) -> asio::awaitable<void> {
    // Recorded before the wait, so a filled list tells the test that the handler has started but
    // not ended.
    actions.push_back(action);
    // The handler's own work takes a turn of the main queue before it ends.
    while (!release) co_await asio::post(world_.main.executor(), asio::use_awaitable);
    handlerFinished = true;
  });
  onMain([&] { presenter_.enqueue(warningFor(7, "Docs")); });
  // Not run to idle: the handler takes turns until released. Step until it started.
  world_.onMain([&] { alerts_.handlers.back()(1); });
  ASSERT_TRUE(world_.manual.runUntil([&] { return !actions.empty(); }));
  // Still one alert while the handler waits: the information must not appear until the abort has
  // been carried out.
  EXPECT_EQ(alerts_.shown.size(), 1u);
  release = true;
  world_.manual.runUntilIdle();
  EXPECT_TRUE(handlerFinished);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, Action::Kind::abortProcessing);
  EXPECT_EQ(actions[0].warning.sourceId, 7);
  ASSERT_EQ(alerts_.shown.size(), 2u);
  const Alert& info = alerts_.shown[1];
  EXPECT_EQ(info.style, Alert::Style::informational);
  EXPECT_EQ(info.title, "Source deselected");
  EXPECT_EQ(
      info.message,
      "\"Docs\" was deselected and will not process further. You can remove it in Settings -> Sources, or "
      "activate it again later. If you activate it again, full processing continues without another cost "
      "warning for this source.");
  EXPECT_EQ(info.buttons, std::vector<std::string>{"OK"});
  // Source 7 stays blocked until the information is answered.
  EXPECT_EQ(presenter_.queuedSourceIds(), std::set<std::int64_t>{7});
  answerLast(0);
  EXPECT_TRUE(presenter_.queuedSourceIds().empty());
}

TEST_F(OnlineSourceCostWarningAlertsTest, AbortWithoutAHandlerStillTellsWhatHappened) {
  onMain([&] { presenter_.enqueue(warningFor(3, "Docs")); });
  // No handler was configured in this test, so the abort has nothing to wait for and goes straight
  // to the information.
  answerLast(1);
  ASSERT_EQ(alerts_.shown.size(), 2u);
  EXPECT_EQ(alerts_.shown[1].title, "Source deselected");
  answerLast(0);
  EXPECT_FALSE(presenter_.isPresenting());
}

TEST_F(OnlineSourceCostWarningAlertsTest, UnderUIAutomationEveryWarningContinuesWithoutAnAlert) {
  // The presenter was built with the fixture, before this line, so the test relies on the variable
  // being read later than construction.
  setenv("QUORVEL_UI_AUTOMATION", "1", 1);
  recordActions();
  onMain([&] {
    presenter_.enqueue(warningFor(1));
    presenter_.enqueue(warningFor(2));
  });
  EXPECT_TRUE(alerts_.shown.empty());
  ASSERT_EQ(actions_.size(), 2u);
  // Compares the whole action, the warning included, so the handler must get the details that were
  // enqueued and not just the right kind.
  EXPECT_EQ(actions_[0], Action::continueProcessing(warningFor(1)));
  EXPECT_EQ(actions_[1], Action::continueProcessing(warningFor(2)));
  EXPECT_TRUE(presenter_.queuedSourceIds().empty());
}

TEST_F(OnlineSourceCostWarningAlertsTest, TheSharedPresenterHandsWarningsToTheInstalledOne) {
  recordActions();
  OnlineSourceCostWarningAlertPresenter::installShared(&presenter_);
  onMain([&] { OnlineSourceCostWarningAlertPresenter::shared().enqueue(warningFor(9)); });
  // Uninstalled before the fixture goes away, since the shared presenter was given a plain pointer
  // to a member of it.
  OnlineSourceCostWarningAlertPresenter::installShared(nullptr);
  EXPECT_EQ(alerts_.shown.size(), 1u);
  // Uninstalled, a warning is only logged.
  onMain([&] { OnlineSourceCostWarningAlertPresenter::shared().enqueue(warningFor(10)); });
  EXPECT_EQ(alerts_.shown.size(), 1u);
}

}  // namespace
}  // namespace quorvel
