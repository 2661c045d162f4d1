// One running program per user: the first start listens on a local socket in a private per-user
// folder, and a later start hands its links to it over that socket (UTF-8, one per line, answered
// with "ok") instead of running a second time. The program's entry point uses it; what the lines
// mean is the caller's business.
#pragma once

#include "platform/FileLock.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::platform {

class LocalInstanceChannel {
 public:
  // What one connection may bring; more is cut off, never buffered.
  static constexpr std::size_t kMaxBytesPerConnection = 64 * 1024;
  static constexpr std::size_t kMaxLinksPerConnection = 32;
  // The running instance's whole answer once it has taken a connection's links.
  static constexpr std::string_view kAcknowledgement = "ok";
  static constexpr std::string_view kRuntimeFolderName = "quorvel";
  static constexpr std::string_view kSocketFileName = "instance.socket";
  // Held by the listening instance for its whole life, so a socket file left behind is known to be
  // stale and two starts at the same moment never both listen.
  static constexpr std::string_view kLockFileName = "instance.lock";

  // One connection's links in the order sent, neither parsed nor checked; possibly none. Called on
  // the channel's own thread, one connection at a time; the peer gets its answer when it returns.
  using LinksHandler = std::function<void(std::vector<std::string> links)>;

  struct Options {
    // The folder of the socket; channelDirectory() when empty. Made with mode 0700 when missing;
    // used only when it is a folder of ours closed to others.
    std::filesystem::path folder;
    // The only user whose processes may talk to us, and whose instance we hand links to.
    uid_t peerUid = ::getuid();
    // How long one exchange may take, on either side, before it is given up.
    std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(10);
  };

  enum class Outcome {
    // This process is the first instance; start accepting().
    listening,
    // The running instance took the links and answered "ok": this start ends.
    handedOver,
    // An instance listens but gave no "ok" in time (stopped, or too busy): nothing is known to
    // have been delivered, and this process must not listen beside it.
    unanswered,
  };

  struct Start {
    Outcome outcome = Outcome::listening;
    // Set exactly when listening.
    std::unique_ptr<LocalInstanceChannel> channel;
  };

  // $XDG_RUNTIME_DIR/quorvel when XDG_RUNTIME_DIR is an absolute folder of ours that others cannot
  // write to, else privateTemporaryDirectory(). Created with mode 0700 when missing; throws
  // std::runtime_error when it is a link, not ours or open to others.
  static std::filesystem::path channelDirectory();

  // Hands the links to the running instance of the user when one listens, else listens itself:
  // a socket file there is removed first only when connecting to it failed, it is a socket and it
  // is ours. Links that hold a line break or would pass either limit are not sent. Throws
  // std::runtime_error (or std::system_error) when the folder is unsafe, something other than our
  // socket sits at the socket's name, or the socket cannot be made.
  static Start start(const std::vector<std::string>& links, Options options);
  static Start start(const std::vector<std::string>& links) { return start(links, Options{}); }

  // Stops accepting, removes the socket file (when it is still the one made here) and lets the
  // next start listen.
  ~LocalInstanceChannel();
  LocalInstanceChannel(const LocalInstanceChannel&) = delete;
  LocalInstanceChannel& operator=(const LocalInstanceChannel&) = delete;

  // Starts the thread that takes connections; until then they wait in the socket's backlog. Once.
  void startAccepting(LinksHandler handler);

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  LocalInstanceChannel(Options options, std::filesystem::path socketPath, FileLock lock, int listenFd,
                       dev_t socketDevice, ino_t socketInode);

  void acceptLoop();
  void serve(int connection);

  Options options_;
  std::filesystem::path socketPath_;
  // Let go last, as the channel ends.
  std::optional<FileLock> lock_;
  int listenFd_;
  // Which file the socket is, so that the destructor never removes another instance's.
  dev_t socketDevice_;
  ino_t socketInode_;
  int wakeFds_[2] = {-1, -1};
  LinksHandler handler_;
  std::thread acceptor_;
};

}  // namespace quorvel::platform
