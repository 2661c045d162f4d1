// The alerts of the helper programs that cannot be started, through a real HTML parser and PDF text
// reader whose programs are missing and then back, their handlers' posts run on a manual main
// queue.
#include "app/delegate/HelperProgramAlerts.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Resources.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/PdfTextProcess.h"
#include "support/ChildProcesses.h"
#include "support/HeldAlerts.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::HeldAlerts;

class HelperProgramAlertsTest : public ::testing::Test, protected testing_support::ManualMainQueueWorld {
 protected:
  HeldAlerts held;
};

// Many pages while the parser is missing: one alert, with the program and where it was looked for;
// once it is back the pages parse; missing again is a new spell, told again.
TEST_F(HelperProgramAlertsTest, AMissingHtmlParserIsToldOncePerSpellWithWhereItWasLookedFor) {
  const HelperProgram::Locator missing = HelperProgram::installed("QuorvelNoSuchParser");
  HtmlParserProcess parser(missing, HtmlParserProcess::Limits());
  HelperProgramAlerts alerts({&main, &held});
  alerts.watch(parser);
  for (int page = 0; page < 5; ++page) {
    EXPECT_EQ(parser.parse("<p>page</p>").failure.kind, HtmlParserProcess::Failure::Kind::unavailable);
  }
  manual.runUntilIdle();
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].title, "tessaro cannot read web pages");
  const std::vector<std::filesystem::path> candidates =
      platform::helperProgramCandidates("QuorvelNoSuchParser");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(
      held.shown[0].message,
      "The HTML parser QuorvelHtmlParser is missing or not executable (looked for " + candidates[0].string() +
          " or " + candidates[1].string() +
          "). Saved web pages, web clips and feed articles wait, and are read as soon as it can be "
          "started; nothing is stored without its text meanwhile. If it is missing, reinstall tessaro.");

  parser.setProgramLocatorForTesting(HelperProgram::installed(HtmlParserProcess::kProgramName));
  EXPECT_TRUE(parser.parse("<p>page</p>").tree.has_value());
  parser.setProgramLocatorForTesting(missing);
  // The process of the page just parsed waits for the next page; gone, the next page needs a start.
  for (const pid_t waiting : testing_support::childProcesses(HtmlParserProcess::kProgramName)) {
    ASSERT_EQ(::kill(waiting, SIGKILL), 0);
    ASSERT_TRUE(testing_support::reapedWithin(waiting, std::chrono::seconds(10)));
  }
  EXPECT_FALSE(parser.parse("<p>page</p>").tree.has_value());
  manual.runUntilIdle();
  EXPECT_EQ(held.shown.size(), 2u);
}

// A parser that takes pages and answers none: one alert, naming the program that does not answer.
TEST_F(HelperProgramAlertsTest, AnHtmlParserThatAnswersNoPageIsToldOnce) {
  testing_support::TempDir dir;
  const std::filesystem::path silent = dir / "silent";
  std::ofstream(silent) << "#!/bin/sh\nexec cat >/dev/null\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  HtmlParserProcess::Limits limits;
  limits.deadline = std::chrono::milliseconds(200);
  HtmlParserProcess parser(HelperProgram::at(silent), limits);
  HelperProgramAlerts alerts({&main, &held});
  alerts.watch(parser);
  for (int page = 0; page < 3; ++page) {
    EXPECT_EQ(parser.parse("<p>page</p>").failure.kind, HtmlParserProcess::Failure::Kind::unavailable);
  }
  manual.runUntilIdle();
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].title, "tessaro cannot read web pages");
  const std::string& message = held.shown[0].message;
  EXPECT_EQ(message.rfind("The HTML parser QuorvelHtmlParser answers no page (none within its deadline", 0),
            0u)
      << message;
  EXPECT_TRUE(message.ends_with(
      ". Saved web pages, web clips and feed articles wait, and are read as soon as it answers again; "
      "nothing "
      "is stored without its text meanwhile. If it keeps not answering, reinstall tessaro."))
      << message;
}

TEST_F(HelperProgramAlertsTest, AMissingPdfReaderIsToldOnceAndTheDocumentsWait) {
  testing_support::TempDir dir;
  PdfTextProcess reader(HelperProgram::at(dir / "QuorvelPdfText"), std::chrono::seconds(20));
  HelperProgramAlerts alerts({&main, &held});
  alerts.watch(reader);
  for (int document = 0; document < 3; ++document) {
    EXPECT_THROW(reader.read(dir / "a.pdf"), PdfTextUnavailable);
  }
  manual.runUntilIdle();
  ASSERT_EQ(held.shown.size(), 1u);
  EXPECT_EQ(held.shown[0].title, "tessaro cannot read PDF documents");
  EXPECT_EQ(held.shown[0].message,
            "The PDF text reader could not start " + (dir / "QuorvelPdfText").string() +
                ": No such file or directory. PDF documents in your folders wait, and are read as soon as it "
                "can be started. If it is missing, reinstall tessaro.");
}

// Gone before the helper tells: nothing is shown, nothing crashes.
TEST_F(HelperProgramAlertsTest, AlertsThatAreGoneTellNothing) {
  HtmlParserProcess parser(HelperProgram::installed("QuorvelNoSuchParser"), HtmlParserProcess::Limits());
  {
    HelperProgramAlerts alerts({&main, &held});
    alerts.watch(parser);
  }
  EXPECT_FALSE(parser.parse("<p>page</p>").tree.has_value());
  manual.runUntilIdle();
  EXPECT_TRUE(held.shown.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
