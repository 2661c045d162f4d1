// The clip receivers' test world: a clip file system over a container folder of the test's own
// (real files; single steps can be made to fail), and readers of the clip folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ClipperShared/ClipFileSystem.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

class TestClipFileSystem : public DefaultClipFileSystem {
 public:
  // A container inside the temporary folder; none when absent.
  explicit TestClipFileSystem(std::optional<std::filesystem::path> containerFolder)
      : container(std::move(containerFolder)) {}

  std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) override {
    // Writers on several threads ask at once.
    std::lock_guard lock(requestedGroupsMutex_);
    requestedGroups.emplace_back(groupIdentifier);
    return container;
  }
  void writeAtomically(const std::filesystem::path& path, std::string_view bytes) override {
    if (writeFailure) throw std::runtime_error(*writeFailure);
    DefaultClipFileSystem::writeAtomically(path, bytes);
  }
  void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (moveFailure) throw std::runtime_error(*moveFailure);
    DefaultClipFileSystem::moveItem(from, to);
  }

  std::filesystem::path clipsFolder() const { return *container / "WebClips"; }

  std::optional<std::filesystem::path> container;
  std::optional<std::string> writeFailure;  // the text the atomic write fails with
  std::optional<std::string> moveFailure;
  std::vector<std::string> requestedGroups;

 private:
  std::mutex requestedGroupsMutex_;
};

// A clip folder of the test's own in a fresh temporary folder.
struct ClipWorld {
  TempDir temp;
  TestClipFileSystem files{temp.path() / "container"};
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline nlohmann::json readJson(const std::filesystem::path& path) {
  return nlohmann::json::parse(readText(path));
}

}  // namespace quorvel::testing_support
