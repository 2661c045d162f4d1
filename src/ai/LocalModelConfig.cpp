/*
 * Picks the models folder and tells from the files in it whether the chat model is installed. The
 * selected… lookups all go through availableChatDescriptors, which offers the descriptor only when
 * resolveURL finds its files valid. Nothing is cached, so two calls in a row can differ if files
 * change between them.
 */
#include "ai/LocalModelConfig.h"

#include <system_error>

#include "ai/LocalModelValidator.h"
#include "ai/ModelMetadata.h"
#include "platform/SystemPaths.h"

namespace quorvel {

namespace {

// With neither a support directory nor a home, the empty path makes the models folder relative to
// the working directory.
std::filesystem::path applicationSupport() {
  if (std::optional<std::filesystem::path> support = platform::applicationSupportDirectory()) return *support;
  if (std::optional<std::filesystem::path> home = platform::homeDirectory())
    return *home / ".local" / "share";
  return {};
}

// The error_code overload keeps a file system error from throwing; a path that cannot be examined
// counts as absent.
bool existsQuietly(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// One file is enough, even an unfinished one: a folder holding just
// mxbai-embed-large-v1-f16.gguf.download qualifies.
bool holdsKnownInstall(const std::filesystem::path& folder) {
  for (const std::string& name : LocalModelConfig::knownModelFilenames()) {
    if (existsQuietly(folder / name) ||
        existsQuietly(folder / (name + LocalModelConfig::kPartialDownloadExtension))) {
      return true;
    }
  }
  return false;
}

}  // namespace

const LocalModelConfig::Descriptor& LocalModelConfig::chatDescriptor() {
  static const Descriptor* const descriptor = new Descriptor{
      "qwen-2.5-7b-instruct-q4_k_m",
      "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf",
      {"qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf"},
  };
  return *descriptor;
}

const std::vector<std::string>& LocalModelConfig::knownModelFilenames() {
  static const std::vector<std::string>* const names = new std::vector<std::string>{
      "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf",
      "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf",
      "mxbai-embed-large-v1-f16.gguf",
  };
  return *names;
}

std::filesystem::path LocalModelConfig::modelsDirectoryURL() {
  const std::filesystem::path support = applicationSupport();
  // Order matters: when both legacy folders hold a known file, the bundle-named one wins, even if
  // only the other has the complete set.
  for (const char* legacy : {kLegacyBundleFolderName, kLegacySupportFolderName}) {
    const std::filesystem::path candidate = support / legacy / kModelsFolderName;
    if (holdsKnownInstall(candidate)) return candidate;
  }
  return support / kSupportFolderName / kModelsFolderName;
}

std::vector<LocalModelConfig::Descriptor> LocalModelConfig::availableChatDescriptors() {
  if (resolveURL(chatDescriptor())) return {chatDescriptor()};
  return {};
}

std::optional<LocalModelConfig::Descriptor> LocalModelConfig::selectedChatDescriptor() {
  std::vector<Descriptor> available = availableChatDescriptors();
  if (available.empty()) return std::nullopt;
  return std::move(available.front());
}

std::optional<std::string> LocalModelConfig::selectedChatIdentifier() {
  if (std::optional<Descriptor> descriptor = selectedChatDescriptor()) return descriptor->identifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> LocalModelConfig::selectedChatURL() {
  // Checks the files a second time, so the result is still empty if one disappears after the
  // descriptor was selected.
  if (std::optional<Descriptor> descriptor = selectedChatDescriptor()) return resolveURL(*descriptor);
  return std::nullopt;
}

std::optional<std::filesystem::path> LocalModelConfig::resolveURL(const Descriptor& descriptor) {
  // One resolution for the whole check, so the files are all judged in the same folder.
  const std::filesystem::path folder = modelsDirectoryURL();
  for (const std::string& name : descriptor.requiredFilenames) {
    // A name outside the catalogue has no expected size to check against, so it fails the whole
    // descriptor, as does one bad file: with part 1 intact and part 2 cut short, there is no path.
    const std::optional<ModelMetadata::Part> part = ModelMetadata::part(name);
    if (!part || !LocalModelValidator::isPartValidFast(*part, folder)) return std::nullopt;
  }
  return folder / descriptor.primaryFilename;
}

}  // namespace quorvel
