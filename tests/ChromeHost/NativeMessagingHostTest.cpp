/*
 * Runs NativeMessagingHost over real descriptors in a temporary directory. run stores the input in
 * a file, lets processMessages read it and returns what was written; replies splits that into
 * bodies. Clips land in the folder of world_.files, whose container and move failure the tests set
 * to provoke errors. Several tests put a good frame after a bad one: its reply, or the lack of
 * one, shows whether the loop went on.
 */
#include "ChromeHost/NativeMessagingHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChromeHost/FrameTestSupport.h"
#include "ClipperShared/ClipTestSupport.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::frame;
using testing_support::lengthPrefix;

// Replies are compared as text, so the order of the keys matters: "error" comes before "success".
const std::string kInvalid = R"({"error":"Invalid message","success":false})";
const std::string kSuccess = R"({"success":true})";

// Owns one descriptor and closes it at the end of its scope. Copying is ruled out because two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1, which is not closed.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class NativeMessagingHostTest : public ::testing::Test {
 protected:
  // Runs the loop over the bytes as its whole input; returns what it wrote.
  std::string run(const std::string& input) {
    const fs::path in = world_.temp.path() / "input";
    // The stream is a temporary, so the file is flushed and closed before the next line opens it.
    std::ofstream(in, std::ios::binary) << input;
    FileDescriptor inputFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    run(inputFd.get());
    // Moving by zero only reports the position: how many bytes the host took from the input.
    inputOffset_ = ::lseek(inputFd.get(), 0, SEEK_CUR);
    return output();
  }

  void run(int inputFd) {
    const fs::path out = world_.temp.path() / "output";
    // Truncated on each run, so output() holds the replies of the last run only, while clips add
    // up over a test.
    FileDescriptor outputFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    NativeMessagingHost(inputFd, outputFd.get(), world_.files, clock_).processMessages();
  }

  std::string output() const { return testing_support::readText(world_.temp.path() / "output"); }

  std::vector<std::string> replies(const std::string& input) {
    const auto bodies = testing_support::replyBodies(run(input));
    EXPECT_TRUE(bodies.has_value());
    // The check above does not stop the test, so a malformed output becomes an empty list here.
    return bodies.value_or(std::vector<std::string>{});
  }

  std::vector<std::string> clipFiles() const {
    return testing_support::sortedEntryNames(world_.files.clipsFolder());
  }

  // extra goes in before the closing brace, so it has to start with a comma.
  static std::string message(const std::string& extra = "") {
    return R"({"url":"https://example.com/a","title":"T","content":"C")" + extra + "}";
  }

  // dump sorts the keys, which gives the same order as kInvalid.
  static std::string failure(const std::string& text) {
    return json{{"success", false}, {"error", text}}.dump();
  }

  testing_support::ClipWorld world_;
  // Declared before the clock, which is built from it.
  platform::ManualExecutor executor_;
  platform::ManualClock clock_{executor_};
  off_t inputOffset_ = 0;
};

TEST_F(NativeMessagingHostTest, AnswersAnInvalidFrameThenWritesTheNextClip) {
  // Valid JSON of 16 bytes that is no clip; the size is checked because the prefix below spells it
  // out as 0x10.
  const std::string body = "[1,2,3,4,5,6,78]";
  ASSERT_EQ(body.size(), 16u);
  const std::string input =
      std::string("\x10\x00\x00\x00", 4) + body + frame(testing_support::kAcceptanceMessage);
  const std::string out = run(input);

  // The prefixes are the lengths of the two replies, 0x2B for 43 bytes and 0x10 for 16. The
  // explicit count of 4 keeps the zero bytes, at which a plain literal would end.
  const std::string expected =
      std::string("\x2B\x00\x00\x00", 4) + kInvalid + std::string("\x10\x00\x00\x00", 4) + kSuccess;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(clipFiles(), std::vector<std::string>{std::string(testing_support::kAcceptanceFileName)});
}

TEST_F(NativeMessagingHostTest, EndsWithoutReplyWhenAFrameIsEmptyOrCutShort) {
  // The tails are a zero length with a good frame after it, two of the four length bytes, and 39
  // of 40 announced bytes. After each, only the first frame has its reply.
  for (const std::string& tail : {lengthPrefix(0) + frame(message()), std::string("\x05\x00", 2),
                                  lengthPrefix(40) + std::string(39, ' ')}) {
    EXPECT_EQ(replies(frame(message()) + tail), std::vector<std::string>{kSuccess});
  }
  EXPECT_EQ(run(""), "");
}

TEST_F(NativeMessagingHostTest, AnswersMessagesThatAreNoClipAndServesTheNextFrame) {
  // Among these are a number too large for a double and a byte that is never valid in UTF-8; the
  // second reply shows that the loop went on.
  for (const std::string& body :
       {message(R"(,"starred":"yes")"), std::string("[1,2]"), std::string(R"({"url":"u","title":"t"})"),
        std::string("not json"), std::string("\"hello\""), message(R"(,"metadata":[])"),
        message(R"(,"metadata":{"n":1e400})"),
        std::string("{\"url\":\"\xff\",\"title\":\"\",\"content\":\"\"}")}) {
    EXPECT_EQ(replies(frame(body) + frame(message())), (std::vector<std::string>{kInvalid, kSuccess}))
        << body;
  }
}

TEST_F(NativeMessagingHostTest, AnswersWriterFailuresWithTheirTexts) {
  EXPECT_EQ(replies(frame(R"({"url":"","title":"T","content":"C"})")),
            std::vector<std::string>{failure("Could not canonicalize URL")});
  // The URL is refused before the clips folder is made.
  EXPECT_FALSE(fs::exists(world_.files.clipsFolder()));

  world_.files.moveFailure = "no room";
  EXPECT_EQ(replies(frame(message())), std::vector<std::string>{failure("Write failed: no room")});
  // Cleared so that the next failure can only come from the missing container.
  world_.files.moveFailure.reset();

  const fs::path container = *world_.files.container;
  world_.files.container.reset();
  EXPECT_EQ(replies(frame(message())), std::vector<std::string>{failure("Storage unavailable")});

  // The folder cannot be created: no writer error, so the host calls it unexpected.
  std::ofstream(world_.temp.path() / "file") << "x";
  world_.files.container = world_.temp.path() / "file";
  const auto bodies = replies(frame(message()));
  ASSERT_EQ(bodies.size(), 1u);
  const json reply = json::parse(bodies[0]);
  EXPECT_EQ(reply["success"], false);
  // Only the start is fixed; the rest depends on the error met.
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Unexpected error: ")) << reply;
  world_.files.container = container;
}

TEST_F(NativeMessagingHostTest, TwoMessagesGiveTwoFilesAndTwoRepliesInOrder) {
  // Differs from message() in its URL alone, which is enough for a file of its own.
  const std::string second = R"({"url":"https://example.com/b","title":"T","content":"C"})";
  EXPECT_EQ(replies(frame(message()) + frame(second)), (std::vector<std::string>{kSuccess, kSuccess}));
  EXPECT_EQ(clipFiles().size(), 2u);
}

TEST_F(NativeMessagingHostTest, RefusesALengthAboveTheBrowsersLimitWithoutReadingTheBody) {
  EXPECT_EQ(NativeMessagingHost::kMaximumMessageLength, 67'108'864u);
  // One byte over the limit of 64 times 1024 times 1024. The good frame behind it gets no reply,
  // so the loop ends here.
  const std::string input = lengthPrefix(67'108'865) + frame(message());
  EXPECT_EQ(replies(input), std::vector<std::string>{kInvalid});
  // Only the four length bytes were read.
  EXPECT_EQ(inputOffset_, 4);
  EXPECT_TRUE(clipFiles().empty());
}

TEST_F(NativeMessagingHostTest, ReadsABodyOfExactlyTheLimit) {
  // A clip message padded with white space after its object: still one JSON text.
  std::string body = message();
  body.resize(NativeMessagingHost::kMaximumMessageLength, ' ');
  const std::string input =
      frame(body) + frame(R"({"url":"https://example.com/b","title":"T","content":"C"})");
  // The second reply shows that the host took exactly the announced bytes and found the next
  // prefix.
  EXPECT_EQ(replies(input), (std::vector<std::string>{kSuccess, kSuccess}));
  EXPECT_EQ(clipFiles().size(), 2u);
}

TEST_F(NativeMessagingHostTest, ReadsFramesThatArriveInPieces) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  FileDescriptor readEnd(pipeFds[0]);
  const std::string input = frame(message()) + frame(message(R"(,"starred":"no")"));
  // Pieces of three bytes split even the length prefix. The thread closes its end when done, which
  // gives the host the end of input it needs to stop.
  std::thread writer([&input, writeFd = pipeFds[1]] {
    for (std::size_t at = 0; at < input.size(); at += 3) {
      const std::size_t count = std::min<std::size_t>(3, input.size() - at);
      if (::write(writeFd, input.data() + at, count) != static_cast<ssize_t>(count)) break;
    }
    ::close(writeFd);
  });
  run(readEnd.get());
  writer.join();
  EXPECT_EQ(testing_support::replyBodies(output()), (std::vector<std::string>{kSuccess, kInvalid}));
}

TEST_F(NativeMessagingHostTest, WritesEachReplyAsFourLengthBytesAndTheCompactText) {
  const fs::path out = world_.temp.path() / "replies";
  FileDescriptor outputFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Only writeResponse is used, so no input is needed.
  NativeMessagingHost host(-1, outputFd.get(), world_.files, clock_);
  EXPECT_TRUE(host.writeResponse(NativeResponse{.success = true}));
  // A reply that cannot be encoded is left out.
  EXPECT_TRUE(host.writeResponse(NativeResponse{.success = false, .error = std::string("\xff", 1)}));
  // The unencodable reply left no bytes, not even a prefix, though its call returned true.
  EXPECT_EQ(testing_support::readText(out), std::string("\x10\x00\x00\x00", 4) + kSuccess);

  // Opened for reading only, so the write fails and the call has to report it.
  FileDescriptor closed(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(NativeMessagingHost(-1, closed.get(), world_.files, clock_)
                   .writeResponse(NativeResponse{.success = true}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
