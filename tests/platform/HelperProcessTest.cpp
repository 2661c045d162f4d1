// A program of our own in a process of its own: it answers over its socket, holds none of the
// caller's other descriptors (a copy of a connection's socket kept that connection open), and
// tells how it ended.
#include "platform/HelperProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/AtomicFile.h"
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
  while (process.receive(&c, 1) && c != '\n') line += c;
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
  ASSERT_TRUE(process->send("ping\n"));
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
  EXPECT_FALSE(aborting->receive(&byte, 1));
  EXPECT_EQ(aborting->end().rfind("signal 6 (", 0), 0u);

  EXPECT_EQ(HelperProcess::start(dir / "missing", failure), nullptr);
  EXPECT_NE(failure.find("missing"), std::string::npos) << failure;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
