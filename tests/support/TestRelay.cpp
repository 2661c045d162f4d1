// Starts one run of a test program, through the program's fork server when one answers: CTest
// starts every test through this relay, and a sanitized program's start (its globals registered,
// its copy-on-write pages faulted, its tests registered) costs more than most tests, so a server
// pays it once per program and forks a fresh process per test. Whenever the server cannot be
// reached, refuses or dies before it answers, the relay executes the program itself: no test
// depends on the server. With QUORVEL_TEST_ZYGOTE=0 in the environment the relay always executes the
// program itself.
#include "support/TestZygoteProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace zygote = quorvel::testing_support::zygote;

// How long a server may take from its start to listening before the relay gives up on it and runs
// the program itself (a sanitized start takes a fraction of a second; a loaded machine more).
constexpr int kServerStartTimeoutMs = 60'000;

[[noreturn]] void execDirectly(char** programArgv) {
  execv(programArgv[0], programArgv);
  std::fprintf(stderr, "quorvel_test_relay: cannot start %s: %s\n", programArgv[0], std::strerror(errno));
  _exit(127);
}

// Flags that only choose which tests run and how they print: a run with any other argument
// (--gtest_list_tests, --help, a death test's internal flag, an output file relative to the
// program's folder) starts the program itself.
bool isRunOfTests(int argc, char** argv) {
  static constexpr std::string_view kValued[] = {
      "--gtest_filter=", "--gtest_color=", "--gtest_repeat=", "--gtest_random_seed="};
  static constexpr std::string_view kSwitches[] = {"--gtest_also_run_disabled_tests", "--gtest_brief",
                                                   "--gtest_print_time", "--gtest_shuffle",
                                                   "--gtest_fail_fast"};
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    bool known = false;
    for (std::string_view prefix : kValued) known = known || argument.starts_with(prefix);
    for (std::string_view name : kSwitches) {
      known = known || argument == name || (argument.starts_with(name) && argument[name.size()] == '=');
    }
    if (!known) return false;
  }
  return true;
}

// A program reads these when it starts, before any test: the sanitizers their options, the dynamic
// loader and the allocator theirs, GoogleTest its flags' defaults. A server started under other
// values is another server.
bool isReadAtStart(std::string_view entry) {
  static constexpr std::string_view kPrefixes[] = {"ASAN_",           "UBSAN_",          "LSAN_", "TSAN_",
                                                   "MSAN_",           "GTEST_",          "LD_",   "MALLOC_",
                                                   "GLIBC_TUNABLES=", "XML_OUTPUT_FILE="};
  for (std::string_view prefix : kPrefixes) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

struct Fnv1a {
  std::uint64_t value = 14695981039346656037ull;
  void add(const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      value ^= static_cast<const unsigned char*>(data)[i];
      value *= 1099511628211ull;
    }
  }
  void add(std::string_view text) {
    add(text.data(), text.size());
    add("", 1);
  }
  template <typename T>
  void addValue(const T& v) {
    add(&v, sizeof v);
  }
};

std::optional<std::string> currentFolder() {
  std::vector<char> buffer(PATH_MAX);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  return std::string(buffer.data());
}

// A folder of this user's alone: a socket someone else could make would run our tests in their
// process.
std::optional<std::string> privateFolder() {
  const std::string parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string folder = parent + "/quorvel-test-zygote-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 0777) != 0700) {
    return std::nullopt;
  }
  return folder;
}

// The server's name covers the exact program file (a rebuilt program gets a new server), the
// working folder its tests start in (GoogleTest keeps the folder the program started in for its
// death tests) and what the program reads at start.
std::optional<std::string> socketName(const char* program, const std::string& cwd) {
  std::vector<char> real(PATH_MAX);
  if (realpath(program, real.data()) == nullptr) return std::nullopt;
  struct stat info {};
  if (stat(real.data(), &info) != 0) return std::nullopt;
  Fnv1a hash;
  hash.add(std::string_view(real.data()));
  hash.addValue(info.st_dev);
  hash.addValue(info.st_ino);
  hash.addValue(info.st_size);
  hash.addValue(info.st_mtim.tv_sec);
  hash.addValue(info.st_mtim.tv_nsec);
  hash.add(cwd);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (isReadAtStart(*entry)) hash.add(std::string_view(*entry));
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash.value));
  return std::string(name);
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts the program as a server in a session of its own, detached from this relay and from the
// test's pipes (CTest waits for every holder of a test's output pipe), and waits until it listens or
// has ended.
void startServer(const char* program, const std::string& socketPath, const std::string& cwd) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t first = fork();
  if (first == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    if (dup2(ready[1], zygote::kReadyFd) < 0) _exit(127);
    close_range(zygote::kReadyFd + 1, ~0u, 0);
    setenv(zygote::kSocketVariable, socketPath.c_str(), 1);
    char* argv[] = {const_cast<char*>(program), nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(ready[1]);
  if (first > 0) {
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    while (poll(&waiting, 1, kServerStartTimeoutMs) > 0) {
      const ssize_t got = read(ready[0], &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
  }
  close(ready[0]);
}

int connectOrStartServer(const char* program) {
  const std::optional<std::string> cwd = currentFolder();
  if (!cwd) return -1;
  const std::optional<std::string> folder = privateFolder();
  const std::optional<std::string> name = socketName(program, *cwd);
  if (!folder || !name) return -1;
  const std::string socketPath = *folder + "/" + *name + ".sock";
  if (const int fd = connectTo(socketPath); fd >= 0) return fd;
  // One relay starts the server; the others wait for it under the lock and then connect.
  const std::string lockPath = *folder + "/" + *name + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return -1;
  int fd = -1;
  if (flock(lock, LOCK_EX) == 0) {
    fd = connectTo(socketPath);
    if (fd < 0) {
      unlink(socketPath.c_str());
      startServer(program, socketPath, *cwd);
      fd = connectTo(socketPath);
    }
  }
  close(lock);
  return fd;
}

bool sendRequest(int fd, int argc, char** argv) {
  std::vector<char> message(sizeof(zygote::RequestHeader));
  zygote::RequestHeader header;
  header.argc = static_cast<std::uint32_t>(argc);
  auto append = [&message](const char* text) {
    message.insert(message.end(), text, text + std::strlen(text) + 1);
  };
  for (int i = 0; i < argc; ++i) append(argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry, ++header.envc) append(*entry);
  const std::optional<std::string> cwd = currentFolder();
  if (!cwd) return false;
  append(cwd->c_str());
  if (message.size() > zygote::kMaxRequestBytes) return false;
  std::memcpy(message.data(), &header, sizeof header);

  iovec data{message.data(), message.size()};
  const int fds[3] = {0, 1, 2};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr envelope{};
  envelope.msg_iov = &data;
  envelope.msg_iovlen = 1;
  envelope.msg_control = control;
  envelope.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&envelope);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = sendmsg(fd, &envelope, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

std::optional<int> awaitWaitStatus(int fd) {
  zygote::Reply reply;
  ssize_t got;
  do {
    got = recv(fd, &reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got != sizeof reply || reply.kind != zygote::ReplyKind::finished) return std::nullopt;
  return reply.waitStatus;
}

// Ends the way the test's process ended, so CTest reports a crash as a crash.
[[noreturn]] void endLike(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int deadly = WTERMSIG(waitStatus);
    // The test's process has written its core already, if any.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    ::signal(deadly, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, deadly);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(deadly);
    _exit(128 + deadly);
  }
  _exit(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvel_test_relay PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  char** programArgv = argv + 1;
  const char* zygoteSwitch = std::getenv(zygote::kSwitchVariable);
  if ((zygoteSwitch != nullptr && std::string_view(zygoteSwitch) == "0") ||
      std::getenv(zygote::kSocketVariable) != nullptr || !isRunOfTests(argc - 2, argv + 2)) {
    execDirectly(programArgv);
  }
  const int fd = connectOrStartServer(programArgv[0]);
  if (fd < 0) execDirectly(programArgv);
  if (!sendRequest(fd, argc - 1, programArgv)) execDirectly(programArgv);
  const std::optional<int> waitStatus = awaitWaitStatus(fd);
  if (!waitStatus) execDirectly(programArgv);
  endLike(*waitStatus);
}
