/*
 * Checks how the update feed and public key are resolved from build values and a stored override,
 * and what the update delegate answers and prints. Each test gets its own defaults file in a
 * temporary directory, so an override written by one does not reach the next. Feed resolution is
 * tried on its own first, then through the delegate, which is built from the same two inputs. The
 * log test works on the process-wide logger and on captured standard output, so it has to put the
 * logger's level back.
 */
#include "core/shell/SoftwareUpdate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/diagnostics/LogManager.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The variation selector U+FE0F after the information sign is part of the expected bytes; without
// it the comparison with the captured output fails.
const std::string kInfo = ".startup - \u2139\uFE0F Software update: ";
const std::string kError = ".startup - \u274C Software update: ";

// GoogleTest allows one capture of standard output at a time, so body must not call this function
// again. It must also return normally, because the capture ends only in the call after it.
std::string captured(const std::function<void()>& body) {
  CaptureStdout();
  body();
  return GetCapturedStdout();
}

class SoftwareUpdateTest : public ::testing::Test {
 protected:
  // The default key is a usable one, so a test that passes only a feed sees the effect of the feed
  // alone.
  BuildInfo build(const std::string& feed, const std::string& key = "public-key") {
    return BuildInfo({{std::string(BuildInfo::kUpdateFeedUrlKey), feed},
                      {std::string(BuildInfo::kUpdatePublicKeyKey), key}});
  }

  // The directory must be declared before the defaults: their initialiser uses its path, and
  // destruction in reverse order lets them go before the directory does.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
};

TEST_F(SoftwareUpdateTest, AFeedEqualToItsPlaceholderWithoutOverrideIsNoFeed) {
  const BuildInfo info = build(std::string(BuildInfo::kUpdateFeedUrlPlaceholder));
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(info, defaults), std::nullopt);
  EXPECT_FALSE(SoftwareUpdateConfig::isConfigured(info, defaults));
}

TEST_F(SoftwareUpdateTest, AConfiguredFeedAndKeyMakeUpdatesConfigured) {
  const BuildInfo info = build(" https://updates.example.org/appcast.xml\n");
  // An ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(SoftwareUpdateConfig::resolvedFeedURL(info, defaults));
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(info, defaults)->absoluteString(),
            "https://updates.example.org/appcast.xml");
  EXPECT_TRUE(SoftwareUpdateConfig::isConfigured(info, defaults));
  // A good feed is not enough: a key that is still its placeholder, or blank as in the check after
  // this one, leaves updates unconfigured.
  EXPECT_FALSE(SoftwareUpdateConfig::isConfigured(
      build("https://updates.example.org/appcast.xml", std::string(BuildInfo::kUpdatePublicKeyPlaceholder)),
      defaults));
  EXPECT_FALSE(
      SoftwareUpdateConfig::isConfigured(build("https://updates.example.org/appcast.xml", " "), defaults));
}

TEST_F(SoftwareUpdateTest, ABlankOverrideIsIgnoredAndAValidOneWins) {
  const BuildInfo info = build("https://updates.example.org/appcast.xml");
  // Two spaces count as no override. The same info object serves the whole test, so the changing
  // answers come from the defaults, which are consulted at each call.
  defaults.setString(SoftwareUpdateConfig::kFeedUrlOverrideKey, "  ");
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(info, defaults)->absoluteString(),
            "https://updates.example.org/appcast.xml");
  defaults.setString(SoftwareUpdateConfig::kFeedUrlOverrideKey, " https://dev.example.org/feed.xml \n");
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(info, defaults)->absoluteString(),
            "https://dev.example.org/feed.xml");

  // An override wins even over a build without a feed.
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(build(std::string(BuildInfo::kUpdateFeedUrlPlaceholder)),
                                                  defaults)
                ->absoluteString(),
            "https://dev.example.org/feed.xml");
}

TEST_F(SoftwareUpdateTest, AnOverrideThatIsNotAnAddressFallsBackToTheBuildsFeed) {
  const BuildInfo info = build("https://updates.example.org/appcast.xml");
  // Three ways to fail: text with spaces, a relative name without a scheme, and a host whose
  // bracket is never closed. The stored value stays in place each time, yet the build's feed is
  // used.
  for (const char* bad : {"not a url", "appcast.xml", "http://[::1"}) {
    defaults.setString(SoftwareUpdateConfig::kFeedUrlOverrideKey, bad);
    EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(info, defaults)->absoluteString(),
              "https://updates.example.org/appcast.xml")
        << bad;
  }
}

TEST_F(SoftwareUpdateTest, ABuildFeedThatIsNotAnAddressIsNoFeed) {
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(build("feed with spaces"), defaults), std::nullopt);
  EXPECT_EQ(SoftwareUpdateConfig::resolvedFeedURL(build("__SET_OTHER__"), defaults), std::nullopt);
}

TEST_F(SoftwareUpdateTest, TheDelegateAnswersTheFeedQuestion) {
  SoftwareUpdateDelegate configured(build("https://updates.example.org/appcast.xml"), defaults);
  EXPECT_EQ(configured.feedURLString(), "https://updates.example.org/appcast.xml");
  const BuildInfo none = build(std::string(BuildInfo::kUpdateFeedUrlPlaceholder));
  SoftwareUpdateDelegate unconfigured(none, defaults);
  EXPECT_EQ(unconfigured.feedURLString(), std::nullopt);
}

TEST_F(SoftwareUpdateTest, DelegateLogLinesPrintAtEveryLevel) {
  const BuildInfo info = build("https://updates.example.org/appcast.xml");
  SoftwareUpdateDelegate delegate(info, defaults);
  LogManager& logger = LogManager::shared();
  const LogLevel before = logger.currentLevel();
  // With the shared logger silent, the lines below must still appear, which shows that the level
  // does not filter them.
  logger.setLogLevel(LogLevel::silent);

  // Fractions of a second are cut off, not rounded: 3599.9 prints as 3599s, where rounding would
  // give 3600s.
  EXPECT_EQ(captured([&] { delegate.willScheduleUpdateCheck(3599.9); }),
            kInfo + "scheduled next update check in 3599s.\n");
  EXPECT_EQ(captured([&] { delegate.willScheduleUpdateCheck(0.4); }),
            kInfo + "scheduled next update check in 0s.\n");
  EXPECT_EQ(captured([&] { delegate.didAbort("The feed could not be read."); }),
            kError + "update check aborted: The feed could not be read.\n");
  EXPECT_EQ(
      captured([&] { delegate.didFinishUpdateCycle(SoftwareUpdateCheckKind::background, std::nullopt); }),
      kInfo + "update check finished (background).\n");
  EXPECT_EQ(captured([&] { delegate.didFinishUpdateCycle(SoftwareUpdateCheckKind::user, "offline"); }),
            kInfo + "update check finished (user) with error: offline\n");

  // The logger outlives this test, so later tests would inherit the silent level. The checks above
  // are EXPECTs, so a failed one still lets control reach this line.
  logger.setLogLevel(before);
}

TEST(SoftwareUpdateDelegateLabel, KindsOfCheck) {
  EXPECT_EQ(SoftwareUpdateDelegate::label(SoftwareUpdateCheckKind::user), "user");
  EXPECT_EQ(SoftwareUpdateDelegate::label(SoftwareUpdateCheckKind::background), "background");
  EXPECT_EQ(SoftwareUpdateDelegate::label(SoftwareUpdateCheckKind::probe), "probe");
  // A value without a name still gets a label, and it carries the number so that the log line
  // stays useful.
  EXPECT_EQ(SoftwareUpdateDelegate::label(static_cast<SoftwareUpdateCheckKind>(7)), "unknown:7");
}

TEST(SoftwareUpdateConfigMain, AnUnconfiguredBuildNeverStartsTheUpdater) {
  // This test reads the values of the running program itself, so a build that was given a real
  // feed is skipped instead of failing.
  if (BuildInfo::main().configuredString(BuildInfo::kUpdateFeedUrlKey,
                                         BuildInfo::kUpdateFeedUrlPlaceholder)) {
    GTEST_SKIP() << "this build was given an update feed";
  }
  EXPECT_FALSE(SoftwareUpdateConfig::isConfigured());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
