/*
 * Serves the browser one frame at a time: a length and body are read, the body is decoded and
 * written as a clip file, and one reply frame goes out before the next read. Failures while
 * handling a message become replies, whereas the end of the input, an oversized length or a failed
 * write ends the loop. No state is kept between frames except the position in the input stream, so
 * each frame must be consumed exactly.
 */
#include "ChromeHost/NativeMessagingHost.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "ClipperShared/WebClipWriter.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/json/JsonCoding.h"

namespace quorvel {

namespace {

// A body is read in pieces of this size, so memory follows the bytes that really arrive.
constexpr std::size_t kReadChunk = 64 * 1024;

// Up to count bytes appended to buffer; fewer only at the end of input or on a read error.
void readUpTo(int fd, std::string& buffer, std::size_t count) {
  while (count > 0) {
    const std::size_t chunk = std::min(count, kReadChunk);
    const std::size_t start = buffer.size();
    buffer.resize(start + chunk);
    const ssize_t got = ::read(fd, buffer.data() + start, chunk);
    // A signal interrupted the read before any byte arrived: the unused growth is undone and the
    // same piece is asked for again, with count unchanged.
    if (got < 0 && errno == EINTR) {
      buffer.resize(start);
      continue;
    }
    // Trims the buffer to what arrived. A read error gives -1, clamped to 0 here, so the bytes
    // gathered earlier stay intact.
    buffer.resize(start + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) return;
    count -= static_cast<std::size_t>(got);
  }
}

// A pipe may take part of the bytes, so the loop carries on from where the last write stopped.
// False means the frame may be partly written and the stream is no longer usable.
bool writeAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

NativeMessagingHost::NativeMessagingHost(int inputFd, int outputFd, ClipFileSystem& fileManager,
                                         const platform::Clock& clock)
    : inputFd_(inputFd), outputFd_(outputFd), fileManager_(fileManager), clock_(clock) {}

void NativeMessagingHost::processMessages() {
  while (true) {
    Frame frame = readMessage();
    if (frame.status == FrameStatus::inputEnded) return;
    if (frame.status == FrameStatus::tooLarge) {
      // The result of the write is ignored because the loop ends either way.
      writeResponse(NativeResponse{.success = false, .error = std::string(kInvalidMessageText)});
      return;
    }
    if (!writeResponse(handleMessage(frame.body))) return;
  }
}

NativeMessagingHost::Frame NativeMessagingHost::readMessage() {
  std::string prefix;
  readUpTo(inputFd_, prefix, sizeof(std::uint32_t));
  if (prefix.size() < sizeof(std::uint32_t)) return {};
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  if (length == 0) return {};
  // Tested before any of the body is read: 67108864 is still accepted, 67108865 is not.
  if (length > kMaximumMessageLength) return {.status = FrameStatus::tooLarge};

  Frame frame{.status = FrameStatus::message};
  readUpTo(inputFd_, frame.body, length);
  // A body cut short is dropped here, so handleMessage never sees half a message.
  if (frame.body.size() < length) return {};
  return frame;
}

bool NativeMessagingHost::writeResponse(const NativeResponse& response) {
  std::string text;
  try {
    // Encoding finishes before the first byte is written, so a failure leaves the output between
    // two frames and the loop can go on.
    text = JsonEncoder::encode(response);
  } catch (const std::exception&) {
    return true;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  char prefix[sizeof length];
  std::memcpy(prefix, &length, sizeof length);
  return writeAll(outputFd_, prefix, sizeof prefix) && writeAll(outputFd_, text.data(), text.size());
}

NativeResponse NativeMessagingHost::handleMessage(std::string_view body) {
  try {
    // Nothing is written until the whole body has decoded. The handlers run from the specific to
    // the general: the last one would otherwise take a malformed message and prefix its text as an
    // unexpected error.
    const auto message = JsonDecoder::decode<NativeClipMessage>(body);
    WebClipWriter::write(message, fileManager_, clock_);
    return NativeResponse{.success = true};
  } catch (const DecodingError&) {
    return NativeResponse{.success = false, .error = std::string(kInvalidMessageText)};
  } catch (const WebClipWriterError& error) {
    return NativeResponse{.success = false, .error = error.errorDescription()};
  } catch (...) {
    return NativeResponse{
        .success = false,
        .error = std::string(kUnexpectedErrorPrefix) + describeException(std::current_exception())};
  }
}

}  // namespace quorvel
