/*
 * Drives the startup trace with a manual clock and executor, so printed lines and signposts can be
 * compared exactly. Marks are posted to a serial queue and take effect when the executor runs;
 * text then goes to a line writer and signposts to a sink. Tests therefore post, run the executor
 * and only then look at the results, while moving the clock forward brings on the delayed report.
 * The switch tests use the static entry points instead, where the environment decides whether a
 * state exists at all.
 */
#include "core/diagnostics/StartupTrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/settings/EnvironmentSwitch.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/Signpost.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kDash = " \u2014 ";

class StartupTraceTest : public ::testing::Test {
 protected:
  std::shared_ptr<StartupTrace::State> makeState(StartupTrace::State::LineWriter writer) {
    return StartupTrace::State::create(
        clock, std::make_unique<platform::SerialQueue>("trace", executor),
        platform::SignpostLog("ch.halvenor.Quorvel", "startup", true, sink, clock), std::move(writer));
  }
  // The default writer appends to the fixture's lines and captures this, so a state made here must
  // not write after the fixture is gone.
  std::shared_ptr<StartupTrace::State> makeState() {
    return makeState([this](std::string_view line) { lines.emplace_back(line); });
  }

  // The executor comes first because the clock is constructed with it.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  platform::SignpostSink sink;
  std::vector<std::string> lines;
};

TEST(StartupTraceSwitch, AbsentOrZeroIsOffAnythingElseIsOn) {
  EXPECT_FALSE(isEnvironmentSwitchOn(std::nullopt));
  EXPECT_FALSE(isEnvironmentSwitchOn("0"));
  // Only an absent variable or exactly "0" means off. An empty value, "00", " 0" and even "false"
  // switch the trace on, since the text is not interpreted.
  EXPECT_TRUE(isEnvironmentSwitchOn(""));
  EXPECT_TRUE(isEnvironmentSwitchOn("1"));
  EXPECT_TRUE(isEnvironmentSwitchOn("00"));
  EXPECT_TRUE(isEnvironmentSwitchOn(" 0"));
  EXPECT_TRUE(isEnvironmentSwitchOn("false"));
}

TEST(StartupTraceSwitch, OffMarksPrintNothingAndCreateNoState) {
  // A variable set by the caller would switch the trace on for this whole process, so the test
  // could not see the off state.
  if (std::getenv(StartupTrace::kEnvironmentVariable) != nullptr) GTEST_SKIP() << "trace switched on outside";
  CaptureStderr();
  StartupTrace::begin("S");
  StartupTrace::event("E", "detail");
  StartupTrace::end("S");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(StartupTrace::enabled());
  EXPECT_EQ(StartupTrace::existingState(), nullptr);
}

// The switch is read once per process, so its other values are tried in child processes.
TEST(StartupTraceSwitchDeathTest, ZeroLeavesTheTraceOff) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would inherit a
  // switch value already read by an earlier test, and the setenv below would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(StartupTrace::kEnvironmentVariable, "0", 1);
        StartupTrace::event("A");
        std::fputs(StartupTrace::existingState() == nullptr ? "no state" : "state", stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^no state$");
}

TEST(StartupTraceSwitchDeathTest, AnEmptyValueSwitchesTheTraceOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::_Exit does not wait for queued work, so the child drains the queue before leaving. The
  // exit code tells whether the report was scheduled, and the pattern checks the printed line.
  EXPECT_EXIT(
      {
        setenv(StartupTrace::kEnvironmentVariable, "", 1);
        StartupTrace::event("A");
        auto state = StartupTrace::existingState();
        if (state) state->queue().drain();
        std::fflush(stderr);
        std::_Exit(state && state->isReportScheduled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^\\.startup - \\[Startup \\+[0-9]+ms\\] A\n$");
}

TEST_F(StartupTraceTest, AFirstEventWithoutDetailPrintsItsNameAtZero) {
  auto state = makeState(StartupTrace::State::writeToStandardError);
  CaptureStderr();
  state->postEvent("A", std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(GetCapturedStderr(), ".startup - [Startup +0ms] A\n");
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, platform::SignpostType::event);
  EXPECT_EQ(records[0].name, "StartupEvent");
  // A single event has no partner to be matched with, so it uses the shared exclusive id; spans
  // get an id of their own.
  EXPECT_EQ(records[0].id, platform::kSignpostIdExclusive);
  EXPECT_EQ(records[0].message, "A");
  EXPECT_EQ(records[0].subsystem, "ch.halvenor.Quorvel");
  EXPECT_EQ(records[0].category, "startup");
}

TEST_F(StartupTraceTest, AnEmptyDetailPrintsNoSeparatorButItsSignpostKeepsOne) {
  auto state = makeState();
  state->postEvent("A", "");
  state->postEvent("B", "x");
  executor.runUntilIdle();
  EXPECT_EQ(lines, (std::vector<std::string>{".startup - [Startup +0ms] A\n",
                                             ".startup - [Startup +0ms] B" + kDash + "x\n"}));
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  // The signpost tells an empty detail from an absent one: "" leaves the dash after the name,
  // while std::nullopt gives the bare name. The printed line looks the same for both.
  EXPECT_EQ(records[0].message, "A" + kDash);
  EXPECT_EQ(records[1].message, "B" + kDash + "x");
}

TEST_F(StartupTraceTest, ASpanPrintsBeginAndEndWithItsDurationAndSignposts) {
  auto state = makeState(StartupTrace::State::writeToStandardError);
  CaptureStderr();
  state->postBegin("S", std::nullopt);
  // The begin is processed before the clock moves, so it is stamped +0ms and the span lasts the
  // full 120 ms.
  executor.runUntilIdle();
  clock.advance(120ms);
  state->postEnd("S", "ok");
  executor.runUntilIdle();
  EXPECT_EQ(GetCapturedStderr(),
            ".startup - [Startup +0ms] S begin\n"
            ".startup - [Startup +120ms] S end" +
                kDash + "120ms" + kDash + "ok\n");

  std::vector<platform::SignpostRecord> spans;
  for (const auto& record : sink.records()) {
    if (record.name == "StartupSpan") spans.push_back(record);
  }
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].type, platform::SignpostType::begin);
  EXPECT_EQ(spans[0].message, "S");
  EXPECT_EQ(spans[1].type, platform::SignpostType::end);
  // The signpost carries the duration but not the detail "ok", which appears only in the printed
  // line.
  EXPECT_EQ(spans[1].message, "S (120ms)");
  // The shared id is what pairs an end with its begin.
  EXPECT_EQ(spans[0].id, spans[1].id);
  EXPECT_NE(spans[0].id, platform::kSignpostIdExclusive);
  EXPECT_EQ(state->durationsMs(), (std::map<std::string, std::int64_t>{{"S", 120}}));
  EXPECT_TRUE(state->openSpanNames().empty());
}

TEST_F(StartupTraceTest, ElapsedTimesAreTheFloorOfWholeMilliseconds) {
  auto state = makeState();
  state->postBegin("S", "d");
  executor.runUntilIdle();
  // 2999 microseconds are 2.999 ms and must print as 2ms; rounding would give 3ms.
  clock.advance(std::chrono::microseconds(2999));
  state->postEnd("S", std::nullopt);
  executor.runUntilIdle();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ".startup - [Startup +0ms] S begin" + kDash + "d\n");
  EXPECT_EQ(lines[1], ".startup - [Startup +2ms] S end" + kDash + "2ms\n");
  EXPECT_EQ(sink.records().front().message, "S" + kDash + "d");
}

TEST_F(StartupTraceTest, EndingASpanNeverBegunPrintsMissingBeginAndRecordsNothing) {
  auto state = makeState();
  // An end without a begin has no start time to measure from, so the line says so and no duration
  // is stored. A stored one would turn up in the report.
  state->postEnd("T", std::nullopt);
  state->postEnd("U", "why");
  executor.runUntilIdle();
  EXPECT_EQ(lines,
            (std::vector<std::string>{".startup - [Startup +0ms] T end (missing begin)\n",
                                      ".startup - [Startup +0ms] U end (missing begin)" + kDash + "why\n"}));
  EXPECT_TRUE(state->durationsMs().empty());
  for (const auto& record : sink.records()) EXPECT_NE(record.name, "StartupSpan");
}

TEST_F(StartupTraceTest, TheTraceClockStartsAtTheState) {
  // These five seconds pass before the state exists and must not count: the event reads +7ms, not
  // +5007ms.
  clock.advance(5s);
  auto state = makeState();
  clock.advance(7ms);
  state->postEvent("A", std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(lines, (std::vector<std::string>{".startup - [Startup +7ms] A\n"}));
}

TEST_F(StartupTraceTest, ASecondBeginReplacesTheOpenSpan) {
  auto state = makeState();
  state->postBegin("S", std::nullopt);
  executor.runUntilIdle();
  clock.advance(50ms);
  // The start time is overwritten, so the end 10 ms later records 10, not the 60 ms since the
  // first begin.
  state->postBegin("S", std::nullopt);
  executor.runUntilIdle();
  clock.advance(10ms);
  state->postEnd("S", std::nullopt);
  state->postBegin("Open", std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(state->durationsMs(), (std::map<std::string, std::int64_t>{{"S", 10}}));
  EXPECT_EQ(state->openSpanNames(), (std::vector<std::string>{"Open"}));
}

TEST_F(StartupTraceTest, OneReportThirtySecondsAfterTheFirstMark) {
  auto state = makeState();
  // Creating the state schedules nothing; the first mark does, and the thirty seconds run from
  // there.
  EXPECT_FALSE(state->isReportScheduled());
  state->postBegin("B", std::nullopt);
  executor.runUntilIdle();
  EXPECT_TRUE(state->isReportScheduled());
  clock.advance(40ms);
  state->postEnd("B", std::nullopt);
  state->postBegin("Never ended", std::nullopt);
  executor.runUntilIdle();
  lines.clear();

  // The first mark was at 0 and 40 ms have passed, so this reaches 29999 ms, one short of the
  // report. The next step of 1 ms delivers it without a separate executor run.
  clock.advance(29959ms);
  EXPECT_TRUE(lines.empty());
  clock.advance(1ms);
  // The span that never ended is left out, since it has no duration.
  EXPECT_EQ(lines,
            (std::vector<std::string>{".startup - [Startup +30000ms] Startup report" + kDash + "B=40ms\n"}));

  // Marks after the report still print; no second report follows.
  state->postEvent("Late", std::nullopt);
  executor.runUntilIdle();
  clock.advance(120s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], ".startup - [Startup +30000ms] Late\n");
}

TEST_F(StartupTraceTest, AReportWithoutSpansSaysSo) {
  auto state = makeState();
  state->postEvent("Only", std::nullopt);
  executor.runUntilIdle();
  clock.advance(30s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], ".startup - [Startup +30000ms] Startup report" + kDash + "No spans recorded.\n");
}

TEST_F(StartupTraceTest, FourteenSpansReportTheTwelveLongestWithTiesInNameOrder) {
  auto state = makeState();
  // Spans named n01..n14 lasting 1..14 ms, plus two ties.
  for (int i = 1; i <= 14; ++i) {
    const std::string name = (i < 10 ? "n0" : "n") + std::to_string(i);
    state->postBegin(name, std::nullopt);
    executor.runUntilIdle();
    clock.advance(std::chrono::milliseconds(i));
    state->postEnd(name, std::nullopt);
    executor.runUntilIdle();
  }
  lines.clear();
  // The spans took 1 + 2 + ... + 14 = 105 ms together, so the report due 30 s after the first mark
  // falls within this step.
  clock.advance(30s);
  ASSERT_EQ(lines.size(), 1u);
  // The text before "Startup report" holds the elapsed time and is cut off, leaving the ranking to
  // compare. The two shortest, n01 and n02, drop out.
  EXPECT_EQ(
      lines[0].substr(lines[0].find("Startup report")),
      "Startup report" + kDash +
          "n14=14ms, n13=13ms, n12=12ms, n11=11ms, n10=10ms, n09=9ms, n08=8ms, n07=7ms, n06=6ms, n05=5ms, "
          "n04=4ms, n03=3ms\n");
}

TEST(StartupTraceReport, EqualDurationsAppearInNameOrderAndOnlyTwelveAreKept) {
  std::map<std::string, std::int64_t> durations;
  // Fourteen equal entries and one longer make fifteen. zz leads despite its name because duration
  // counts first; a to k fill the other eleven places, and l, m and n are cut.
  for (char c = 'a'; c <= 'n'; ++c) durations[std::string(1, c)] = 5;
  durations["zz"] = 9;
  EXPECT_EQ(StartupTrace::State::reportDetail(durations),
            "zz=9ms, a=5ms, b=5ms, c=5ms, d=5ms, e=5ms, f=5ms, g=5ms, h=5ms, i=5ms, j=5ms, k=5ms");
  EXPECT_EQ(StartupTrace::State::reportDetail({}), "No spans recorded.");
  EXPECT_EQ(StartupTrace::State::reportDetail({{"B", 1}, {"A", 1}}), "A=1ms, B=1ms");
}

TEST_F(StartupTraceTest, ADestroyedStateWritesNoReport) {
  auto state = makeState();
  state->postEvent("A", std::nullopt);
  executor.runUntilIdle();
  // This drops the test's only reference while the report is still pending. The scheduled work
  // must not keep the state alive, or a second line would appear once the thirty seconds are over.
  state.reset();
  clock.advance(31s);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
