/*
 * Drives the UI automation event log from a hand-run executor and clock, so that what reaches the
 * disk, and with which time, is fully determined. In the fixture's tests, record() hands an event
 * to a serial queue, runUntilIdle() lets the queued work happen, and the results are then read
 * from the file, from url() and from the stored last path. Checking before the executor has run
 * would look at a file that may not have been written yet. The tests without the fixture cover
 * payload trimming, reading events back from JSON, and the switches taken from the process
 * environment.
 */
#include "core/diagnostics/UIAutomationEventLog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "RecorderTestSupport.h"
#include "core/settings/EnvironmentSwitch.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = UIAutomationEvent::Kind;
using testing_support::capturedAtFullLevel;
using testing_support::filesIn;
using testing_support::readFile;
using testing_support::readLines;

// Order of the members matters: the folder comes first because the defaults live in a file inside
// it, and the executor comes before the clock that is built on it. Destruction runs the other way
// round, so the folder goes last. Logs are locals of the tests and are gone before these members
// are.
class UIAutomationEventLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<UIAutomationEventLog> makeLog(bool enabled, std::optional<fs::path> logPath,
                                                std::optional<fs::path> temporaryFolder = std::nullopt) {
    // The log shares the fixture's defaults and clock, and its queue runs on the fixture's
    // executor. Two logs made in one test therefore write the same last-path entry and are both
    // drained by one runUntilIdle().
    return std::make_unique<UIAutomationEventLog>(
        enabled, std::move(logPath), defaults, clock,
        std::make_unique<platform::SerialQueue>("qiv.quorvel.ui-automation-recorder", executor),
        std::move(temporaryFolder));
  }

  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor executor;
  // 2025-01-01 00:00:00 UTC.
  platform::ManualClock clock{executor};
  // The number is the clock's starting moment in Unix seconds, the same value the written lines
  // carry as "t".
  const std::string defaultName = "quorvel_ui_automation_1735689600.jsonl";
};

TEST_F(UIAutomationEventLogTest, ZeroWritesNothingAndAnEmptyValueWrites) {
  const fs::path zeroPath = dir / "zero.jsonl";
  auto off = makeLog(isEnvironmentSwitchOn("0"), zeroPath);
  // Both the call and the queued work sit inside the capture, since a message could come from
  // either of them.
  const std::string output = capturedAtFullLevel([&] {
    off->record(Kind::bootstrap, {{"sources", "3"}});
    executor.runUntilIdle();
  });
  EXPECT_FALSE(fs::exists(zeroPath));
  EXPECT_EQ(off->url(), std::nullopt);
  EXPECT_EQ(output, "");

  const fs::path onPath = dir / "on.jsonl";
  auto on = makeLog(isEnvironmentSwitchOn(""), onPath);
  on->record(Kind::bootstrap, {{"sources", "3"}});
  executor.runUntilIdle();
  EXPECT_EQ(readLines(onPath).size(), 1u);
  // The last path is stored as well as the event, so the file can be found again through the
  // defaults. The test with the blocked folder shows that a failed write leaves this entry unset.
  EXPECT_EQ(defaults.string(UIAutomationEventLog::kLastPathKey), onPath.string());
}

TEST_F(UIAutomationEventLogTest, ABlankLogPathMeansTheTemporaryFolder) {
  EXPECT_EQ(UIAutomationFlags::logPathFromValue("  "), std::nullopt);
  EXPECT_EQ(UIAutomationFlags::logPathFromValue(" \n\t"), std::nullopt);
  EXPECT_EQ(UIAutomationFlags::logPathFromValue(std::nullopt), std::nullopt);
  EXPECT_EQ(UIAutomationFlags::logPathFromValue(" /tmp/x.jsonl\n"), "/tmp/x.jsonl");

  // With neither a log path nor a temporary folder given, the log falls back to the private
  // temporary directory. That lies outside the fixture's folder, so the test has to remove the
  // file itself.
  auto log = makeLog(true, std::nullopt);
  log->record(Kind::setSwitch);
  executor.runUntilIdle();
  const fs::path expected = platform::privateTemporaryDirectory() / defaultName;
  EXPECT_EQ(log->url(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(expected.c_str(), &info), 0);
  // The mask strips the file type bits and keeps the permissions: 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  fs::remove(expected);
}

TEST_F(UIAutomationEventLogTest, DataIsTrimmedAndEmptyEntriesAreDropped) {
  const fs::path path = dir / "log.jsonl";
  auto log = makeLog(true, path);
  // Keys and values are trimmed first and judged afterwards. " a " with " b " becomes "a":"b",
  // "d\n" with "\te" becomes "d":"e", while "c" loses its place for a blank value and the blank
  // key takes "value" with it.
  log->record(Kind::pipelineGate, {{" a ", " b "}, {"c", "  "}, {"  ", "value"}, {"d\n", "\te"}});
  // The single entry is dropped, and the line then has no "data" member at all, exactly like the
  // event below that was recorded without data.
  log->record(Kind::timelineReload, {{"c", "  "}});
  log->record(Kind::queueDrain);
  executor.runUntilIdle();
  EXPECT_EQ(readLines(path), (std::vector<std::string>{
                                 R"({"t":1735689600.0,"kind":"pipelineGate","data":{"a":"b","d":"e"}})",
                                 R"({"t":1735689600.0,"kind":"timelineReload"})",
                                 R"({"t":1735689600.0,"kind":"queueDrain"})",
                             }));
}

// Calls the trimming step directly, without a file. For keys that collide after trimming, just the
// number of entries is fixed; which of the two values survives is left open.
TEST(UIAutomationEventLogPayload, NormalisedPayload) {
  EXPECT_EQ(UIAutomationEventLog::normalizedPayload({{" a ", " b "}, {"c", "  "}}),
            (UIAutomationEvent::Data{{"a", "b"}}));
  EXPECT_EQ(UIAutomationEventLog::normalizedPayload({}), UIAutomationEvent::Data{});
  // Two keys that trim to the same text leave one entry.
  EXPECT_EQ(UIAutomationEventLog::normalizedPayload({{"k", "1"}, {" k", "2"}}).size(), 1u);
}

TEST_F(UIAutomationEventLogTest, MissingFoldersAreCreated) {
  // Two levels are missing here, so creating just the direct parent would not be enough.
  const fs::path path = dir / "deep" / "er" / "log.jsonl";
  auto log = makeLog(true, path);
  log->record(Kind::watcherLifecycle, {{"state", "started"}});
  executor.runUntilIdle();
  EXPECT_EQ(readLines(path).size(), 1u);
}

TEST_F(UIAutomationEventLogTest, AnExistingFileIsReplacedByAnEmptyOne) {
  const fs::path path = dir / "log.jsonl";
  std::ofstream(path) << "from an earlier run\n";
  auto log = makeLog(true, path);
  log->record(Kind::modeRestore);
  executor.runUntilIdle();
  // Comparing the whole text, not the split lines, also shows that the old content is gone and
  // that the line ends with a newline.
  EXPECT_EQ(readFile(path), "{\"t\":1735689600.0,\"kind\":\"modeRestore\"}\n");
}

TEST_F(UIAutomationEventLogTest, TimesAreTakenWhenRecordIsCalledAndLinesKeepCallOrder) {
  const fs::path path = dir / "log.jsonl";
  auto log = makeLog(true, path);
  log->record(Kind::epochTransition,
              {{"subsystem", "pipeline"}, {"from", "1"}, {"to", "2"}, {"setId", "s/1"}});
  // The clock moves between the two calls and the test runs the executor after both. A time read
  // while writing, after the move, would give the first event 1735689601.5 instead of
  // 1735689600.0.
  clock.advance(1500ms);
  log->record(Kind::itemsMutated, {{"count", "4"}});
  executor.runUntilIdle();
  const auto lines = readLines(path);
  // Stops the test here if a line is missing, because the next statements index both.
  ASSERT_EQ(lines.size(), 2u);
  const auto first = UIAutomationEvent::fromJson(nlohmann::json::parse(lines[0]));
  const auto second = UIAutomationEvent::fromJson(nlohmann::json::parse(lines[1]));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, Kind::epochTransition);
  EXPECT_EQ(first->t, 1735689600.0);
  // The expected entries are listed in key order, which differs from the order in which they were
  // recorded.
  EXPECT_EQ(first->data, (UIAutomationEvent::Data{
                             {"from", "1"}, {"setId", "s/1"}, {"subsystem", "pipeline"}, {"to", "2"}}));
  EXPECT_NE(lines[0].find("\"s/1\""), std::string::npos);  // slashes unescaped
  EXPECT_EQ(second->kind, Kind::itemsMutated);
  // A half second has an exact double form even at this size, so plain equality holds without a
  // tolerance.
  EXPECT_EQ(second->t, 1735689601.5);
}

TEST_F(UIAutomationEventLogTest, AFolderThatCannotBeMadeWarnsAndTheNextEventTriesAgain) {
  // A regular file takes the name the parent folder needs, which makes creating that folder fail.
  std::ofstream(dir / "blocker") << "a file where a folder should be\n";
  const fs::path path = dir / "blocker" / "log.jsonl";
  auto log = makeLog(true, path);
  const std::string output = capturedAtFullLevel([&] {
    log->record(Kind::bootstrap);
    executor.runUntilIdle();
  });
  EXPECT_NE(output.find(".performance - "), std::string::npos) << output;
  EXPECT_NE(output.find("UIAutomationEventLog failed: "), std::string::npos) << output;
  // Neither url() nor the stored path names a file that could not be opened.
  EXPECT_EQ(log->url(), std::nullopt);
  EXPECT_FALSE(defaults.contains(UIAutomationEventLog::kLastPathKey));

  fs::remove(dir / "blocker");
  log->record(Kind::bootstrap);
  executor.runUntilIdle();
  EXPECT_EQ(log->url(), path);
  // One line, not two: the event whose write failed is lost, and the retry writes just the new
  // one.
  EXPECT_EQ(readLines(path).size(), 1u);
}

TEST_F(UIAutomationEventLogTest, TheOpenFileIsKeptForTheWholeRun) {
  const fs::path path = dir / "log.jsonl";
  auto log = makeLog(true, path);
  log->record(Kind::chatBudget);
  executor.runUntilIdle();
  clock.advance(10s);
  log->record(Kind::onlineRequest);
  executor.runUntilIdle();
  // Opening a path replaces what is there, as the test with the earlier file shows. Two lines
  // after separate runs of the executor thus mean that the second write did not start the file
  // afresh.
  EXPECT_EQ(readLines(path).size(), 2u);
}

// These names are what stands in the files as "kind", so renaming one changes the format that
// readers depend on. Each must convert to a kind and back to the same text.
TEST(UIAutomationEvent, KindsUseTheirCaseNamesAndReadBack) {
  for (const char* name : {"bootstrap", "setSwitch", "epochTransition", "watcherLifecycle", "queueDrain",
                           "timelineReload", "modeRestore", "pipelineGate", "itemsMutated", "manualSummary",
                           "chatBudget", "onlineRequest", "onlineAdaptive", "pipelineTerminalFailure",
                           "chunkProjection", "pipelineStageProgress", "timelineFailurePresentation"}) {
    auto kind = uiAutomationEventKindFromString(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(toString(*kind), name);
  }
  EXPECT_EQ(UIAutomationEvent::fromJson(nlohmann::json::parse(R"({"t":1,"kind":"unknownKind"})")),
            std::nullopt);
  // A value that is not a string makes the whole event unreadable; the entry is not skipped or
  // converted.
  EXPECT_EQ(
      UIAutomationEvent::fromJson(nlohmann::json::parse(R"({"t":1,"kind":"bootstrap","data":{"a":1}})")),
      std::nullopt);
  // A missing "data" member is allowed and stays distinct from an empty set of entries.
  auto event = UIAutomationEvent::fromJson(nlohmann::json::parse(R"({"t":2.5,"kind":"chunkProjection"})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, std::nullopt);
}

// Uses the process-wide log, so it can hold only when the variable is unset outside. The final
// record() has no check after it: the call just has to return on a log that is off.
TEST(UIAutomationFlags, TestRunsHaveTheLogOff) {
  if (std::getenv(UIAutomationFlags::kEnabledVariable) != nullptr) GTEST_SKIP() << "switched on outside";
  EXPECT_FALSE(UIAutomationFlags::enabled());
  EXPECT_FALSE(UIAutomationEventLog::shared().enabled());
  UIAutomationEventLog::shared().record(Kind::bootstrap, {{"a", "b"}});
}

TEST(UIAutomationFlagsDeathTest, TheEnvironmentDecidesSwitchAndPath) {
  // This style runs the test binary again for the child. The variables set there do not reach the
  // other tests, and nothing the parent has already read from its environment is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(UIAutomationFlags::kEnabledVariable, "1", 1);
        setenv(UIAutomationFlags::kLogPathVariable, "  /somewhere/log.jsonl \n", 1);
        const bool ok =
            UIAutomationFlags::enabled() && UIAutomationFlags::logPath() == "/somewhere/log.jsonl";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
