// The start-up normalisation of the AI operational mode over a real store: the demo library is
// forced online, another Set keeps a readable mode and gets online otherwise, and without a current
// Set only a missing legacy value is filled in. Each write posts one change notice on the main queue.
#include "database/sources/AIOperationalModeBootstrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

constexpr std::string_view kCurrentSetIdKey = "dataSets.currentSetId";
constexpr std::string_view kLegacyKey = "aiOperationalMode";

struct ModeCase {
  std::string name;
  std::optional<std::string> currentSetId;  // as stored, blanks included
  std::optional<std::string> demoKind;      // the demo_sets row of Set "work", if any
  std::optional<std::string> perSetValue;   // under set.work.aiOperationalMode
  std::optional<std::string> legacyValue;
  std::optional<std::string> expectedPerSet;
  std::optional<std::string> expectedLegacy;
  int expectedNotices = 0;
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c) { return out << c.name; }

class AIOperationalModeBootstrapTest : public testing::TestWithParam<ModeCase>,
                                       protected testing_support::ManualSetQueues {
 protected:
  AIOperationalModeBootstrapTest()
      : db(databaseOptions()),
        observation(center.addObserver(std::string(AIOperationalModeSettings::kChangedNotification),
                                       [this](const platform::Notification&) {
                                         ++notices;
                                         if (!main.isCurrent()) ++offMainNotices;
                                       })) {}

  void bootstrap() {
    bool finished = false;
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      auto run =
          AIOperationalModeBootstrap::bootstrapIfNeeded(db.db(), AIOperationalModeChangeNotice{main, center});
      co_await std::move(run);
      finished = true;
    });
    manual.runUntilIdle();
    if (!finished) {
      ADD_FAILURE() << "the bootstrap did not finish";
      std::abort();
    }
  }

  testing_support::TestDatabase db;
  int notices = 0;
  int offMainNotices = 0;
  platform::NotificationCenter::Observation observation;
};

TEST_P(AIOperationalModeBootstrapTest, NormalisesTheCurrentSetsMode) {
  const ModeCase& c = GetParam();
  db.onWriteQueue([&] {
    db->executeSQLThrowing("INSERT INTO sets (id, name, created_at) VALUES ('work', 'Work', 10)",
                           "test.setup");
    if (c.demoKind) {
      db->executeSQLThrowing("INSERT INTO demo_sets (set_id, kind) VALUES ('work', '" + *c.demoKind + "')",
                             "test.setup");
    }
  });
  platform::UserDefaults& defaults = db.defaults();
  if (c.currentSetId) defaults.setString(kCurrentSetIdKey, *c.currentSetId);
  if (c.perSetValue) defaults.setString("set.work.aiOperationalMode", *c.perSetValue);
  if (c.legacyValue) defaults.setString(kLegacyKey, *c.legacyValue);

  bootstrap();

  EXPECT_EQ(defaults.string("set.work.aiOperationalMode"), c.expectedPerSet);
  EXPECT_EQ(defaults.string(kLegacyKey), c.expectedLegacy);
  EXPECT_EQ(notices, c.expectedNotices);
  EXPECT_EQ(offMainNotices, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AIOperationalModeBootstrapTest,
    testing::Values(
        // The demo library always runs online, and says so even when it already did.
        ModeCase{"demoMixedBecomesOnline", "work", "public", "mixed", std::nullopt, "online", std::nullopt,
                 1},
        ModeCase{"demoOnlineIsWrittenAgain", "work", "public", "online", std::nullopt, "online", std::nullopt,
                 1},
        // The id is trimmed for the demo lookup and the key.
        ModeCase{"demoIdWithBlanks", " work\n", "public", "mixed", std::nullopt, "online", std::nullopt, 1},
        // A demo row of another kind is not the demo library.
        ModeCase{"otherDemoKindKeepsMixed", "work", "private", "mixed", std::nullopt, "mixed", std::nullopt,
                 0},
        ModeCase{"mixedStays", "work", std::nullopt, "mixed", std::nullopt, "mixed", std::nullopt, 0},
        ModeCase{"onlineStays", "work", std::nullopt, "online", std::nullopt, "online", std::nullopt, 0},
        // Parsing is case-sensitive: an unknown value is rewritten.
        ModeCase{"unknownCaseIsRewritten", "work", std::nullopt, "Online", std::nullopt, "online",
                 std::nullopt, 1},
        // The legacy value is not carried over to a Set, and is left as it was.
        ModeCase{"missingIgnoresLegacy", "work", std::nullopt, std::nullopt, "mixed", "online", "mixed", 1},
        ModeCase{"noSetFillsLegacy", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 "online", 1},
        ModeCase{"blankSetFillsLegacy", "  ", std::nullopt, "mixed", std::nullopt, "mixed", "online", 1},
        ModeCase{"noSetKeepsLegacy", std::nullopt, std::nullopt, std::nullopt, "mixed", std::nullopt, "mixed",
                 0},
        ModeCase{"noSetKeepsUnknownLegacy", std::nullopt, std::nullopt, std::nullopt, "weird", std::nullopt,
                 "weird", 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
