// A part of a test run in a forked child that the kernel treats as the world would: as a user
// without root's rights (CI runs every test as root, whom no folder refuses, while a folder that can
// be listed but not entered answers EACCES to anyone else), or in a mount namespace of its own, where
// it may mount and unmount file systems without touching the machine's. The child gets a folder of
// its own (owned by that user) as its HOME, XDG folders and TMPDIR, and ends with the body's answer
// as its status; assertion failures in it are printed as usual and make the status 1. Fork before
// the test makes threads, databases or watchers: the child builds its own.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace quorvel::testing_support {

// An id no account of the machine has.
inline constexpr uid_t kUnusedUserId = 47113;
inline constexpr gid_t kUnusedGroupId = 47113;

struct ChildRun {
  // The child's exit status; -1 when it did not end by itself.
  int status = -1;
  // Set when the child could not become what it was asked to (no such right here): nothing ran.
  std::string notRun;
};

struct ChildSetting {
  // Become kUnusedUserId and kUnusedGroupId, with no other groups, when this process is root; an
  // ordinary user stays who it is.
  bool unprivileged = false;
  // A private mount namespace, whose mounts go nowhere else.
  bool ownMounts = false;
};

namespace forked_child {

// Lets the unused user search the folders on the way to path that this process owns (the test
// folders are made mode 0700), without letting it read or change them.
inline void openTheWayTo(const std::filesystem::path& path) {
  for (std::filesystem::path folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    if ((info.st_mode & S_IXOTH) == 0) ::chmod(folder.c_str(), (info.st_mode & 07777) | S_IXOTH);
  }
}

// Empty when the child became what was asked; else why not.
inline std::string become(const ChildSetting& setting, bool root) {
  if (setting.ownMounts) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts not made private: ") + std::strerror(errno);
  }
  if (setting.unprivileged && root &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kUnusedGroupId) != 0 || ::setuid(kUnusedUserId) != 0)) {
    return std::string("root's rights not given up: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace forked_child

inline ChildRun runInChild(const ChildSetting& setting, const std::function<int()>& body) {
  std::fflush(nullptr);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/child.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {-1, "mkdtemp failed"};
  const std::filesystem::path home = pattern;
  const bool root = ::geteuid() == 0;
  if (setting.unprivileged && root) {
    forked_child::openTheWayTo(home);
    if (::chown(home.c_str(), kUnusedUserId, kUnusedGroupId) != 0) return {-1, "chown failed"};
  }
  int told[2];
  if (::pipe(told) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child < 0) return {-1, "fork failed"};
  if (child == 0) {
    ::close(told[0]);
    const std::string refused = forked_child::become(setting, root);
    [[maybe_unused]] const auto written = ::write(told[1], refused.data(), refused.size());
    ::close(told[1]);
    if (!refused.empty()) ::_exit(125);
    for (const char* folder : {"home", "data", "config", "tmp"}) {
      std::error_code ignored;
      std::filesystem::create_directory(home / folder, ignored);
    }
    ::setenv("HOME", (home / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    int status = body();
    if (status == 0 && ::testing::Test::HasFailure()) status = 1;
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(told[1]);
  std::string refused;
  char buffer[256];
  for (ssize_t length; (length = ::read(told[0], buffer, sizeof buffer)) != 0;) {
    if (length < 0) {
      if (errno == EINTR) continue;
      break;
    }
    refused.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(told[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  if (!refused.empty()) {
    run.notRun = refused;
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return run;
}

// A child's run as a test's verdict: skipped when the child could not become what it was asked to
// be (or its body answered skipStatus, it could not set up what it needed), else passed when its
// status is 0.
inline void expectChildPassed(const ChildRun& run, int skipStatus = -1, const char* skipReason = "") {
  if (!run.notRun.empty()) GTEST_SKIP() << run.notRun;
  if (skipStatus >= 0 && run.status == skipStatus) GTEST_SKIP() << skipReason;
  EXPECT_EQ(run.status, 0);
}

// The usual case: the body as a user without root's rights.
inline ChildRun runAsUnprivilegedUser(const std::function<int()>& body) {
  return runInChild(ChildSetting{true, false}, body);
}

}  // namespace quorvel::testing_support
