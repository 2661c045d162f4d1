// Two starts of the program meeting over the per-user socket, here as two channels of one test
// process in a private runtime folder: the hand-over and its answer, the limits of one connection,
// a socket left by a dead instance, and what the channel must never remove or accept.
#include "platform/LocalInstanceChannel.h"

#include "platform/SystemPaths.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = LocalInstanceChannel::Outcome;
using Links = std::vector<std::string>;

// What the listening channel was handed, one entry per connection.
class Received {
 public:
  // The handler keeps a plain pointer to this object, so a Received has to outlive each channel
  // that accepts into it. The tests declare it ahead of their channels, which are therefore
  // destroyed first.
  LocalInstanceChannel::LinksHandler handler() {
    return [this](Links links) {
      // The test's own thread is blocked waiting for the answer while a connection is handled, so
      // this runs on another thread and needs the lock.
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(links));
    };
  }
  // Returns a copy made under the lock, so a test can compare it at leisure; connections that come
  // later do not show up in it.
  std::vector<Links> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  std::mutex mutex_;
  std::vector<Links> connections_;
};

// Uses lstat, so a symbolic link reports itself and not its target, which the S_IFLNK case below
// depends on. When nothing is at the path the expectation fails and the zeroed struct yields 0,
// which matches no file type.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// The struct starts zeroed and the copy stops one byte short of sun_path, so the path stays
// terminated. A longer path would be cut without notice: callers pass short ones.
sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A socket bound at the path; listening when asked. Closed by the caller.
int boundSocket(const fs::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  // Binding is what creates the socket file; closing the descriptor later does not remove it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  if (listening) {
    // Once listening, the kernel completes connections into the backlog although nobody calls
    // accept. A peer then connects but hears nothing, which differs from the refused connection a
    // merely bound socket gives.
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

// A peer that speaks the protocol by hand: sends the bytes as they are, ends its input, and
// returns the whole answer.
std::string exchangeRaw(const fs::path& socketPath, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(socketPath);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The listener may stop reading at its limit and close: a failed send still leaves its answer.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // whole test process. A send may also take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the sending half was shut down, so the listener sees the end of input while the answer
  // can still come back on the same connection.
  std::string answer;
  char chunk[256];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // Ten seconds of silence end the read with whatever has come so far, so a listener that never
    // answers fails the comparison instead of hanging the run.
    if (::poll(&entry, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Points XDG_RUNTIME_DIR at a fresh folder of mode 0700 and TMPDIR beside it, and puts the
// process's values back afterwards.
class LocalInstanceChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything is changed. An empty optional stands for a variable that was not set,
    // which TearDown must unset again and not set to an empty string.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) saved_[name] = environmentValue(name);
    ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
    fs::create_directories(root_ / "tmp");
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    ::setenv("TMPDIR", (root_.path() / "tmp").c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  fs::path runtime() const { return root_.path() / "run"; }
  fs::path folder() const { return runtime() / "quorvel"; }
  // The names are spelled out here and not asked of the channel, so the tests notice if the
  // channel starts to use others.
  fs::path socketPath() const { return folder() / "instance.socket"; }

  // The first instance, accepting into received.
  std::unique_ptr<LocalInstanceChannel> listen(Received& received,
                                               LocalInstanceChannel::Options options = {}) {
    // Starting and accepting are two steps: the channel exists and is bound after start, and gets
    // its handler only with startAccepting. Null comes back if this start did not become the
    // listener, so callers assert on the result before they use it.
    LocalInstanceChannel::Start first = LocalInstanceChannel::start({}, std::move(options));
    EXPECT_EQ(first.outcome, Outcome::listening);
    if (!first.channel) return nullptr;
    first.channel->startAccepting(received.handler());
    return std::move(first.channel);
  }

  testing_support::TempDir root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LocalInstanceChannelTest, SecondStartHandsItsLinksToTheFirstWhichAnswersOk) {
  Received received;
  const auto first = listen(received);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->socketPath(), socketPath());
  EXPECT_TRUE(S_ISDIR(modeOf(folder())));
  // The mask 07777 keeps the permission bits together with setuid, setgid and sticky, and drops
  // the file type that st_mode also carries.
  EXPECT_EQ(modeOf(folder()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
  EXPECT_EQ(modeOf(socketPath()) & 07777, 0600u);

  LocalInstanceChannel::Start second = LocalInstanceChannel::start({"tessaro://review", "quorvel://item/Ab"});
  EXPECT_EQ(second.outcome, Outcome::handedOver);
  EXPECT_EQ(second.channel, nullptr);
  // A start without links still reaches the first instance: it counts as a reopen there.
  EXPECT_EQ(LocalInstanceChannel::start({}).outcome, Outcome::handedOver);
  // The protocol seen from outside: one link per line, then the end of input, answered by "ok" and
  // a line break. The percent escapes must reach the handler undecoded.
  EXPECT_EQ(exchangeRaw(socketPath(), "zel-qiv://search?q=%C3%A9t%C3%A9\n"), "ok\n");

  // Read without any wait, so this also requires that the handler has run before the peer gets its
  // answer. The start without links shows up as an empty entry, not as a missing one.
  EXPECT_EQ(received.connections(),
            (std::vector<Links>{
                {"tessaro://review", "quorvel://item/Ab"}, {}, {"zel-qiv://search?q=%C3%A9t%C3%A9"}}));
}

TEST_F(LocalInstanceChannelTest, ConnectionIsCutOffAtItsLimits) {
  Received received;
  const auto first = listen(received);
  ASSERT_NE(first, nullptr);

  // Forty links numbered 0 to 39, of which 0 to 31 are expected to arrive.
  std::string fortyLinks;
  Links firstThirtyTwo;
  for (int i = 0; i < 40; ++i) {
    fortyLinks += "tessaro://item/" + std::to_string(i) + "\n";
    if (i < 32) firstThirtyTwo.push_back("tessaro://item/" + std::to_string(i));
  }
  // The x's alone pass the limit, so the line break and the good link after them lie beyond what
  // the listener reads, and nothing complete is left.
  const std::string overLong(LocalInstanceChannel::kMaxBytesPerConnection + 6'000, 'x');
  // The first line takes 17 bytes with its break, so only the limit less 17 of the y's fit. The
  // cut remainder has no line break within the limit and must not be taken for a last line that
  // the peer ended.
  const std::string atTheLimit =
      "tessaro://item/a\n" + std::string(LocalInstanceChannel::kMaxBytesPerConnection, 'y');

  struct Case {
    const char* name;
    std::string sent;
    Links expected;
  };
  const std::vector<Case> cases = {
      {"more links than allowed keep the first ones", fortyLinks, firstThirtyTwo},
      {"one line longer than the limit is no link at all", overLong + "\ntessaro://review\n", {}},
      {"a line cut at the limit is dropped, earlier lines kept",
       atTheLimit + "\ntessaro://review\n",
       {"tessaro://item/a"}},
      {"blank lines are skipped and CR LF ends a line",
       "\n\r\ntessaro://review\r\n\nquorvel://chat\n",
       {"tessaro://review", "quorvel://chat"}},
      {"a last line without its break counts once the peer ended",
       "tessaro://review\ntessaro://item/b",
       {"tessaro://review", "tessaro://item/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one channel, so each looks for exactly one new entry. Even a connection that
    // yields no link is answered with ok and passed on as an empty list.
    const std::size_t before = received.connections().size();
    EXPECT_EQ(exchangeRaw(socketPath(), c.sent), "ok\n");
    const std::vector<Links> connections = received.connections();
    ASSERT_EQ(connections.size(), before + 1);
    EXPECT_EQ(connections.back(), c.expected);
  }
}

TEST_F(LocalInstanceChannelTest, SendingStartLeavesOutWhatCouldNotArriveWhole) {
  Received received;
  const auto first = listen(received);
  ASSERT_NE(first, nullptr);

  Links many;
  for (int i = 0; i < 40; ++i) many.push_back("tessaro://item/" + std::to_string(i));
  ASSERT_EQ(LocalInstanceChannel::start(many).outcome, Outcome::handedOver);
  // Sent as they are, the first would arrive as two links, the empty one would be a blank line and
  // the third would lose its CR. Those three are left out and only the last is sent.
  ASSERT_EQ(
      LocalInstanceChannel::start({"tessaro://a\ntessaro://b", "", "tessaro://c\r", "tessaro://d"}).outcome,
      Outcome::handedOver);
  const Links huge = {"tessaro://item/1",
                      "tessaro://q?x=" + std::string(LocalInstanceChannel::kMaxBytesPerConnection, 'z'),
                      "tessaro://item/2"};
  ASSERT_EQ(LocalInstanceChannel::start(huge).outcome, Outcome::handedOver);

  const std::vector<Links> connections = received.connections();
  // Leaving links out does not fail the hand-over: each of the three starts still makes its one
  // connection.
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[0], Links(many.begin(), many.begin() + 32));
  EXPECT_EQ(connections[1], Links{"tessaro://d"});
  // Nothing after a link that would pass the byte limit: the order of links matters to their reader.
  EXPECT_EQ(connections[2], Links{"tessaro://item/1"});
}

TEST_F(LocalInstanceChannelTest, SocketLeftByADeadInstanceIsReplaced) {
  // The folder has to be there before the leftovers can be put in it, with the private mode the
  // channel insists on.
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // What a killed instance leaves: its socket file, nobody accepting on it, the lock free.
  ::close(boundSocket(socketPath(), true));
  ASSERT_TRUE(S_ISSOCK(modeOf(socketPath())));

  Received received;
  const auto first = listen(received);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LocalInstanceChannel::start({"tessaro://review"}).outcome, Outcome::handedOver);
  // The link arriving shows that the name now leads to the new listener and not to the dead
  // socket.
  EXPECT_EQ(received.connections(), std::vector<Links>{{"tessaro://review"}});
}

TEST_F(LocalInstanceChannelTest, ForeignEntryAtTheSocketNameIsNeverRemoved) {
  // A real socket outside the channel folder. The link case points at it, so a check that followed
  // links would take the entry for a leftover socket.
  const fs::path elsewhere = root_.path() / "elsewhere.socket";
  const int elsewhereFd = boundSocket(elsewhere, false);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    mode_t type;
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& p) { std::ofstream(p) << "keep me"; }, S_IFREG},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, S_IFDIR},
      {"a link to a socket", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, S_IFLNK},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
  };
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(socketPath());
    // Something that is not a socket makes the start fail with an exception; it neither listens
    // elsewhere nor reports an unanswered peer.
    EXPECT_THROW(LocalInstanceChannel::start({"tessaro://review"}), std::runtime_error);
    EXPECT_EQ(modeOf(socketPath()) & S_IFMT, c.type);
    // Clears the name for the next case. fs::remove takes away the link itself and not the socket
    // it points to.
    fs::remove(socketPath());
  }
  EXPECT_TRUE(S_ISSOCK(modeOf(elsewhere)));
  ::close(elsewhereFd);

  // Here the content is compared as well: the type check above would not notice a file that had
  // been truncated or rewritten.
  std::ofstream(socketPath()) << "keep me";
  EXPECT_THROW(LocalInstanceChannel::start({}), std::runtime_error);
  std::ifstream kept(socketPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(LocalInstanceChannelTest, ListenerThatNeverAnswersIsNeitherReplacedNorJoined) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  const int silent = boundSocket(socketPath(), true);
  LocalInstanceChannel::Options options;
  // The exchange is meant to run into its timeout, so a short one keeps the test quick.
  options.exchangeTimeout = 200ms;
  const LocalInstanceChannel::Start start = LocalInstanceChannel::start({"tessaro://review"}, options);
  EXPECT_EQ(start.outcome, Outcome::unanswered);
  EXPECT_EQ(start.channel, nullptr);
  // An unanswered start must leave the socket in place, since something is still listening on it.
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
  ::close(silent);
}

TEST_F(LocalInstanceChannelTest, StartFindingTheLockHeldNeverListensBesideItsHolder) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // An instance alive (it holds the lock) whose socket file is a dead one's: its own was lost.
  ::close(boundSocket(socketPath(), true));
  // A flock belongs to the open file and not to the process, so this lock stands in the way of the
  // channel's own open of the same file even though both are in one process.
  const int holder = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &before), 0);

  LocalInstanceChannel::Options options;
  options.exchangeTimeout = 200ms;
  const LocalInstanceChannel::Start start = LocalInstanceChannel::start({"tessaro://review"}, options);
  EXPECT_EQ(start.outcome, Outcome::unanswered);
  EXPECT_EQ(start.channel, nullptr);
  struct stat after {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &after), 0);
  // The same inode number means the file was left alone; a socket removed and bound again would
  // still have passed a check of name and type.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Once the holder is gone the same start takes over.
  ::close(holder);
  // Closing the only descriptor of that open file released the lock. The dead socket file alone
  // does not hold a start back.
  EXPECT_EQ(LocalInstanceChannel::start({}).outcome, Outcome::listening);
}

TEST_F(LocalInstanceChannelTest, PeersOfAnotherUserAreRefusedOnBothSides) {
  Received received;
  LocalInstanceChannel::Options strangerOnly;
  // Expecting a uid that is not this process's makes every peer in the test look like a stranger,
  // so no second account is needed.
  strangerOnly.peerUid = ::getuid() + 1;
  strangerOnly.exchangeTimeout = 2s;
  {
    // The listener hears nothing from, and answers nothing to, a process of another user.
    const auto first = listen(received, strangerOnly);
    ASSERT_NE(first, nullptr);
    LocalInstanceChannel::Options options;
    options.exchangeTimeout = 2s;
    // From the starting side a refusal looks like silence: the connection is made, no answer
    // comes, and the outcome is unanswered. In the reverse case below the start itself finds the
    // stranger, and throws.
    EXPECT_EQ(LocalInstanceChannel::start({"tessaro://review"}, options).outcome, Outcome::unanswered);
    EXPECT_TRUE(received.connections().empty());
  }
  {
    // A start never hands its links to an instance of another user.
    const auto first = listen(received);
    ASSERT_NE(first, nullptr);
    EXPECT_THROW(LocalInstanceChannel::start({"tessaro://review"}, strangerOnly), std::runtime_error);
    EXPECT_TRUE(received.connections().empty());
  }
}

TEST_F(LocalInstanceChannelTest, ClosingTheFirstLetsTheNextListenAndKeepsAnotherFile) {
  Received received;
  auto first = listen(received);
  ASSERT_NE(first, nullptr);
  first.reset();
  // symlink_status does not follow links, so a dangling link left at the name would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));

  auto second = listen(received);
  ASSERT_NE(second, nullptr);
  // The name no longer holds this channel's socket: what is there now is not its to remove.
  fs::rename(socketPath(), folder() / "moved.socket");
  std::ofstream(socketPath()) << "someone else's";
  second.reset();
  EXPECT_TRUE(fs::is_regular_file(socketPath()));
}

TEST_F(LocalInstanceChannelTest, StartsAtTheSameMomentYieldOneListener) {
  Received received;
  // Sized before the threads start and never grown, so each thread can write to its own element
  // without a lock. The results are read only after the joins.
  std::vector<LocalInstanceChannel::Start> starts(4);
  std::vector<std::thread> threads;
  for (auto& start : starts) {
    threads.emplace_back([&start, &received] {
      start = LocalInstanceChannel::start({"tessaro://review"});
      // The winner accepts at once, on its own thread, because the three others may already be
      // waiting for its answer.
      if (start.channel) start.channel->startAccepting(received.handler());
    });
  }
  for (std::thread& thread : threads) thread.join();
  int listening = 0;
  int handedOver = 0;
  for (const auto& start : starts) {
    if (start.outcome == Outcome::listening) ++listening;
    if (start.outcome == Outcome::handedOver) ++handedOver;
  }
  // Of four starts one listens and three hand over, which leaves none unanswered and none that
  // threw.
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(handedOver, 3);
  // Three and not four: the listener's own link does not go through its handler.
  EXPECT_EQ(received.connections().size(), 3u);
}

TEST_F(LocalInstanceChannelTest, ChannelFolderIsThePrivateRuntimeFolderOrElseThePrivateTemporaryOne) {
  const fs::path open = root_.path() / "open";
  fs::create_directory(open);
  // Set explicitly to 0755, since the mode create_directory gives depends on the umask of the
  // process.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path link = root_.path() / "link";
  // The target is the private folder that the first case accepts, so being a link is the only
  // thing that can rule this value out.
  fs::create_directory_symlink(runtime(), link);
  const fs::path privateTemporary = root_.path() / "tmp" / ("quorvel-" + std::to_string(::getuid()));

  struct Case {
    const char* name;
    std::optional<std::string> runtimeDir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"a private runtime folder", runtime().string(), folder()},
      {"no runtime folder", std::nullopt, privateTemporary},
      {"an empty value", std::string(), privateTemporary},
      {"a relative value", std::string("run"), privateTemporary},
      {"a runtime folder others may enter", open.string(), privateTemporary},
      {"a link to a private folder", link.string(), privateTemporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset and set to an empty string are separate cases here, and both must lead to the
    // temporary folder.
    if (c.runtimeDir) {
      ::setenv("XDG_RUNTIME_DIR", c.runtimeDir->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(LocalInstanceChannel::channelDirectory(), c.expected);
    // Asking for the directory also creates it, with access for its owner only.
    EXPECT_EQ(modeOf(c.expected) & 07777, 0700u);
  }
  // A runtime folder that was turned down must not have had anything created in it on the way.
  EXPECT_FALSE(fs::exists(open / "quorvel"));
}

TEST_F(LocalInstanceChannelTest, UnsafeOrUnusableFolderRefusesToStart) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask, so chmod makes sure that others really may enter.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  EXPECT_THROW(LocalInstanceChannel::channelDirectory(), std::runtime_error);
  EXPECT_THROW(LocalInstanceChannel::start({}), std::runtime_error);
  // The folder is refused as it is: its mode is not tightened and no socket is put into it.
  EXPECT_EQ(modeOf(folder()) & 07777, 0755u);
  EXPECT_FALSE(fs::exists(folder() / "instance.socket"));

  // A socket path the system cannot bind.
  LocalInstanceChannel::Options deep;
  // sun_path holds 108 bytes on Linux, so a folder name of 120 characters is too long before the
  // rest of the path is added.
  deep.folder = runtime() / std::string(120, 'd');
  EXPECT_THROW(LocalInstanceChannel::start({}, deep), std::runtime_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
