// The framing the helper programs speak on their standard input and output (HelperProcess's other
// end): a 64-bit length in the machine's byte order, then that many bytes. Header-only and
// dependent on nothing but the C library, so that the helper programs link nothing of the
// project's but this.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::platform {

// The bytes, or false at the end of the input (endedBefore: after none of them) or on any failure.
inline bool readExactly(int input, char* bytes, std::size_t count, bool& endedBefore) {
  std::size_t done = 0;
  endedBefore = false;
  while (done < count) {
    const ssize_t got = ::read(input, bytes + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      endedBefore = got == 0 && done == 0;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

inline bool writeAll(int output, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t wrote = ::write(output, bytes, count);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    count -= static_cast<std::size_t>(wrote);
  }
  return true;
}

enum class FrameRead { frame, endedBetweenFrames, failed };

// The next frame into bytes: failed for one longer than maxBytes or cut short. Throws
// std::bad_alloc when there is no room for its bytes.
inline FrameRead readFrame(int input, std::uint64_t maxBytes, std::string& bytes) {
  std::uint64_t length = 0;
  bool ended = false;
  if (!readExactly(input, reinterpret_cast<char*>(&length), sizeof length, ended)) {
    return ended ? FrameRead::endedBetweenFrames : FrameRead::failed;
  }
  if (length > maxBytes) return FrameRead::failed;
  bytes.resize(static_cast<std::size_t>(length));
  return readExactly(input, bytes.data(), bytes.size(), ended) ? FrameRead::frame : FrameRead::failed;
}

inline bool writeLength(int output, std::uint64_t length) {
  return writeAll(output, reinterpret_cast<const char*>(&length), sizeof length);
}

inline bool writeFrame(int output, std::string_view bytes) {
  return writeLength(output, bytes.size()) && writeAll(output, bytes.data(), bytes.size());
}

}  // namespace quorvel::platform
