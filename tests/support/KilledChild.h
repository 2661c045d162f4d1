// What a process killed at a chosen moment leaves on disk: the body runs in a forked child, which
// ends itself with killSelf() at that moment (kill -9: no destructor, no flush, no rollback), and
// the test then looks at the files in its own process. The child should open what it uses itself;
// objects of the parent's that hold files open are best closed before the fork.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace quorvel::testing_support {

// How the child ended: killed by a signal (its number), or exited (its status).
struct ChildEnd {
  bool killed = false;
  int signal = 0;
  int exitStatus = 0;
  bool killedByKill9() const { return killed && signal == SIGKILL; }
};

// The moment of the kill: the child ends here, as kill -9 from outside would end it.
[[noreturn]] inline void killSelf() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Runs body in a forked child and waits for it. A body that returns ends the child with status 0,
// one that throws with status 3.
inline ChildEnd runInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ChildEnd end;
  if (child < 0) {
    end.exitStatus = -1;
    return end;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      end.exitStatus = -1;
      return end;
    }
  }
  if (WIFSIGNALED(status)) {
    end.killed = true;
    end.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    end.exitStatus = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace quorvel::testing_support
