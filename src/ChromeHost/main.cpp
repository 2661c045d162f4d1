// The native-messaging host a Chromium-family browser starts with its message pipes on standard
// input and output. It reads no arguments: the browser passes its own, which mean nothing here.
#include <csignal>

#include "ChromeHost/NativeMessagingHost.h"
#include "platform/Clock.h"

int main() {
  // A browser that went away closes the pipe: the failed write ends the loop, and the process
  // ends with status 0 instead of being killed.
  std::signal(SIGPIPE, SIG_IGN);
  quorvel::NativeMessagingHost host(0, 1, quorvel::ClipFileSystem::defaultService(),
                                    quorvel::platform::Clock::system());
  host.processMessages();
  return 0;
}
