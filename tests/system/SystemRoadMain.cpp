// The system road's test program ends as the desktop program does: the program it ran is the
// process's and still has work in flight on other threads, so no destructor runs.
#include <gtest/gtest.h>

#include "support/HeadlessProgram.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorvel::testing_support::HeadlessProgram::endProcess(RUN_ALL_TESTS());
}
