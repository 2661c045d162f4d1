// The Safari tile's instructions and Safari's answers on Linux, driven through the add flows on a
// manual main queue with alerts the test answers.
#include "ui/sources/SourceSetupInstructionPresenter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/ScopedLogLevel.h"
#include "ui/sources/SafariExtensionSupport.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {
namespace {

class SafariInstructionsTest : public testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  testing_support::HeldAlerts alerts;
  std::vector<std::string> guideTriggers;
  SourceSetupFlows flows{main, alerts,
                         [this](std::string_view trigger) { guideTriggers.emplace_back(trigger); }};

  // Shows the instructions from the trigger and chooses the button; returns what was written.
  std::string choose(std::string_view trigger, std::size_t button) {
    onMain([&] { flows.showSafariExtensionInstructions(trigger); });
    manual.runUntilIdle();
    EXPECT_EQ(alerts.shown.size(), 1u);
    testing::internal::CaptureStdout();
    alerts.handlers.at(0)(button);
    manual.runUntilIdle();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(SafariInstructionsTest, TheAlertWaitsForAButtonAndDoneDoesNothing) {
  onMain([&] { flows.showSafariExtensionInstructions("settings_sources"); });
  manual.runUntilIdle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown[0];
  EXPECT_EQ(alert.title, "Enable Safari Extension");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open Safari Settings", "Open Install Guide", "Done"}));
  // Three paragraphs split by single empty lines; the first tells why Safari is not there.
  const std::string& text = alert.message;
  const std::size_t first = text.find("\n\n");
  const std::size_t second = text.find("\n\n", first + 2);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find("\n\n", second + 2), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_EQ(
      text.substr(0, first),
      "Safari is not available on Linux; use the Chrome tile to set up the clipper in a Chromium browser.");
  EXPECT_TRUE(text.substr(second + 2).starts_with("After that, save pages with the tessaro Clipper"));

  testing::internal::CaptureStdout();
  alerts.handlers[0](2);
  manual.runUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(guideTriggers.empty());
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(SafariInstructionsTest, TheInstallGuideCarriesTheTriggerWithItsSuffix) {
  EXPECT_EQ(choose("settings_sources", 1), "");
  EXPECT_EQ(guideTriggers, std::vector<std::string>{"settings_sources_install_guide"});
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(SafariInstructionsTest, SafariSettingsLogTheRequestAndItsFailureAndTellTheUser) {
  const testing_support::ScopedLogLevel detailed(LogLevel::full);
  const std::string written = choose("timeline_empty_state", 0);
  EXPECT_NE(written.find("Safari extension preferences requested trigger=timeline_empty_state\n"),
            std::string::npos);
  EXPECT_LT(written.find("requested"), written.find("failed"));
  EXPECT_NE(written.find("Safari extension preferences failed trigger=timeline_empty_state "
                         "extensionIdentifier=ch.halvenor.Quorvel.SafariWebExtension "
                         "domain=quorvel.platform.safari code=1 "
                         "localizedDescription=Safari is not available on Linux.\n"),
            std::string::npos);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Could Not Open Safari Extension Settings");
  EXPECT_EQ(alerts.shown[1].message,
            "Safari could not open the extension preferences automatically.\n\n"
            "Error domain: quorvel.platform.safari\nError code: 1\n"
            "Description: Safari is not available on Linux.\n\n"
            "Open Safari -> Settings -> Extensions and enable tessaro Clipper manually.");
  EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(guideTriggers.empty());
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
