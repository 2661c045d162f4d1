// What a process killed at a chosen moment leaves on disk: the body runs in a forked child, which
// ends itself with killSelf() at that moment (kill -9: no destructor, no flush, no rollback), and
// the test then looks at the files in its own process. The child should open what it uses itself;
// objects of the parent's that hold files open are best closed before the fork. The test forks only
// while it has no thread but its own: a thread's lock held at the fork (the allocator's, a queue's)
// would stay held in the child, which would wait for it for ever. So everything the test made with
// a thread (a database with queues of its own, settings whose delayed writes run on the global
// queue) is gone, or was made without one, before it calls runInChild.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProcessThreads.h"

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
// one that throws with status 3. A process with other threads forks no child: the test fails,
// naming them, and the end is an exit with status -1.
inline ChildEnd runInChild(const std::function<void()>& body) {
  if (const std::vector<std::string> threads = processThreadNames(); threads.size() != 1) {
    std::string names;
    for (const std::string& name : threads) names += (names.empty() ? "" : ", ") + name;
    ADD_FAILURE() << "runInChild forks only a process with one thread; this one has " << threads.size()
                  << ": " << names;
    return ChildEnd{false, 0, -1};
  }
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
