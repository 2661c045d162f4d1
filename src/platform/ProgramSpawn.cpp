#include "platform/ProgramSpawn.h"

#include <unistd.h>

extern char** environ;

namespace quorvel::platform {

ProgramSpawn::ProgramSpawn() {
  error_ = posix_spawn_file_actions_init(&actions_);
  initialised_ = error_ == 0;
}

ProgramSpawn::~ProgramSpawn() {
  if (initialised_) posix_spawn_file_actions_destroy(&actions_);
}

void ProgramSpawn::useDescriptor(int descriptor, int target) {
  // dup2 onto the target clears close-on-exec there; the original closes with the rest below.
  if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, descriptor, target);
}

void ProgramSpawn::openFile(int target, const char* path, int flags) {
  if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0);
}

int ProgramSpawn::spawn(pid_t& pid, const char* program, bool searchPath, char* const argv[]) {
  // Last, after the streams took what they need: everything above standard error goes.
  if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  if (error_ != 0) return error_;
  return searchPath ? posix_spawnp(&pid, program, &actions_, nullptr, argv, environ)
                    : posix_spawn(&pid, program, &actions_, nullptr, argv, environ);
}

}  // namespace quorvel::platform
