// Where the local model files live and which local chat model is installed. The folder is resolved
// afresh at every call, so a legacy folder that gains or loses its files changes the answer at the
// next one. Stateless; every call reads the file system synchronously (existence and sizes only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class LocalModelConfig {
 public:
  struct Descriptor {
    std::string identifier;
    // The file whose path resolveURL gives.
    std::string primaryFilename;
    // Every file that must be present and of its exact size.
    std::vector<std::string> requiredFilenames;

    bool operator==(const Descriptor&) const = default;
  };

  // The folder's name under the data home, and the older names searched first.
  static constexpr const char* kModelsFolderName = "Models";
  static constexpr const char* kSupportFolderName = "tessaro";
  static constexpr const char* kLegacyBundleFolderName = "ch.tarvin.Quorvel";
  static constexpr const char* kLegacySupportFolderName = "Quorvel";
  // The extension of a partial download beside its file.
  static constexpr const char* kPartialDownloadExtension = ".download";

  LocalModelConfig() = delete;

  // The one chat model the program knows.
  static const Descriptor& chatDescriptor();
  // The two chat part files, then the embedding file.
  static const std::vector<std::string>& knownModelFilenames();

  // The first legacy folder holding a known model file (or its partial download), else
  // <data home>/tessaro/Models. Creates nothing.
  static std::filesystem::path modelsDirectoryURL();
  // The chat descriptor when all its files are in place, else nothing.
  static std::vector<Descriptor> availableChatDescriptors();
  static std::optional<Descriptor> selectedChatDescriptor();
  static std::optional<std::string> selectedChatIdentifier();
  static std::optional<std::filesystem::path> selectedChatURL();
  // The primary file's path when every required file is a catalogue part that passes the fast
  // check in the models folder; else nothing.
  static std::optional<std::filesystem::path> resolveURL(const Descriptor& descriptor);
};

}  // namespace quorvel
