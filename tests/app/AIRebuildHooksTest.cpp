// The shell's wiring of the AI rebuild services: the presenter they alert through, and a re-embed
// reset reaching the timeline as the coordinator's items-mutated notice.
#include "app/composition/AIRebuildHooks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ai/AIRebuildWiring.h"
#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"
#include "sources/SourceChangeNotices.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class SilentAlerts : public AlertPresenter {
 public:
  // Does nothing, because the test checks only that this object's address reaches the wiring.
  void present(const Alert&, ChoiceHandler) override {}
};

TEST(AIRebuildHooks, AReembedResetIsPostedAsAnItemsMutatedNoticeThatReloadsTheSnapshot) {
  std::vector<ItemsMutatedEvent> events;
  platform::NotificationCenter::Observation observation = platform::NotificationCenter::shared().addObserver(
      std::string(quorvelItemsMutated), [&](const platform::Notification& notification) {
        // Notices that do not decode are left out, so the size check below counts items-mutated
        // events only.
        if (std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notification))
          events.push_back(*event);
      });
  SilentAlerts alerts;
  installAIRebuildHooks(alerts);
  const AIRebuildWiring wiring = AIRebuildWiring::installed();
  EXPECT_EQ(wiring.alertPresenter, &alerts);
  ASSERT_TRUE(wiring.postItemsMutated);
  // The text "reembed:all", the empty second field and the count 3 arrive in the event unchanged;
  // the reembedReset reason and the closing true are added on the way.
  wiring.postItemsMutated(ReembedResetMutation{"reembed:all", "", 3});
  // The installed wiring would outlive this test while pointing at the local alerts object, so an
  // empty one takes its place first.
  AIRebuildWiring::install({});

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ItemsMutatedEvent{"reembed:all", "", std::nullopt, std::nullopt,
                                          ItemsMutationReason::reembedReset, 3, true}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
