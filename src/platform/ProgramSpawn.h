// The one way the program starts another: by argument vector (never through a shell), and with only
// the standard input, output and error it is given. Every other descriptor of the caller's is
// closed in the child before the program runs: asio opens and accepts its sockets without
// close-on-exec (Debian 12's does), as some libraries open their files, so a program started with
// them would hold the web server's listener and connections open for as long as it runs, and the
// next start of the app could not take the port. ProcessLauncher and HelperProcess start theirs
// here.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace quorvel::platform {

class ProgramSpawn {
 public:
  ProgramSpawn();
  ~ProgramSpawn();
  ProgramSpawn(const ProgramSpawn&) = delete;
  ProgramSpawn& operator=(const ProgramSpawn&) = delete;

  // The caller's descriptor becomes the child's standard stream `target` (0, 1 or 2).
  void useDescriptor(int descriptor, int target);
  // The file, opened with the flags, becomes the child's standard stream `target`.
  void openFile(int target, const char* path, int flags);

  // Starts the program (looked up on PATH when searchPath, else by its path) with the streams
  // given above, the caller's own for any stream not given, and no other descriptor; 0 with its
  // pid, or the error number that kept it from starting (also one of recording the above).
  int spawn(pid_t& pid, const char* program, bool searchPath, char* const argv[]);

 private:
  posix_spawn_file_actions_t actions_;
  // The first error of recording a file action; spawn() reports it.
  int error_ = 0;
  bool initialised_ = false;
};

}  // namespace quorvel::platform
