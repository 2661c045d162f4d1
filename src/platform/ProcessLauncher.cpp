/*
 * Starts child programs from argument vectors and asks the desktop tools about default
 * applications. launch waits for a bounded time and leaves a detached thread to reap the child,
 * while the two output-reading runs drain pipes to their end and then reap it themselves. The
 * desktop functions go through the ProcessLauncher interface, so any launcher can answer them.
 * They keep a failed query, which gives nothing, apart from an answer that names no application.
 */
#include "platform/ProcessLauncher.h"

#include "platform/ProgramSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::platform {

namespace {

// Borrows the strings' own buffers, so arguments must outlive the result and stay unchanged. Two
// arguments give three entries, the last being the null that ends an argv.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Closes a descriptor once, whichever way the function leaves.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Setting -1 makes a second call harmless. Without it the destructor could close an unrelated
  // descriptor that had since been given the same number.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int waitForExit(pid_t pid) {
  int status = 0;
  // A signal to this process can interrupt the wait before the child has ended, so it is taken up
  // again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The exit status, or 128 plus the signal that ended the program.
int terminationStatus(int status) {
  // An exit status of 3 stays 3, while a program ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : status;
}

class SpawnLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome launch(const std::vector<std::string>& arguments, std::chrono::milliseconds wait) override {
    if (arguments.empty()) return {};
    std::vector<char*> argv = argumentVector(arguments);
    pid_t pid = 0;
    ProgramSpawn spawn;
    if (spawn.spawn(pid, argv[0], /*searchPath=*/true, argv.data()) != 0) return {};
    // The child is reaped in the background however long it runs, so it never lingers as a zombie;
    // the wait here ends with its exit or at the bound, whichever comes first.
    struct Exit {
      std::mutex mutex;
      std::condition_variable ended;
      std::optional<int> status;
    };
    // Shared with the reaping thread, which still needs it when launch returns before the child
    // ends.
    auto child = std::make_shared<Exit>();
    std::thread([pid, child] {
      const int status = terminationStatus(waitForExit(pid));
      {
        // Set under the mutex, or the notification could fall between the waiter's check and its
        // sleep and be missed.
        std::lock_guard lock(child->mutex);
        child->status = status;
      }
      child->ended.notify_all();
    }).detach();
    std::unique_lock lock(child->mutex);
    // The predicate is tested before sleeping, so a child that has already ended is seen at once,
    // and a spurious wake-up does not count as an exit.
    if (!child->ended.wait_for(lock, wait, [&] { return child->status.has_value(); }))
      return LaunchOutcome::running();
    return LaunchOutcome::exitedWith(*child->status);
  }

  std::optional<std::string> runCapturingOutput(const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds timeout) override {
    if (arguments.empty()) return std::nullopt;
    int ends[2] = {-1, -1};
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // write end would hold the pipe open.
    if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    ProgramSpawn spawn;
    spawn.openFile(STDIN_FILENO, "/dev/null", O_RDONLY);
    spawn.useDescriptor(writeEnd.get(), STDOUT_FILENO);
    spawn.openFile(STDERR_FILENO, "/dev/null", O_WRONLY);
    std::vector<char*> argv = argumentVector(arguments);
    pid_t pid = 0;
    if (spawn.spawn(pid, argv[0], /*searchPath=*/true, argv.data()) != 0) return std::nullopt;
    // Only the child may hold the write end, or the end of its output would never be seen.
    writeEnd.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string output;
    bool tooLong = false;
    for (;;) {
      // Worked out anew each round, so steady output does not extend the time: with a timeout of
      // 5000 ms, data arriving at 4200 ms leaves 800 for the next poll. Under a millisecond rounds
      // down to 0 and counts as expired.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{readEnd.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&waiting, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitForExit(pid);
        return std::nullopt;
      }
      char buffer[4096];
      const ssize_t count = read(readEnd.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      // Read on to the end all the same, so the child is never left blocked on a full pipe.
      if (output.size() + static_cast<std::size_t>(count) > kMaxCapturedOutput) tooLong = true;
      // Exactly 65536 bytes are still accepted. With 65000 held, a read of 1000 sets tooLong, and
      // from then on data is read but dropped.
      if (!tooLong) output.append(buffer, static_cast<std::size_t>(count));
    }
    const int status = waitForExit(pid);
    if (tooLong || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
  }

  std::optional<RunOutput> runReportingOutput(const std::vector<std::string>& arguments) override {
    if (arguments.empty()) return std::nullopt;
    int outEnds[2] = {-1, -1};
    if (pipe2(outEnds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor outRead(outEnds[0]);
    Descriptor outWrite(outEnds[1]);
    int errEnds[2] = {-1, -1};
    if (pipe2(errEnds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor errRead(errEnds[0]);
    Descriptor errWrite(errEnds[1]);

    ProgramSpawn spawn;
    spawn.openFile(STDIN_FILENO, "/dev/null", O_RDONLY);
    spawn.useDescriptor(outWrite.get(), STDOUT_FILENO);
    spawn.useDescriptor(errWrite.get(), STDERR_FILENO);
    std::vector<char*> argv = argumentVector(arguments);
    pid_t pid = 0;
    if (spawn.spawn(pid, argv[0], /*searchPath=*/true, argv.data()) != 0) return std::nullopt;
    // While this process held a write end, its pipe would never report the end and the loop below
    // would not finish.
    outWrite.reset();
    errWrite.reset();

    RunOutput result;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
      // poll ignores a negative descriptor, so a finished stream no longer wakes the loop while
      // the other is still open.
      pollfd waiting[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                           {errOpen ? errRead.get() : -1, POLLIN, 0}};
      if (poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Reads at most once per stream and round, so a busy stream cannot keep the other waiting.
      const auto drain = [](pollfd& entry, int fd, std::string& into, bool& open) {
        // A hang-up can arrive with data still in the pipe, so it leads to a read, and only a read
        // of 0 or an error closes the stream.
        if (!open || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        // The stream stays open and is tried again in the next round.
        if (count < 0 && errno == EINTR) return;
        if (count <= 0) {
          open = false;
          return;
        }
        into.append(buffer, static_cast<std::size_t>(count));
      };
      drain(waiting[0], outRead.get(), result.standardOutput, outOpen);
      drain(waiting[1], errRead.get(), result.standardError, errOpen);
    }
    result.terminationStatus = terminationStatus(waitForExit(pid));
    return result;
  }
};

}  // namespace

// These defaults let a launcher implement launch alone; callers take the empty result as a
// question that could not be asked.
std::optional<ProcessLauncher::RunOutput> ProcessLauncher::runReportingOutput(
    const std::vector<std::string>&) {
  return std::nullopt;
}

std::optional<std::string> ProcessLauncher::runCapturingOutput(const std::vector<std::string>&,
                                                               std::chrono::milliseconds) {
  return std::nullopt;
}

ProcessLauncher& ProcessLauncher::system() {
  // Never deleted, so it stays usable while static objects are being destroyed at exit.
  static SpawnLauncher* launcher = new SpawnLauncher();
  return *launcher;
}

LaunchOutcome openInDefaultApplication(ProcessLauncher& launcher, const std::string& target) {
  return launcher.launch({"xdg-open", target}, ProcessLauncher::kOpenWait);
}

namespace {

// Applies to each query, and defaultApplicationForFile makes up to two.
constexpr std::chrono::seconds kDesktopQueryTimeout{5};

// The first line of a desktop query's answer without its surrounding white space; empty for none.
std::string desktopAnswerLine(const std::string& answer) {
  // Leading blank lines are skipped too: "\n text/markdown \r\n" starts at the "t", is cut at "\r"
  // and then loses its trailing space, leaving "text/markdown".
  const std::size_t start = answer.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  const std::size_t end = answer.find_first_of("\r\n", start);
  std::string line = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
  line.erase(line.find_last_not_of(" \t") + 1);
  return line;
}

// Whether the desktop names an application for the MIME type; nothing when that cannot be asked.
std::optional<bool> desktopNamesApplication(ProcessLauncher& launcher, const std::string& type) {
  const std::optional<std::string> answer =
      launcher.runCapturingOutput({"xdg-mime", "query", "default", type}, kDesktopQueryTimeout);
  if (!answer) return std::nullopt;
  // The desktop entry's name, or nothing at all for a type no application takes.
  return !desktopAnswerLine(*answer).empty();
}

}  // namespace

std::optional<bool> hasDefaultApplicationForScheme(ProcessLauncher& launcher, std::string_view scheme) {
  return desktopNamesApplication(launcher, "x-scheme-handler/" + std::string(scheme));
}

std::optional<FileTypeApplication> defaultApplicationForFile(ProcessLauncher& launcher,
                                                             const std::string& path) {
  const std::optional<std::string> type =
      launcher.runCapturingOutput({"xdg-mime", "query", "filetype", path}, kDesktopQueryTimeout);
  // A file without a type leaves nothing to ask the second query about.
  if (!type || desktopAnswerLine(*type).empty()) return std::nullopt;
  FileTypeApplication found{desktopAnswerLine(*type), false};
  const std::optional<bool> taken = desktopNamesApplication(launcher, found.type);
  // Returning found here would report "no application" when the desktop gave no answer.
  if (!taken) return std::nullopt;
  found.hasApplication = *taken;
  return found;
}

}  // namespace quorvel::platform
