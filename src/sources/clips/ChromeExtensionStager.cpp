#include "sources/clips/ChromeExtensionStager.h"

#include <stdio.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/QuorvelPaths.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/JsonNesting.h"
#include "platform/Resources.h"
#include "platform/WholeFile.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDSStoreName = ".DS_Store";

struct WalkItem {
  fs::path path;
  bool isDirectory = false;
};

// Pre-order, so a folder always comes before what it holds. Hidden names (".DS_Store" among them)
// are passed over with everything inside them; so are folders below the root that cannot be read.
void walkInto(const fs::path& folder, std::vector<WalkItem>& items) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.empty() || name.front() == '.' || name == kDSStoreName) continue;
    // A link counts as a file, never as a folder to descend into.
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    const bool isDirectory = !statusError && fs::is_directory(status);
    items.push_back({path, isDirectory});
    if (isDirectory) walkInto(path, items);
  }
}

std::vector<WalkItem> walkFolder(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator probe(root, error);
  if (error) throw ChromeExtensionStagerError::enumerationFailed(root);
  std::vector<WalkItem> items;
  walkInto(root, items);
  return items;
}

fs::path resolvedLocation(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

// The item's path below the root, with links resolved in the folders above it (the item itself is
// kept as it is, so a link inside the extension stays a link of its own name).
std::string relativePath(const fs::path& item, const fs::path& root) {
  std::string rootPath = resolvedLocation(root).string();
  if (rootPath.empty() || rootPath.back() != '/') rootPath += '/';
  const std::string itemPath = (resolvedLocation(item.parent_path()) / item.filename()).string();
  if (!itemPath.starts_with(rootPath) || itemPath.size() == rootPath.size()) {
    throw ChromeExtensionStagerError::relativePathFailed(item, root);
  }
  return itemPath.substr(rootPath.size());
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void logInfo(const std::string& message) { LogInfo(message, LogCategory::sources); }

}  // namespace

ChromeExtensionStagerError::ChromeExtensionStagerError(Kind kind, const std::string& description,
                                                       fs::path path, fs::path root)
    : std::runtime_error(description), kind_(kind), path_(std::move(path)), root_(std::move(root)) {}

ChromeExtensionStagerError ChromeExtensionStagerError::enumerationFailed(const fs::path& folder) {
  return {Kind::enumerationFailed, "The extension folder could not be read: " + folder.string(), folder};
}

ChromeExtensionStagerError ChromeExtensionStagerError::relativePathFailed(const fs::path& file,
                                                                          const fs::path& root) {
  return {Kind::relativePathFailed,
          "The extension file " + file.string() + " is not inside " + root.string() + ".", file, root};
}

ChromeExtensionStagerError ChromeExtensionStagerError::bundledExtensionMissing() {
  return {Kind::bundledExtensionMissing, "The bundled Chrome extension is missing from the app."};
}

ChromeExtensionStagerError ChromeExtensionStagerError::supportDirectoryMissing() {
  return {Kind::supportDirectoryMissing, "The app support folder could not be resolved."};
}

ChromeExtensionStager::ChromeExtensionStager(LocationProvider resourceURLProvider,
                                             LocationProvider supportDirectoryProvider,
                                             asio::any_io_executor backgroundExecutor, platform::Clock* clock)
    : resourceURLProvider_(resourceURLProvider ? std::move(resourceURLProvider)
                                               : LocationProvider(platform::resourcesDirectory)),
      supportDirectoryProvider_(supportDirectoryProvider
                                    ? std::move(supportDirectoryProvider)
                                    : LocationProvider(QuorvelPaths::resolveQuorvelSupportDirectoryURL)),
      backgroundExecutor_(backgroundExecutor ? std::move(backgroundExecutor)
                                             : platform::GlobalQueue::shared().executor()),
      clock_(clock != nullptr ? *clock : platform::Clock::system()) {}

ChromeExtensionStager& ChromeExtensionStager::shared() {
  // Never destroyed: a launch refresh may still run on the pool while the program exits.
  static auto* const stager = new ChromeExtensionStager();
  return *stager;
}

std::optional<fs::path> ChromeExtensionStager::bundledExtensionURL() const {
  const std::optional<fs::path> resources = resourceURLProvider_();
  if (!resources) return std::nullopt;
  const fs::path folder = *resources / kStagedFolderName;
  std::error_code error;
  if (!fs::exists(folder / kExtensionManifestFilename, error)) return std::nullopt;
  return folder;
}

std::optional<fs::path> ChromeExtensionStager::stagedFolderURL() const {
  const std::optional<fs::path> support = supportDirectoryProvider_();
  if (!support) return std::nullopt;
  return *support / kStagedFolderName;
}

bool ChromeExtensionStager::hasExistingStagedExtension() const {
  const std::optional<fs::path> staged = stagedFolderURL();
  if (!staged) return false;
  std::error_code error;
  return fs::exists(fs::symlink_status(*staged, error));
}

std::string ChromeExtensionStager::fingerprintDirectory(const fs::path& folder) {
  std::vector<std::pair<std::string, platform::Sha256Digest>> files;
  for (const WalkItem& item : walkFolder(folder)) {
    if (item.isDirectory || item.path.filename() == kMarkerFilename) continue;
    std::string path = relativePath(item.path, folder);
    files.emplace_back(std::move(path), platform::sha256(platform::readWholeFile(item.path)));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each entry: the path, a zero byte, the content's digest, a zero byte; so neither a renamed file
  // nor two files with swapped contents can keep the fingerprint.
  std::string input;
  for (const auto& [path, digest] : files) {
    input += path;
    input.push_back('\0');
    input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    input.push_back('\0');
  }
  return platform::sha256Hex(input);
}

std::optional<std::string> ChromeExtensionStager::stagedFingerprint(const fs::path& stagedFolder) {
  const std::optional<std::string> text = platform::readWholeFileIfPresent(stagedFolder / kMarkerFilename);
  if (!text) return std::nullopt;
  const nlohmann::json marker = platform::parseBoundedJson(*text);
  if (!marker.is_object()) return std::nullopt;
  const auto fingerprint = marker.find("fingerprint");
  if (fingerprint == marker.end() || !fingerprint->is_string()) return std::nullopt;
  return fingerprint->get<std::string>();
}

void ChromeExtensionStager::copyDirectoryContents(const fs::path& source, const fs::path& destination) {
  fs::create_directories(destination);
  for (const WalkItem& item : walkFolder(source)) {
    const fs::path target = destination / relativePath(item.path, source);
    if (item.isDirectory) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    // A link is copied as a link; an existing target is an error, as nothing should be there yet.
    fs::copy(item.path, target, fs::copy_options::copy_symlinks);
  }
}

void ChromeExtensionStager::writeMarker(const std::string& fingerprint, const fs::path& folder) const {
  // nlohmann's objects keep their keys sorted.
  const nlohmann::json marker = {
      {"fingerprint", fingerprint},
      {"schema_version", kMarkerSchemaVersion},
      {"updated_at", formatInternetDateTime(clock_.wallNow())},
  };
  platform::writeFileAtomically(folder / kMarkerFilename, marker.dump(2), 0644);
}

void ChromeExtensionStager::replaceDirectory(const fs::path& staged, const fs::path& temporary) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(staged, error))) {
    fs::rename(temporary, staged);
    return;
  }
  // One exchange, so the staged path never stands empty; the old copy ends up at the temporary path.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, staged.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    return;
  }
  // File systems without the exchange: the old copy goes first.
  fs::remove_all(staged);
  fs::rename(temporary, staged);
}

fs::path ChromeExtensionStager::stageOrRefreshFromBundle(std::string_view reason) const {
  const std::optional<fs::path> source = bundledExtensionURL();
  if (!source) throw ChromeExtensionStagerError::bundledExtensionMissing();
  const std::optional<fs::path> staged = stagedFolderURL();
  if (!staged) throw ChromeExtensionStagerError::supportDirectoryMissing();

  const std::string fingerprint = fingerprintDirectory(*source);
  if (const std::optional<std::string> current = stagedFingerprint(*staged);
      current && *current == fingerprint) {
    logInfo("ChromeExtensionStager: staged extension already current for reason=" + std::string(reason));
    return *staged;
  }

  fs::create_directories(staged->parent_path());
  const fs::path temporary = staged->parent_path() /
                             (std::string(kTemporaryFolderPrefix) + upperCased(platform::randomUuidString()));
  std::error_code ignored;
  fs::remove_all(temporary, ignored);
  try {
    copyDirectoryContents(*source, temporary);
    writeMarker(fingerprint, temporary);
    replaceDirectory(*staged, temporary);
  } catch (...) {
    // Nothing reuses a temporary folder, so a failed run's is of no further use.
    fs::remove_all(temporary, ignored);
    throw;
  }
  logInfo("ChromeExtensionStager: refreshed staged extension for reason=" + std::string(reason) +
          " path=" + staged->string());
  return *staged;
}

asio::awaitable<fs::path> ChromeExtensionStager::stageOrRefreshFromBundleAsync(std::string reason) const {
  auto stage = [this, reason = std::move(reason)] { return stageOrRefreshFromBundle(reason); };
  co_return co_await platform::runOn(backgroundExecutor_, std::move(stage));
}

void ChromeExtensionStager::refreshExistingStageAfterStartup() const {
  if (!hasExistingStagedExtension()) return;
  asio::post(backgroundExecutor_, [this] {
    try {
      stageOrRefreshFromBundle(kLaunchRefreshReason);
    } catch (const std::exception& error) {
      LogWarning("ChromeExtensionStager: launch refresh failed: " + std::string(error.what()),
                 LogCategory::sources);
    }
  });
}

}  // namespace quorvel
