// The crash test's program: the program's whole graph without its windows (HeadlessProgram), on the
// database, settings and online service the test names in the environment
// (QUORVEL_DB_PATH, QUORVEL_OPENROUTER_BASE_URL). Started with the folder and "--add-folder" it adds
// that folder through the coordinator's add-folder flow; started with the folder alone it only
// launches, and the program carries on with what the last run left. Either way it then works until
// it is killed.
//
//   CrashConsistencyProgram <folder> [--add-folder]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/HeadlessProgram.h"

int main(int argc, char** argv) {
  using quorvel::testing_support::HeadlessProgram;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [--add-folder]\n", argv[0]);
    return EXIT_FAILURE;
  }
  const std::filesystem::path folder = argv[1];
  const bool addFolder = argc > 2 && std::string_view(argv[2]) == "--add-folder";
  const char* baseURL = std::getenv("QUORVEL_OPENROUTER_BASE_URL");
  if (baseURL == nullptr) {
    std::fprintf(stderr, "QUORVEL_OPENROUTER_BASE_URL is not set\n");
    return EXIT_FAILURE;
  }

  HeadlessProgram program({.openRouterBaseURL = baseURL});
  if (!program.launch()) {
    std::fprintf(stderr, "the launch did not settle\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  if (addFolder && !program.addFolder(folder)) {
    std::fprintf(stderr, "the folder was not added\n");
    HeadlessProgram::endProcess(EXIT_FAILURE);
  }
  std::printf("crash consistency program: running (%s)\n", addFolder ? "folder added" : "resumed");
  std::fflush(stdout);
  // The main queue runs on the program's own thread; this one only waits for the kill.
  for (;;) ::pause();
}
