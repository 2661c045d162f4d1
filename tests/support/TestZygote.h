// A test program's fork server: started by the test relay with the socket's path in its
// environment, the program stops in main, after its static initialisation and its tests'
// registration, and forks one fresh child per run the relays ask for. Used by the test programs'
// main (TestMain.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing_support {

// The command line a forked child runs its tests with, kept alive for as long as GoogleTest may
// read it.
struct ZygoteRun {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
};

// Without the server's variable, returns nothing at once. With it, serves until idle and ends the
// process; only in a forked child does it return, with the client's command line, once the child
// has the client's environment, working folder and standard streams.
std::optional<ZygoteRun> serveForkedRunsIfAsked();

}  // namespace quorvel::testing_support
