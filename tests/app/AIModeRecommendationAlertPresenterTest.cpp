/*
 * Runs the presenter's two warnings as coroutines on a hand-driven main queue and plays the user
 * who answers their alerts. A test spawns a warning, runs the queue until an alert is held open,
 * then calls answer(), which passes a button index to the last handler and runs the queue again so
 * that the warning can end or show its next alert. The fixture counts the posted AI tab notices
 * and records the opened links, so the effects of the buttons can be told apart.
 */
#include "app/delegate/AIModeRecommendationAlertPresenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"

namespace quorvel {
namespace {

using Decision = AIModeRecommendationAlertPresenter::SourceAdditionDecision;

struct OpenedLink {
  std::string id;
  std::string url;
  std::string trigger;
  bool operator==(const OpenedLink&) const = default;
};

class AIModeRecommendationAlertPresenterTest : public testing::Test {
 protected:
  AIModeRecommendationAlertPresenterTest() {
    showAITab_ = center_.addObserver(std::string(quorvelShowAITab),
                                     [this](const platform::Notification&) { ++showAITabPosts_; });
  }

  // Answers the alert on screen (the last one shown) and lets the loop go on.
  void answer(std::size_t button) {
    // The counts differ by one exactly when one alert is unanswered, so a missing alert or a
    // second one on top of it stops here. In a helper, ASSERT leaves only the helper, not the
    // test.
    ASSERT_EQ(alerts_.shown.size(), answered_ + 1);
    alerts_.handlers.back()(button);
    ++answered_;
    world_.manual.runUntilIdle();
  }

  testing_support::ManualMainQueueWorld world_;
  testing_support::HeldAlerts alerts_;
  platform::NotificationCenter center_;
  platform::NotificationCenter::Observation showAITab_;
  int showAITabPosts_ = 0;
  std::size_t answered_ = 0;
  std::vector<OpenedLink> opened_;
  AIModeRecommendationAlertPresenter presenter_{
      alerts_, center_, [this](const ExternalLink& link, std::string_view trigger) {
        // The trigger arrives as a view, so its text is copied into the record.
        opened_.push_back({link.id, link.urlString, std::string(trigger)});
      }};
};

// Buttons count from 0. Button 2, "Read Why...", is pressed three times: three links open and the
// alert comes back each time, 1 + 3 = 4 alerts. Button 1, "Add Anyway", then proceeds.
TEST_F(AIModeRecommendationAlertPresenterTest, ReadWhyReopensThePageAndTheAlertUntilAddAnyway) {
  std::optional<Decision> decision;
  asio::co_spawn(
      world_.main.executor(),
      [&]() -> asio::awaitable<void> {
        decision = co_await presenter_.runSourceAdditionWarning(10, 1500, 1000);
      },
      asio::detached);
  world_.manual.runUntilIdle();
  for (int i = 0; i < 3; ++i) answer(2);
  answer(1);

  ASSERT_EQ(decision, Decision::proceed);
  ASSERT_EQ(alerts_.shown.size(), 4u);
  for (const Alert& alert : alerts_.shown) {
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.title, "Online Mode recommended for this Set");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open AI Settings", "Add Anyway", "Read Why..."}));
    EXPECT_TRUE(alert.message.starts_with(
        "This Set uses Mixed Mode. With this source added, it is expected to contain at least 1,500 items."))
        << alert.message;
  }
  ASSERT_EQ(opened_.size(), 3u);
  for (const OpenedLink& link : opened_) {
    EXPECT_EQ(link.id, "online_mode_recommendation_blog");
    EXPECT_TRUE(link.url.ends_with("/blog/use-online-mode")) << link.url;
    EXPECT_EQ(link.trigger, "mixed_mode_source_addition_warning");
  }
  EXPECT_EQ(showAITabPosts_, 0);
}

TEST_F(AIModeRecommendationAlertPresenterTest, OpenAISettingsOrACloseCancelsTheAddition) {
  // A close is neither button: it cancels without opening the settings or the page.
  struct Case {
    std::size_t button;
    int expectedPosts;
  };
  for (const Case c : {Case{0, 1}, Case{3, 0}}) {
    // Both cases share one fixture, and answer() compares answered_ with the number of alerts
    // shown, so these have to be reset together.
    alerts_.shown.clear();
    alerts_.handlers.clear();
    answered_ = 0;
    showAITabPosts_ = 0;
    std::optional<Decision> decision;
    asio::co_spawn(
        world_.main.executor(),
        [&]() -> asio::awaitable<void> {
          decision = co_await presenter_.runSourceAdditionWarning(10, std::nullopt, 1000);
        },
        asio::detached);
    world_.manual.runUntilIdle();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    // The three buttons have the indexes 0 to 2, so 3 cannot be a button and stands for the close.
    EXPECT_EQ(alerts_.shown[0].closeChoice, std::optional<std::size_t>(3));
    answer(c.button);
    EXPECT_EQ(decision, Decision::cancel) << c.button;
    EXPECT_EQ(showAITabPosts_, c.expectedPosts) << c.button;
    EXPECT_EQ(alerts_.shown.size(), 1u);
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(AIModeRecommendationAlertPresenterTest, PostThresholdAlertSpeaksOfTheThresholdAndOKOnlyCloses) {
  bool ended = false;
  const auto run = [&] {
    ended = false;
    asio::co_spawn(
        world_.main.executor(),
        [&]() -> asio::awaitable<void> {
          // The message names the second number, as "1,000", and not the current 1200.
          co_await presenter_.runPostSourceThresholdWarning(1200, 1000);
          ended = true;
        },
        asio::detached);
    world_.manual.runUntilIdle();
  };
  run();
  answer(2);
  // After "Read Why..." the coroutine must still be waiting, now on the reopened alert.
  EXPECT_FALSE(ended);
  answer(1);
  EXPECT_TRUE(ended);
  ASSERT_EQ(alerts_.shown.size(), 2u);
  const Alert& alert = alerts_.shown[0];
  EXPECT_EQ(alert.title, "Online Mode recommended for this Set");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open AI Settings", "OK", "Read Why..."}));
  EXPECT_TRUE(alert.message.starts_with("This Set uses Mixed Mode. It now contains at least 1,000 items."))
      << alert.message;
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].trigger, "mixed_mode_post_index_threshold_warning");
  EXPECT_EQ(showAITabPosts_, 0);

  // The same fixture goes on, so the link count stays at the one from the first run while button 0
  // posts the first notice.
  run();
  answer(0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(showAITabPosts_, 1);
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
}  // namespace quorvel
