/*
 * Feeds the input to the host's message loop through in-memory files that stand in for the pipes,
 * then judges what the run left behind. Clip files in the container are loaded back with the clip
 * reader, and the output is cut into reply frames whose number must match a separate walk of the
 * same input. The file system, executor and clock are statics shared by all calls in the process,
 * so the container is removed after each run and calls must not overlap.
 */
#include "ChromeHost/NativeMessagingFuzzInput.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ChromeHost/NativeMessagingHost.h"
#include "ClipperShared/ClipFileSystem.h"
#include "ClipperShared/NativeClipMessage.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/PlatformError.h"
#include "core/json/JsonCoding.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {

namespace {

// The process's own file system, with the container in a folder of this process under TMPDIR.
class FuzzClipFileSystem final : public DefaultClipFileSystem {
 public:
  // An empty TMPDIR counts as unset. With process id 41 and no TMPDIR the container is
  // /tmp/quorvel-host-fuzz-41, so fuzzers running side by side don't delete each other's clips.
  FuzzClipFileSystem() {
    const char* base = std::getenv("TMPDIR");
    container_ = std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                 ("quorvel-host-fuzz-" + std::to_string(::getpid()));
  }
  std::optional<std::filesystem::path> containerURL(std::string_view) override { return container_; }
  // The same files without waiting for the disk: a clip that lasts through a crash is not what is
  // tested here, and a flush per input would hold the fuzzer up past its time limit.
  void writeAtomically(const std::filesystem::path& path, std::string_view bytes) override {
    std::error_code error;
    // The link itself is looked at, not its target, so a dangling link also counts as taken. A
    // look-up that fails for a reason other than absence gives another type and is refused too.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
      throw std::filesystem::filesystem_error("write", path, std::make_error_code(std::errc::file_exists));
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream throws nothing by default, so this one test covers both a failed open and a
    // failed write.
    if (!file)
      throw std::filesystem::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
  }
  void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Replaces an existing file at the new name, as the base class does, but leaves out its sync
    // of the folder.
    std::filesystem::rename(from, to);
  }
  const std::filesystem::path& container() const { return container_; }

 private:
  std::filesystem::path container_;
};

// An anonymous in-memory file holding the bytes, read from the start; -1 when it cannot be made.
int memoryFileWith(std::string_view bytes) {
  const int fd = ::memfd_create("quorvel-host-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A count of 0 is treated as a failure as well, so the loop cannot spin without progress.
    if (count <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(count);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The host's writes leave the offset at the end of the file, so without the seek back to 0 nothing
// would be read. The descriptor stays open for the caller to close.
std::string memoryFileText(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

struct ExpectedReplies {
  std::size_t count = 0;
  bool endsTooLarge = false;
};

// The frames as the browser meant them, walked without the host.
ExpectedReplies expectedRepliesOf(std::string_view input) {
  ExpectedReplies expected;
  std::size_t at = 0;
  // at never passes input.size(), so the subtraction cannot wrap. On a little-endian machine the
  // bytes 02 00 00 00 'h' 'i' 00 00 00 00 give length 2, move at to 6 and count one reply; the
  // length of 0 that follows ends the walk. Bodies aren't looked into, because one that is no
  // valid message is still owed a reply.
  while (input.size() - at >= sizeof(std::uint32_t)) {
    std::uint32_t length = 0;
    std::memcpy(&length, input.data() + at, sizeof length);
    at += sizeof length;
    if (length == 0) break;
    if (length > NativeMessagingHost::kMaximumMessageLength) {
      // The host answers an oversized length once and then stops, so it adds one reply and nothing
      // after it counts.
      ++expected.count;
      expected.endsTooLarge = true;
      break;
    }
    if (input.size() - at < length) break;
    at += length;
    ++expected.count;
  }
  return expected;
}

std::optional<std::string> checkWrittenClips(const std::filesystem::path& container,
                                             const platform::Clock& clock) {
  std::error_code error;
  // When no clip was written the container may not exist: the constructor then sets error, the
  // loop is skipped and the check passes.
  for (std::filesystem::recursive_directory_iterator it(container, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    try {
      (void)ChromeClipEnvelope::load(it->path(), clock);
    } catch (const PlatformError&) {
      // A clip the intake refuses (no content, an address it cannot canonicalise) is still a file.
    } catch (const std::exception& failure) {
      return "a clip file the clip reader cannot read: " + std::string(failure.what());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkNativeMessagingInput(std::string_view input) {
  static FuzzClipFileSystem files;
  static platform::ManualExecutor executor;
  static const platform::ManualClock clock(executor);

  const int inputFd = memoryFileWith(input);
  const int outputFd = ::memfd_create("quorvel-host-fuzz-out", MFD_CLOEXEC);
  if (inputFd < 0 || outputFd < 0) {
    // One of the two may have been opened before the other failed, and it must not leak into later
    // inputs.
    if (inputFd >= 0) ::close(inputFd);
    if (outputFd >= 0) ::close(outputFd);
    return "no in-memory file for the pipe";
  }
  // Reading at the end of an in-memory file returns 0, which the host takes as the end of input,
  // so the loop finishes without a peer closing a pipe.
  NativeMessagingHost(inputFd, outputFd, files, clock).processMessages();
  const std::string output = memoryFileText(outputFd);
  ::close(inputFd);
  ::close(outputFd);

  // The clips must be checked before the folder is removed, and the result is held back until
  // afterwards so that a failure doesn't leave files for the next input.
  std::optional<std::string> failure = checkWrittenClips(files.container(), clock);
  std::error_code ignored;
  std::filesystem::remove_all(files.container(), ignored);
  if (failure) return failure;

  const ExpectedReplies expected = expectedRepliesOf(input);
  std::size_t replies = 0;
  std::size_t at = 0;
  std::optional<NativeResponse> last;
  while (at < output.size()) {
    if (output.size() - at < sizeof(std::uint32_t)) return "a reply frame cut short in its length";
    std::uint32_t length = 0;
    std::memcpy(&length, output.data() + at, sizeof length);
    at += sizeof length;
    if (output.size() - at < length) return "a reply frame shorter than its length";
    try {
      last = JsonDecoder::decode<NativeResponse>(std::string_view(output).substr(at, length));
    } catch (const std::exception& error) {
      return "a reply frame that holds no reply: " + std::string(error.what());
    }
    // Equality catches both bad shapes: success true with an error text, and success false without
    // one.
    if (last->success == last->error.has_value()) return "a reply both failed and successful, or neither";
    at += length;
    ++replies;
  }
  if (replies != expected.count)
    return std::to_string(replies) + " replies to " + std::to_string(expected.count) + " frames";
  // Bodies that cannot be decoded get the same text, so finding it somewhere proves nothing; it
  // must be in the last reply, the one after which the host stops.
  if (expected.endsTooLarge && (!last || last->error != NativeMessagingHost::kInvalidMessageText))
    return "a length above the cap not answered \"Invalid message\"";
  return std::nullopt;
}

}  // namespace quorvel
