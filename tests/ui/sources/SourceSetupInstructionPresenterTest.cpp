// The Safari tile's instructions and Safari's state on Linux, driven through the add flows on a
// manual main queue with alerts the test answers.
#include "ui/sources/SourceSetupInstructionPresenter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "ui/sources/SafariExtensionSupport.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {
namespace {

class SafariInstructionsTest : public testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  testing_support::HeldAlerts alerts;
  SourceSetupFlows flows{main, alerts};
};

TEST_F(SafariInstructionsTest, TheTileSaysOnlyThatSafariIsNotHereAndClosesWithOK) {
  onMain([&] { flows.showSafariExtensionInstructions("settings_sources"); });
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown[0];
  EXPECT_EQ(alert.title, "Enable Safari Extension");
  EXPECT_EQ(
      alert.message,
      "Safari is not available on Linux; use the Chrome tile to set up the clipper in a Chromium browser.");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});

  // Closing it opens, asks and writes nothing more.
  testing::internal::CaptureStdout();
  alerts.handlers.at(0)(0);
  manual.runUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST(SafariExtensionSupportTest, TheStatusIsUnavailableAndItsReasonWrittenOncePerRun) {
  // The reason is written once per process, so the check runs in a fresh one (the threadsafe style
  // starts the program anew), whatever other tests of this run asked before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        const bool unavailable =
            SafariExtensionSupport::currentStatus() == SafariExtensionStatus::unavailable &&
            SafariExtensionSupport::currentStatus() == SafariExtensionStatus::unavailable;
        const std::string written = testing::internal::GetCapturedStdout();
        const std::string line =
            "Safari extension status unavailable extensionIdentifier=ch.halvenor.Quorvel.SafariWebExtension "
            "domain=quorvel.platform.safari code=1 localizedDescription=Safari is not available on Linux.";
        std::size_t lines = 0;
        for (std::size_t at = written.find(line); at != std::string::npos; at = written.find(line, at + 1))
          ++lines;
        std::fprintf(stderr, "unavailable=%d lines=%zu\n", unavailable ? 1 : 0, lines);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "unavailable=1 lines=1");
  EXPECT_EQ(displayText(SafariExtensionStatus::unavailable), "Status unavailable");
  EXPECT_EQ(displayText(SafariExtensionStatus::notEnabled), "Not enabled yet");
  EXPECT_EQ(textColor(SafariExtensionStatus::enabled), SafariExtensionStatusColor::systemGreen);
  EXPECT_EQ(textColor(SafariExtensionStatus::notEnabled), SafariExtensionStatusColor::secondaryLabel);
  EXPECT_EQ(textColor(SafariExtensionStatus::unavailable), SafariExtensionStatusColor::tertiaryLabel);
}

}  // namespace
}  // namespace quorvel
