// The delay texts of gate details and the clamp of the loop's computed waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "pipeline/PipelineLoopSteps.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

// Checks two pure functions of the orchestrator with value tables: one turns a delay in seconds
// into the text shown to the user, the other bounds a computed wait. Each table row carries its
// input and the exact result, and one parameterized test compares the two, so a new edge case only
// needs a new row. Both tables include negative and not-a-number inputs, which must still give a
// usable result.
struct GateDelayCase {
  double seconds;
  std::string text;
};

class FormatGateDelayTable : public ::testing::TestWithParam<GateDelayCase> {};

TEST_P(FormatGateDelayTable, FormatsTheDelay) {
  EXPECT_EQ(StrictPipelineOrchestrator::formatGateDelay(GetParam().seconds), GetParam().text);
}

// Fractions round up, so a wait still running never reads as zero: 0.0004 s gives 1ms and 12.3 s
// gives 13s. Rounding comes before the split into minutes, so 59.2 becomes 60 and reads "1m 0s",
// never "60s". Minutes don't roll over into hours. The last row shows a cap: 16666666666666 * 60 +
// 40 is 10^15 seconds.
INSTANTIATE_TEST_SUITE_P(Delays, FormatGateDelayTable,
                         ::testing::Values(GateDelayCase{0, "0s"}, GateDelayCase{-1, "0s"},
                                           GateDelayCase{std::numeric_limits<double>::quiet_NaN(), "0s"},
                                           GateDelayCase{std::numeric_limits<double>::infinity(), "0s"},
                                           GateDelayCase{0.0004, "1ms"}, GateDelayCase{0.25, "250ms"},
                                           GateDelayCase{1, "1s"}, GateDelayCase{12.3, "13s"},
                                           GateDelayCase{59, "59s"}, GateDelayCase{59.2, "1m 0s"},
                                           GateDelayCase{61.2, "1m 2s"}, GateDelayCase{3600, "60m 0s"},
                                           GateDelayCase{1e300, "16666666666666m 40s"}));

struct GateWaitCase {
  std::chrono::duration<double> computed;
  std::chrono::nanoseconds wait;
};

class ClampedWaitTable : public ::testing::TestWithParam<GateWaitCase> {};

TEST_P(ClampedWaitTable, StaysBetweenFiftyMillisecondsAndTwoSeconds) {
  EXPECT_EQ(StrictPipelineOrchestrator::LoopSteps::clampedWait(GetParam().computed), GetParam().wait);
}

// NaN compares false with both bounds, so a plain two-sided comparison would let it through; it
// has to end at the lower bound. 2s is itself allowed.
INSTANTIATE_TEST_SUITE_P(Waits, ClampedWaitTable,
                         ::testing::Values(GateWaitCase{30s, 2s}, GateWaitCase{0.01s, 50ms},
                                           GateWaitCase{-3s, 50ms},
                                           GateWaitCase{std::chrono::duration<double>(std::nan("")), 50ms},
                                           GateWaitCase{0.75s, 750ms}, GateWaitCase{2s, 2s}));

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
