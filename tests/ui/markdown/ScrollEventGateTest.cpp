// The scroll gate in virtual time over the real scroll state controller, whose began and ended
// notices show the leases: one lease per burst, kept alive by the refreshes past its own expiry,
// ended a quiet time after the last movement or at once when the gate goes.
#include "ui/markdown/ScrollEventGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Source = ScrollStateController::Source;

class ScrollEventGateTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  struct Notice {
    std::string name;
    std::chrono::milliseconds at;
  };

  ScrollEventGateTest() {
    for (std::string_view name : {quorvelScrollingBegan, quorvelScrollingEnded}) {
      observations.push_back(
          center.addObserver(std::string(name), [this](const platform::Notification& notice) {
            notices.push_back({notice.name, elapsed()});
          }));
    }
  }

  std::unique_ptr<ScrollEventGate> makeGate(Source source = Source::summarySidebarDeclarativeScrollView) {
    return std::make_unique<ScrollEventGate>(controller, main, clock, source);
  }
  // A movement every 16 ms for the duration.
  void scrollFor(ScrollEventGate& gate, std::chrono::milliseconds duration) {
    for (auto passed = 0ms; passed < duration; passed += 16ms) {
      onMain([&] { gate.liveScrolled(); });
      clock.advance(16ms);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Notice& notice : notices) out.push_back(notice.name);
    return out;
  }

  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  ScrollStateController controller{{&main, &center, &clock, &logger}};
  std::vector<platform::NotificationCenter::Observation> observations;
  std::vector<Notice> notices;
};

TEST_F(ScrollEventGateTest, AContinuousScrollIsOneLeaseEndingAfterTheQuietTime) {
  auto gate = makeGate();
  // Longer than a user-scroll lease lives unrefreshed, so only the refreshes keep it.
  scrollFor(*gate, 7000ms);
  const auto lastMovement = elapsed() - 16ms;
  EXPECT_EQ(names(), (std::vector<std::string>{std::string(quorvelScrollingBegan)}));
  EXPECT_TRUE(gate->isScrolling());
  clock.advance(200ms);
  ASSERT_EQ(names(), (std::vector<std::string>{std::string(quorvelScrollingBegan),
                                               std::string(quorvelScrollingEnded)}));
  EXPECT_EQ(notices[0].at, 0ms);
  EXPECT_EQ(notices[1].at, lastMovement + 150ms);
  EXPECT_FALSE(gate->isScrolling());
}

TEST_F(ScrollEventGateTest, BurstsFarApartAreTwoLeasesCloseTogetherOne) {
  auto gate = makeGate();
  scrollFor(*gate, 2000ms);
  clock.advance(200ms - 16ms);
  scrollFor(*gate, 500ms);
  clock.advance(1s);
  EXPECT_EQ(names().size(), 4u);

  notices.clear();
  scrollFor(*gate, 500ms);
  clock.advance(100ms - 16ms);
  scrollFor(*gate, 500ms);
  clock.advance(1s);
  EXPECT_EQ(names(), (std::vector<std::string>{std::string(quorvelScrollingBegan),
                                               std::string(quorvelScrollingEnded)}));
}

TEST_F(ScrollEventGateTest, ReleasingMidBurstEndsTheLeaseAtOnce) {
  auto gate = makeGate();
  scrollFor(*gate, 300ms);
  const auto releasedAt = elapsed();
  onMain([&] { gate.reset(); });
  ASSERT_EQ(names().size(), 2u);
  EXPECT_EQ(notices[1].at, releasedAt);
  clock.advance(1s);
  EXPECT_EQ(names().size(), 2u) << "the pending end does nothing";

  // A new gate in its place reports later scrolling under its own source.
  auto next = makeGate(Source::originalPreviewScrollView);
  EXPECT_EQ(next->source(), Source::originalPreviewScrollView);
  scrollFor(*next, 100ms);
  clock.advance(1s);
  EXPECT_EQ(names().size(), 4u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
