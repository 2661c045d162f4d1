// The crash test's program: the program's whole graph without its windows (HeadlessProgram), on the
// database, settings and online service the test names in the environment
// (QUORVEL_DB_PATH, QUORVEL_OPENROUTER_BASE_URL). Started with the folder and "--add-folder" it adds
// that folder through the coordinator's add-folder flow; started with the folder alone it only
// launches, and the program carries on with what the last run left. Started with "--new-set NAME"
// it creates a Set of that name and makes it current, as the Sets menu does (both written with
// synchronize()), then changes one more setting without it, and prints
// "settings changed <set id>". Either way it then works until it is killed.
//
//   CrashConsistencyProgram <folder> [--add-folder | --new-set NAME]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/AIOperationalMode.h"
#include "core/LanguageSettings.h"
#include "database/sources/SetManager.h"
#include "platform/UserDefaults.h"
#include "support/HeadlessProgram.h"

int main(int argc, char** argv) {
  using quorvel::testing_support::HeadlessProgram;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [--add-folder]\n", argv[0]);
    return EXIT_FAILURE;
  }
  const std::filesystem::path folder = argv[1];
  const bool addFolder = argc > 2 && std::string_view(argv[2]) == "--add-folder";
  const bool newSet = argc > 3 && std::string_view(argv[2]) == "--new-set";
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
  if (newSet) {
    std::string setId;
    program.runTask([&]() -> asio::awaitable<void> {
      quorvel::SetManager& sets = quorvel::SetManager::shared();
      auto creating = sets.createSet(argv[3], quorvel::AILanguage::de, quorvel::AIOperationalMode::online);
      setId = (co_await std::move(creating)).id;
      auto switching = sets.switchToSet(setId);
      co_await std::move(switching);
    });
    // Not synchronized: the coalesced write may come after the kill.
    quorvel::platform::UserDefaults::standard().setString("crashConsistency.unsynchronized", setId);
    std::printf("settings changed %s\n", setId.c_str());
    std::fflush(stdout);
  }
  std::printf("crash consistency program: running (%s)\n",
              addFolder ? "folder added" : (newSet ? "Set made current" : "resumed"));
  std::fflush(stdout);
  // The main queue runs on the program's own thread; this one only waits for the kill.
  for (;;) ::pause();
}
