// The main() of a benchmark that runs the tests' headless program. The program's work may still be
// in flight on other threads once the results are printed: like the desktop program, the bench
// then ends without running a destructor, so the folders it made are removed here first, or every
// run would leave them behind in the temporary folder.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include <benchmark/benchmark.h>

#include "support/HeadlessProgram.h"

namespace quorvel::bench {

[[noreturn]] inline void runHeadlessProgramBenchmarks(int argc, char** argv,
                                                      std::initializer_list<std::filesystem::path> made) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) testing_support::HeadlessProgram::endProcess(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  for (const std::filesystem::path& folder : made) std::filesystem::remove_all(folder, ignored);
  testing_support::HeadlessProgram::endProcess(0);
}

}  // namespace quorvel::bench
