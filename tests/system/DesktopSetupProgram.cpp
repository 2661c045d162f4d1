// What a user sets before the desktop system test's first start, written with the program's own
// stores into the session's real Secret Service and the settings file of $XDG_CONFIG_HOME: the
// OpenRouter key (the AI pane's key write), the browser interface's password (the Web Server
// pane's), the Web Server pane's switch and port, and the toolbar's AI titles switch, with
// onboarding marked finished. With --draw-image it writes instead a PNG of the given lines, black
// on white in large type, for the folder's image with words; with --onboarded it only marks the
// onboarding finished and sets the log to its full level, for a new user who went through it and
// whose steps the test reads from the program's output; with --key it only stores the OpenRouter
// key, for a user whose keyring holds one from an earlier installation.
//
//   DesktopSetupProgram <openrouter key> <web password> <web port>
//   DesktopSetupProgram --draw-image <file.png> <line>...
//   DesktopSetupProgram --onboarded
//   DesktopSetupProgram --key <openrouter key>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/DrawnFixtures.h"
#include "web/credentials/WebServerPasswordStore.h"

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--draw-image") {
    try {
      quorvel::testing_support::writeTextPng(argv[2], std::vector<std::string>(argv + 3, argv + argc),
                                             {.fontSize = 48});
      return EXIT_SUCCESS;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "DesktopSetupProgram: %s\n", error.what());
      return EXIT_FAILURE;
    }
  }
  const bool onboardedOnly = argc == 2 && std::string(argv[1]) == "--onboarded";
  const bool keyOnly = argc == 3 && std::string(argv[1]) == "--key";
  if (argc != 4 && !onboardedOnly && !keyOnly) {
    std::fprintf(stderr, "usage: %s <openrouter key> <web password> <web port> | --onboarded | --key <key>\n",
                 argv[0]);
    return EXIT_FAILURE;
  }
  if (keyOnly) {
    const bool stored =
        quorvel::OpenRouterAPIKeyStore::save(argv[2], quorvel::OpenRouterAPIKeyStore::keychain(), nullptr);
    if (!stored) std::fprintf(stderr, "the keyring refused the OpenRouter key\n");
    std::fflush(nullptr);
    std::_Exit(stored ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  try {
    quorvel::platform::UserDefaults& defaults = quorvel::platform::UserDefaults::standard();
    if (!onboardedOnly) {
      if (!quorvel::OpenRouterAPIKeyStore::save(argv[1], quorvel::OpenRouterAPIKeyStore::keychain(),
                                                &defaults)) {
        std::fprintf(stderr, "the keyring refused the OpenRouter key\n");
        return EXIT_FAILURE;
      }
      quorvel::WebServerPasswordStore::savePasswordToKeychain(argv[2], quorvel::platform::Keychain::system());
      defaults.setBool("webServerEnabled", true);
      defaults.setInteger("webServerPort", std::stoll(argv[3]));
      defaults.setBool("webServerRemoteAccessEnabled", false);
      // The toolbar's switch that shows the AI titles in the timeline.
      defaults.setBool("useAiTitles", true);
    }
    defaults.setBool("onboardingCompleted", true);
    if (onboardedOnly) defaults.setString(quorvel::LogManager::kLogLevelKey, "Full");
    // Ending without exit handlers, as the program does: the settings are written first.
    if (!defaults.synchronize()) {
      std::fprintf(stderr, "the settings could not be written\n");
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
    std::fflush(nullptr);
    // The shared stores stay alive to the end, as in the program.
    std::_Exit(EXIT_SUCCESS);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "DesktopSetupProgram: %s\n", error.what());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
}
