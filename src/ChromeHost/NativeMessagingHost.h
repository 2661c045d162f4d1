// The native-messaging host's message loop: reads length-prefixed clip messages from the browser
// on one descriptor, writes each clip file with the clip writer, and answers each message on the
// other descriptor. Nothing but reply frames is ever written there, and nothing is logged: the
// browser reads that descriptor as its message pipe.
#pragma once

#include <cstdint>
#include <string>

#include "ClipperShared/ClipFileSystem.h"
#include "ClipperShared/NativeClipMessage.h"

namespace quorvel {

namespace platform {
class Clock;
}

class NativeMessagingHost {
 public:
  // The most a Chromium-family browser sends to a host in one message. A longer length is no
  // message of theirs, and reading it whole would let a 4-byte prefix claim 4 GiB of memory.
  static constexpr std::uint32_t kMaximumMessageLength = 64u * 1024u * 1024u;

  static constexpr std::string_view kInvalidMessageText = "Invalid message";
  static constexpr std::string_view kUnexpectedErrorPrefix = "Unexpected error: ";

  enum class FrameStatus {
    message,     // body holds the whole body
    inputEnded,  // end of input, a frame cut short, or a length of 0
    tooLarge,    // a length above kMaximumMessageLength; the body is left unread
  };

  struct Frame {
    FrameStatus status = FrameStatus::inputEnded;
    std::string body;
  };

  // The descriptors stay open and owned by the caller.
  NativeMessagingHost(int inputFd, int outputFd, ClipFileSystem& fileManager, const platform::Clock& clock);

  // Serves frames until the input ends, a frame is too long (answered "Invalid message": the
  // stream cannot be read in step again) or a reply cannot be written (the browser went away).
  void processMessages();

  // One frame: a 4-byte body length in native byte order, then the body, read in pieces as it
  // arrives rather than allocated whole up front.
  Frame readMessage();

  // One reply frame; false when it could not be written whole. A reply that cannot be encoded is
  // not written, and counts as written.
  bool writeResponse(const NativeResponse& response);

  // The reply to one message body; writes the clip file on the way.
  NativeResponse handleMessage(std::string_view body);

 private:
  int inputFd_;
  int outputFd_;
  ClipFileSystem& fileManager_;
  const platform::Clock& clock_;
};

}  // namespace quorvel
