// The test programs' main: GoogleTest's own, run either in this process or, when the program was
// started as a fork server, in each child the server forks.
#include "support/TestZygote.h"

#include <gtest/gtest.h>

#include <optional>

int main(int argc, char** argv) {
  std::optional<quorvel::testing_support::ZygoteRun> run = quorvel::testing_support::serveForkedRunsIfAsked();
  if (run) {
    argc = static_cast<int>(run->arguments.size());
    argv = run->argv.data();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
