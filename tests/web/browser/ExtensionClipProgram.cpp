// The program's side of the browser suite's extension test (extension.test.mjs), on the folders
// the environment names (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME), in one of two modes:
//
//   ExtensionClipProgram install <program folder>
//     The Chrome tile's install flow as the program runs it: the real stager stages the extension
//     of the build's resources beside the database, the real host installer writes the host
//     manifest for every browser whose folder exists, naming the clip receiver shipped beside the
//     program in <program folder>; the connector confirmation is answered "Install Connector".
//     Prints "ALERT <title>" for each alert, "STAGED <folder>" once the instructions panel is
//     asked for, and ends with status 0 when the flow got that far.
//
//   ExtensionClipProgram watch
//     The program's whole graph without windows (HeadlessProgram) against the fake online service,
//     its Browser Clips watcher among it. Prints "READY" once launched; then for each line
//     "ITEM <word>" it reads, waits up to 30 s for a Browser Clips item whose text holds the word
//     and prints "ITEM " and the item as one line of JSON (title, content, url), or "NO ITEM <word>".
//     Ends when its input closes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell/Pasteboard.h"
#include "sources/clips/ChromeExtensionStager.h"
#include "sources/clips/ChromeHostInstaller.h"
#include "support/FakeOpenRouterServer.h"
#include "support/HeadlessProgram.h"
#include "support/SystemRoadReplies.h"
#include "ui/sources/ChromeExtensionInstallFlow.h"
#include "ui/sources/SourceSetupFlows.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing_support::HeadlessProgram;
using quorvel::testing_support::ProgramDatabaseReader;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The panel the Qt layer would draw: what it is asked to show is what the test needs.
struct PrintingPanel final : quorvel::ChromeExtensionInstructionsPanel {
  void update(const fs::path& stagedURL, const std::string&) override { say("STAGED " + stagedURL.string()); }
  void show() override {}
};

int install(HeadlessProgram& program, const fs::path& programFolder) {
  quorvel::ChromeHostInstaller::Options options;
  options.programDirectoryProvider = [programFolder]() -> std::optional<fs::path> { return programFolder; };
  options.mainQueue = &program.mainQueue();
  quorvel::ChromeHostInstaller installer(std::move(options));
  quorvel::InMemoryPasteboard pasteboard;
  bool panelShown = false;

  quorvel::ChromeExtensionInstallFlow::Services services;
  services.mainQueue = &program.mainQueue();
  services.alerts = &program.alerts();
  services.pasteboard = &pasteboard;
  services.stager = &quorvel::ChromeExtensionStager::shared();
  services.installer = &installer;
  services.makePanel = [&panelShown](quorvel::ChromeExtensionInstallFlow::PanelRequest request) {
    panelShown = true;
    auto panel = std::make_unique<PrintingPanel>();
    panel->update(request.stagedURL, request.instructionsText);
    return panel;
  };
  std::shared_ptr<quorvel::ChromeExtensionInstallFlow> flow =
      quorvel::ChromeExtensionInstallFlow::make(services);
  program.runTask([&flow]() { return flow->runFlow("browser_suite_chrome"); });
  for (const quorvel::Alert& alert : program.alerts().alerts()) say("ALERT " + alert.title);
  return panelShown ? EXIT_SUCCESS : EXIT_FAILURE;
}

std::optional<nlohmann::json> clipItemHolding(HeadlessProgram& program, const std::string& word) {
  const std::vector<ProgramDatabaseReader::Row> rows = program.database().rows(
      "SELECT i.title, i.content, json_extract(i.metadata_json, '$.url') FROM items i "
      "JOIN sources s ON s.id = i.source_id WHERE s.type = 'chrome' AND i.deleted = 0");
  for (const ProgramDatabaseReader::Row& row : rows) {
    const std::string content = row[1].value_or("");
    if (content.find(word) == std::string::npos) continue;
    return nlohmann::json{{"title", row[0].value_or("")}, {"content", content}, {"url", row[2].value_or("")}};
  }
  return std::nullopt;
}

int watch(HeadlessProgram& program) {
  if (!program.launch()) {
    say("the program did not launch");
    return EXIT_FAILURE;
  }
  say("READY");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("ITEM ")) continue;
    const std::string word = line.substr(5);
    std::optional<nlohmann::json> found;
    program.waitUntil(
        [&] {
          found = clipItemHolding(program, word);
          return found.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    say(found ? "ITEM " + found->dump() : "NO ITEM " + word);
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "install" && argc == 3) && !(mode == "watch" && argc == 2)) {
    std::fprintf(stderr, "usage: %s install <program folder> | %s watch\n", argv[0], argv[0]);
    return EXIT_FAILURE;
  }
  quorvel::testing_support::FakeOpenRouterServer service;
  quorvel::testing_support::SystemRoadReplies::install(service);
  HeadlessProgram program({.openRouterBaseURL = service.baseURL()});
  const int status = mode == "install" ? install(program, argv[2]) : watch(program);
  HeadlessProgram::endProcess(status);
}
