// Writes the documentation manifest the program ships: reads the help pages and their index from
// the source folder and writes "manifest.json" for the build's resources folder. A refusal stops
// the build with its message rather than shipping a manifest the installer would reject.
#include "database/sources/HelpDocsManifestBuilder.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "HelpDocsManifestGenerator")
              << " <HelpDocs source folder> <output manifest.json>\n";
    return 2;
  }
  try {
    const quorvel::HelpDocsManifest manifest = quorvel::HelpDocsManifestBuilder::build(argv[1]);
    // Pretty-printed with sorted keys: the same pages give the same bytes, and a diff of two
    // manifests reads page by page.
    // A build stopped halfway never leaves a truncated manifest that a later build takes as current.
    quorvel::platform::writeFileAtomically(argv[2], manifest.toJson().dump(2) + "\n", 0644);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
