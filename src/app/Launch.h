// The program's launch sequence. For now it starts the logger and reports where the program keeps
// its files; the application shell grows here.
#pragma once

namespace quorvel {

// Runs the launch and returns the process exit code.
int runLaunch();

}  // namespace quorvel
