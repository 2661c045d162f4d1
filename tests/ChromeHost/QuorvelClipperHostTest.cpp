// The built host program, started as a browser starts it: pipes on standard input and output, the
// browser's own arguments, and the test's data home for the clip folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChromeHost/FrameTestSupport.h"
#include "ClipperShared/ClipTestSupport.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "platform/SystemPaths.h"

extern char** environ;

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;
using testing_support::frame;
using testing_support::lengthPrefix;

constexpr const char* kHostPath = QUORVEL_CLIPPER_HOST_PATH;

struct HostRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;
};

// Runs the host with the input already waiting in its standard-input pipe (so the input is never
// written to a process that has gone) and reads its standard output to the end. Without
// readOutput the reading end is closed before the host starts.
HostRun runHost(const std::string& input, bool readOutput = true) {
  HostRun run;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  // Room for the whole input before anyone reads it.
  if (::fcntl(in[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(input.size())) return run;
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
  ::close(in[1]);
  if (!readOutput) {
    ::close(out[0]);
    out[0] = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // As a browser starts it: the extension's origin and a window handle, which mean nothing here.
  std::vector<std::string> arguments = {kHostPath, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                                        "--parent-window=0"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kHostPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    if (out[0] >= 0) ::close(out[0]);
    return run;
  }

  if (out[0] >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class QuorvelClipperHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder the program resolves from the test's own data home.
    const auto container = platform::appGroupContainer("group.ch.halvenor.Quorvel");
    ASSERT_TRUE(container.has_value());
    clips_ = *container / "WebClips";
    fs::remove_all(clips_);
  }

  std::vector<std::string> clipFiles() const { return testing_support::sortedEntryNames(clips_); }

  fs::path clips_;
};

TEST_F(QuorvelClipperHostTest, AnswersEachFrameAndWritesTheClipIntoTheSharedFolder) {
  const std::string input =
      std::string("\x10\x00\x00\x00", 4) + "[1,2,3,4,5,6,78]" + frame(testing_support::kAcceptanceMessage);
  const HostRun run = runHost(input);
  EXPECT_EQ(run.status, 0);

  const auto bodies = testing_support::replyBodies(run.output);
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->size(), 2u);
  EXPECT_EQ(run.output.substr(0, 4), std::string("\x2B\x00\x00\x00", 4));
  EXPECT_EQ(json::parse((*bodies)[0]), json::parse(R"({"success":false,"error":"Invalid message"})"));
  EXPECT_EQ(run.output.substr(4 + 43, 4), std::string("\x10\x00\x00\x00", 4));
  EXPECT_EQ((*bodies)[1], R"({"success":true})");

  ASSERT_EQ(clipFiles(), std::vector<std::string>{std::string(testing_support::kAcceptanceFileName)});
  const fs::path file = clips_ / testing_support::kAcceptanceFileName;
  const json clip = testing_support::readJson(file);
  EXPECT_EQ(clip.size(), 6u);
  EXPECT_EQ(clip["url"], "HTTPS://Example.com:443/a/?utm_source=x&b=2#f");
  EXPECT_EQ(clip["canonical_url"], "https://example.com/a?b=2");
  EXPECT_EQ(clip["stable_id"], "url:39bd791a2952a31558ccdcd51bdde25b84b1858ae2b8f4b595e2876a0209a8e3");
  EXPECT_EQ(clip["timestamp"], "2025-03-04T09:15:27Z");
  EXPECT_EQ(ChromeClipEnvelope::load(file).stableId, clip["stable_id"]);
}

TEST_F(QuorvelClipperHostTest, EndsWithStatusZeroAndNoOutputOnAnEmptyOrBrokenFrame) {
  for (const std::string& input : {std::string(), lengthPrefix(0), std::string("\x10\x00", 2),
                                   lengthPrefix(40) + R"({"url":"https://example.com/",)"}) {
    const HostRun run = runHost(input);
    EXPECT_EQ(run.status, 0) << input.size();
    EXPECT_EQ(run.output, "") << input.size();
  }
  EXPECT_TRUE(clipFiles().empty());
}

TEST_F(QuorvelClipperHostTest, RefusesAnOverlongFrameWithOneReplyAndEnds) {
  const HostRun run = runHost(lengthPrefix(67'108'865) + std::string(1000, '{'));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, lengthPrefix(43) + R"({"error":"Invalid message","success":false})");
}

TEST_F(QuorvelClipperHostTest, AClosedOutputEndsTheProgramWithStatusZeroAndTheClipStays) {
  const HostRun run = runHost(frame(testing_support::kAcceptanceMessage) +
                                  frame(R"({"url":"https://example.com/b","title":"T","content":"C"})"),
                              /*readOutput=*/false);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(clipFiles(), std::vector<std::string>{std::string(testing_support::kAcceptanceFileName)});
}

TEST(QuorvelClipperHostProgram, IsBuiltWhereTheHostManifestNamesIt) {
  EXPECT_EQ(
      fs::path(kHostPath).lexically_normal(),
      (fs::path(QUORVEL_MAIN_PROGRAM_DIR) / "../libexec/quorvel/QuorvelClipperHost").lexically_normal());
  EXPECT_TRUE(fs::exists(kHostPath));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
