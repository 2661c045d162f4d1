// A program of our own in a process of its own: it answers over its socket, holds none of the
// caller's other descriptors (a copy of a connection's socket kept that connection open), tells how
// it ended; a request past its deadline stops there, its memory limit holds, and every process
// still running ends with the caller. A pool of waiting processes reaps one that ends while it
// waits.
#include "platform/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/HelperProcessPool.h"
#include "support/ChildProcesses.h"
#include "support/ForkedChild.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// A shell script as a program the test can start.
fs::path script(const testing_support::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  writeFileAtomically(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::string receiveLine(HelperProcess& process) {
  std::string line;
  char c = 0;
  while (process.receive(&c, 1) == HelperProcess::Transfer::done && c != '\n') line += c;
  return line;
}

TEST(HelperProcess, AnswersOverItsSocketAndHoldsNoneOfTheCallersOtherDescriptors) {
  testing_support::TempDir dir;
  // Opened without close-on-exec, as some libraries open theirs.
  const int inherited = ::open((dir / "open.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(inherited, 0);
  const std::string fd = std::to_string(inherited);
  std::string failure;
  std::unique_ptr<HelperProcess> process = HelperProcess::start(
      script(dir, "echo",
             "read line; echo \"got $line\"; [ -e /proc/$$/fd/" + fd + " ] && echo held || echo free"),
      failure);
  ::close(inherited);
  ASSERT_NE(process, nullptr) << failure;
  ASSERT_EQ(process->send("ping\n"), HelperProcess::Transfer::done);
  EXPECT_EQ(receiveLine(*process), "got ping");
  EXPECT_EQ(receiveLine(*process), "free");
  EXPECT_EQ(process->end(), "exit status 0");
}

TEST(HelperProcess, TellsHowItEnded) {
  testing_support::TempDir dir;
  std::string failure;
  // Ends by itself once its input ends.
  std::unique_ptr<HelperProcess> reader =
      HelperProcess::start(script(dir, "reader", "cat >/dev/null; exit 3"), failure);
  ASSERT_NE(reader, nullptr) << failure;
  EXPECT_EQ(reader->end(), "exit status 3");
  EXPECT_EQ(reader->end(), "exit status 3");

  std::unique_ptr<HelperProcess> aborting =
      HelperProcess::start(script(dir, "aborting", "kill -ABRT $$"), failure);
  ASSERT_NE(aborting, nullptr) << failure;
  char byte = 0;
  EXPECT_EQ(aborting->receive(&byte, 1), HelperProcess::Transfer::ended);
  EXPECT_EQ(aborting->end().rfind("signal 6 (", 0), 0u);

  EXPECT_EQ(HelperProcess::start(dir / "missing", failure), nullptr);
  EXPECT_NE(failure.find("missing"), std::string::npos) << failure;
}

using Transfer = HelperProcess::Transfer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A process that never answers, or never reads, fails the request at its deadline, not later; it
// runs until it is killed.
TEST(HelperProcess, ARequestPastItsDeadlineStopsThere) {
  testing_support::TempDir dir;
  struct Row {
    std::string name;
    std::string body;
    bool sending;
  };
  const std::vector<Row> rows = {
      {"a process that reads and never answers", "cat >/dev/null", false},
      {"a process that never reads", "exec sleep 1000", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string failure;
    std::unique_ptr<HelperProcess> process = HelperProcess::start(script(dir, "stuck", row.body), failure);
    ASSERT_NE(process, nullptr) << failure;
    const auto began = steady_clock::now();
    const auto deadline = began + milliseconds(200);
    Transfer transfer = Transfer::done;
    if (row.sending) {
      // Far more than a socket's buffer holds.
      transfer = process->send(std::string(16 << 20, 'x'), deadline);
    } else {
      ASSERT_EQ(process->send("page\n", deadline), Transfer::done);
      char byte = 0;
      transfer = process->receive(&byte, 1, deadline);
    }
    EXPECT_EQ(transfer, Transfer::pastDeadline);
    EXPECT_GE(steady_clock::now() - began, milliseconds(200));
    EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(process->kill(), "signal 9 (Killed)");
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// dd asks for one 128 MB block at once: past a 32 MB limit it cannot have it.
TEST(HelperProcess, AProcessCannotGrowPastItsMemoryLimit) {
  testing_support::TempDir dir;
  const auto program =
      script(dir, "grows", "read line; exec dd if=/dev/zero of=/dev/null bs=128M count=1 2>/dev/null");
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "unlimited");
    std::string failure;
    std::unique_ptr<HelperProcess> process = HelperProcess::start(program, failure);
    ASSERT_NE(process, nullptr) << failure;
    if (limited) {
      ASSERT_TRUE(process->limitMemory(32 << 20));
    }
    ASSERT_EQ(process->send("go\n"), Transfer::done);
    char byte = 0;
    EXPECT_EQ(process->receive(&byte, 1), Transfer::ended);
    EXPECT_EQ(process->end(), limited ? "exit status 1" : "exit status 0");
    EXPECT_EQ(process->exitStatus(), limited ? 1 : 0);
  }
}
#endif

// The program's way out when it runs no exit handlers: every process it started is killed and
// reaped, and their owners find them ended; a start after that (a thread putting a new reader in the
// place of one just killed) starts nothing that could outlive the program. In a child of its own,
// since a process that ended its helpers starts no more.
TEST(HelperProcess, EndAllEndsEveryProcessStillRunningAndStartsNoneAfter) {
  testing_support::TempDir dir;
  const std::filesystem::path stuck = script(dir, "stuck", "exec sleep 1000");
  const testing_support::ChildRun run = testing_support::runInChild({}, [&] {
    std::vector<std::unique_ptr<HelperProcess>> processes;
    for (int i = 0; i < 3; ++i) {
      std::string failure;
      processes.push_back(HelperProcess::start(stuck, failure));
      if (processes.back() == nullptr) {
        ADD_FAILURE() << failure;
        return 1;
      }
    }
    HelperProcess::endAll();
    for (const auto& process : processes) {
      EXPECT_TRUE(testing_support::reapedWithin(process->pid(), milliseconds(0)));
      char byte = 0;
      EXPECT_EQ(process->receive(&byte, 1), Transfer::ended);
      EXPECT_EQ(process->end(), "signal 9 (Killed)");
    }
    std::string failure;
    EXPECT_EQ(HelperProcess::start(stuck, failure), nullptr);
    EXPECT_EQ(failure, stuck.string() + ": the program is ending");
    // The script is "stuck" until it runs sleep.
    EXPECT_TRUE(testing_support::childProcesses("stuck").empty());
    EXPECT_TRUE(testing_support::childProcesses("sleep").empty());
    return 0;
  });
  testing_support::expectChildPassed(run);
}

TEST(HelperProcessPool, AWaitingProcessThatEndsIsReapedAtOnceAndNotGivenOut) {
  testing_support::TempDir dir;
  HelperProcessPool pool(2);
  std::string failure;
  std::unique_ptr<HelperProcess> first = HelperProcess::start(script(dir, "cat", "exec cat"), failure);
  std::unique_ptr<HelperProcess> second = HelperProcess::start(script(dir, "cat", "exec cat"), failure);
  std::unique_ptr<HelperProcess> third = HelperProcess::start(script(dir, "cat", "exec cat"), failure);
  ASSERT_TRUE(first && second && third) << failure;
  const pid_t killed = first->pid();
  const pid_t kept = second->pid();
  const pid_t beyond = third->pid();
  pool.giveBack(std::move(first));
  pool.giveBack(std::move(second));
  // Past the number kept: ended at once.
  pool.giveBack(std::move(third));
  EXPECT_TRUE(testing_support::reapedWithin(beyond, milliseconds(0)));
  EXPECT_EQ(pool.waitingCount(), 2u);

  // Killed from outside while it waits: no zombie until the next request.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_TRUE(testing_support::reapedWithin(killed, std::chrono::seconds(10)));
  std::unique_ptr<HelperProcess> taken = pool.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->pid(), kept);
  EXPECT_EQ(pool.take(), nullptr);
  ASSERT_EQ(taken->send("ping\n"), Transfer::done);
  EXPECT_EQ(receiveLine(*taken), "ping");
}

// A process given back holding more than the pool's bound is ended instead of kept waiting: what a
// large request left in it goes back to the system, and the next request starts a fresh one.
TEST(HelperProcessPool, AProcessHoldingMoreThanTheBoundIsEndedInsteadOfKept) {
  testing_support::TempDir dir;
  constexpr std::size_t kBound = std::size_t{32} << 20;
  HelperProcessPool pool(2, kBound);
  std::string failure;
  std::unique_ptr<HelperProcess> small =
      HelperProcess::start(script(dir, "small", "echo ready; read line; echo \"$line\""), failure);
  // The shell keeps the 64 MB it read in a variable while it waits.
  std::unique_ptr<HelperProcess> large = HelperProcess::start(
      script(dir, "large", "v=$(head -c 64000000 /dev/zero | tr '\\0' x); echo ready; read line"), failure);
  ASSERT_TRUE(small && large) << failure;
  EXPECT_EQ(receiveLine(*small), "ready");
  EXPECT_EQ(receiveLine(*large), "ready");
  ASSERT_TRUE(small->residentBytes().has_value());
  EXPECT_LT(*small->residentBytes(), kBound);
  EXPECT_GT(large->residentBytes().value_or(0), kBound);
  const pid_t kept = small->pid();
  const pid_t ended = large->pid();
  pool.giveBack(std::move(large));
  pool.giveBack(std::move(small));
  EXPECT_TRUE(testing_support::reapedWithin(ended, milliseconds(0)));
  EXPECT_EQ(pool.waitingCount(), 1u);
  std::unique_ptr<HelperProcess> taken = pool.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->pid(), kept);
  ASSERT_EQ(taken->send("ping\n"), Transfer::done);
  EXPECT_EQ(receiveLine(*taken), "ping");
  taken->end();
  EXPECT_EQ(taken->residentBytes(), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
