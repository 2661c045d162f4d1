// A program the app starts while the web server serves (an opener of a file or link, a tool)
// holds none of the server's sockets: asio opens its listeners and accepts its connections without
// close-on-exec, so a program that inherited them would keep the port and connections nobody
// serves open for as long as it ran.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "support/ChildProcesses.h"
#include "support/LaunchedDescriptors.h"
#include "support/RawTcpClient.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveToEnd;
using testing_support::driveUntil;

// The sockets this process holds.
int openSockets() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  while (const dirent* entry = ::readdir(folder)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
      ++count;
  }
  ::closedir(folder);
  return count;
}

// Whether a new socket can take the port on 127.0.0.1 (as the next start of the app would), and
// whether anything still takes connections there.
struct PortState {
  int bindError = 0;
  bool connects = false;
};
PortState portState(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PortState state;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  state.connects = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.bindError = errno;
  ::close(taker);
  return state;
}

class WebServerLaunchedProgramsTest : public testing::Test, protected testing_support::WebRouteTableWorld {};

TEST_F(WebServerLaunchedProgramsTest, AProgramStartedWhileTheServerServesHoldsNoneOfItsSockets) {
  const std::uint16_t port = startBrowserListener();
  startLoopbackListener();
  // A connection the server has accepted and keeps open, its request not yet whole.
  const int before = openSockets();
  testing_support::RawTcpClient client("127.0.0.1", port, true);
  client.send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(driveUntil(manual, [&] { return openSockets() >= before + 2; }));

  platform::ProcessLauncher& launcher = platform::ProcessLauncher::system();
  EXPECT_EQ(testing_support::descriptorsOfALaunchedProgram(launcher), std::vector<std::string>{});

  // A program that goes on after the server stops (an editor an opener started) leaves the port
  // free for the next start, and no one answering on it.
  ASSERT_EQ(launcher.launch({"sleep", "5"}, std::chrono::milliseconds(100)),
            platform::LaunchOutcome::running());
  driveToEnd(manual, manual.executor(), server->stop());
  const PortState state = portState(port);
  EXPECT_EQ(state.bindError, 0) << std::strerror(state.bindError);
  EXPECT_FALSE(state.connects);
  for (const pid_t pid : testing_support::childProcesses("sleep")) ::kill(pid, SIGKILL);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
