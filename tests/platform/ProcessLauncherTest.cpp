// The system launcher's run that reads a program's output, with real programs of the base system,
// and what the programs it starts hold of this process's descriptors.
#include "platform/ProcessLauncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/LaunchedDescriptors.h"
#include "support/TempDir.h"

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

// A launch tells what became of the program within its wait: its exit status (a signal's as 128
// plus the signal), still running (it goes on, reaped when it ends), or not started at all.
TEST(ProcessLauncherTest, ALaunchTellsTheStatusItEndedWithOrThatItStillRuns) {
  ProcessLauncher& launcher = ProcessLauncher::system();
  struct Case {
    std::vector<std::string> arguments;
    LaunchOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{"true"}, LaunchOutcome::exitedWith(0)},
      {{"sh", "-c", "exit 4"}, LaunchOutcome::exitedWith(4)},
      {{"sh", "-c", "kill -9 $$"}, LaunchOutcome::exitedWith(128 + 9)},
      {{"quorvel-test-no-such-program"}, LaunchOutcome{}},
      {{}, LaunchOutcome{}},
      {{"sleep", "3"}, LaunchOutcome::running()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.back());
    // Long enough for any of them to end, except the one that sleeps.
    const std::chrono::milliseconds wait = c.outcome == LaunchOutcome::running() ? 200ms : 30s;
    const LaunchOutcome outcome = launcher.launch(c.arguments, wait);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(outcome.succeeded(),
              c.outcome.kind != LaunchOutcome::Kind::notStarted &&
                  (c.outcome.kind == LaunchOutcome::Kind::stillRunning || c.outcome.status == 0));
  }
}

// asio opens and accepts its sockets without close-on-exec, as some libraries open their files: a
// program started by any of the launcher's three ways holds none of them, only its standard streams.
TEST(ProcessLauncherTest, AStartedProgramHoldsNoneOfTheCallersSocketsOrFiles) {
  testing_support::TempDir dir;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int file = ::open((dir / "open.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

  ProcessLauncher& launcher = ProcessLauncher::system();
  EXPECT_EQ(testing_support::descriptorsOfALaunchedProgram(launcher), std::vector<std::string>{});
  const std::vector<std::string> list = {"sh", "-c", "ls /proc/$$/fd"};
  EXPECT_EQ(launcher.runCapturingOutput(list, 30s), "0\n1\n2\n");
  const std::optional<ProcessLauncher::RunOutput> reported = launcher.runReportingOutput(list);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->standardOutput, "0\n1\n2\n");
  ::close(file);
  ::close(listener);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
