// The millisecond writer of internet date-times over its whole range: the same text as the
// system-clock form where both reach, and far-future stored markers written as they are.
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/clips/ChromeClipEnvelope.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using std::chrono::sys_time;
using namespace std::chrono_literals;

TEST(InternetDateTimeMilliseconds, WritesUtcWithThreeFractionDigits) {
  const std::pair<sys_time<milliseconds>, std::string> cases[] = {
      {sys_days{std::chrono::year(2025) / 3 / 1} + 9h + 30min, "2025-03-01T09:30:00.000Z"},
      {sys_days{std::chrono::year(2025) / 3 / 1} + 9h + 30min + 500ms, "2025-03-01T09:30:00.500Z"},
      {sys_time<milliseconds>(0ms), "1970-01-01T00:00:00.000Z"},
      {sys_time<milliseconds>(-1ms), "1969-12-31T23:59:59.999Z"},
      // The terminal retry marker lies beyond what a system-clock time can hold.
      {sys_time<milliseconds>(253402300799000ms), "9999-12-31T23:59:59.000Z"},
      {sys_days{std::chrono::year(1) / 1 / 1} + 7ms, "0001-01-01T00:00:00.007Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(formatInternetDateTimeMilliseconds(time), text);
}

TEST(InternetDateTimeMilliseconds, AgreesWithTheSystemClockFormWhereBothReach) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1740821400));
  for (const auto offset : {0ns, 499999ns, 500000000ns, 999999999ns, -1ns, -1000000001ns}) {
    const auto time = base + offset;
    EXPECT_EQ(formatInternetDateTimeMilliseconds(std::chrono::floor<milliseconds>(time)),
              formatInternetDateTimeWithFractionalSeconds(time))
        << offset.count();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
