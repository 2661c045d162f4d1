// The system launcher's run that reads a program's output, with real programs of the base system.
#include "platform/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

TEST(ProcessLauncherTest, CapturesTheOutputOfASuccessfulRunWithEmptyInput) {
  ProcessLauncher& launcher = ProcessLauncher::system();
  EXPECT_EQ(launcher.runCapturingOutput({"printf", "chromium.desktop\\n"}, 10s), "chromium.desktop\n");
  // Standard input is empty, so a reader of it ends at once.
  EXPECT_EQ(launcher.runCapturingOutput({"cat"}, 10s), "");
}

TEST(ProcessLauncherTest, FailedMissingOrOverlongRunsGiveNothing) {
  ProcessLauncher& launcher = ProcessLauncher::system();
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"false"},
      {"sh", "-c", "echo partial; exit 3"},
      {"quorvel-test-no-such-program"},
      {"head", "-c", std::to_string(ProcessLauncher::kMaxCapturedOutput + 1), "/dev/zero"},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments.back());
    EXPECT_EQ(launcher.runCapturingOutput(arguments, 10s), std::nullopt);
  }
  EXPECT_EQ(launcher
                .runCapturingOutput(
                    {"head", "-c", std::to_string(ProcessLauncher::kMaxCapturedOutput), "/dev/zero"}, 10s)
                ->size(),
            ProcessLauncher::kMaxCapturedOutput);
}

TEST(ProcessLauncherTest, ProgramStillRunningAtTheTimeoutIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ProcessLauncher::system().runCapturingOutput({"sleep", "60"}, 100ms), std::nullopt);
  // Far below the program's own minute: the run ended by the kill, not by the program.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
