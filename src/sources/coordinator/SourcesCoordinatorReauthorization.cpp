// Reaching a source's files again: a file's URL below its source's folder as the folder resolves
// now, and the user's confirmation of a folder whose access was lost.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "database/items/ItemStore.h"
#include "platform/Bookmark.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorReauthorizationSteps.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// An empty or all-slash text gives an empty string; "/2024/a.md/" gives "2024/a.md". The leading
// slash has to go because securedURLForFile appends the result to a folder, and appending an
// absolute path to an fs::path replaces the folder instead of extending it.
std::string trimmedOfSlashes(std::string_view text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('/');
  return std::string(text.substr(first, last - first + 1));
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

// Finds the source that owns the file, resolves that source's folder as it is now, and rebuilds
// the file's URL below it. The second part of the result is the folder on which access was
// started, or nullopt when none was.
asio::awaitable<SecuredFileURL> SourcesCoordinator::securedURLForFile(std::string filepath) {
  assertOnMain("securedURLForFile");
  // The answer when no source owns the file or its folder cannot be resolved: the path exactly as
  // given, with no access started.
  const SecuredFileURL plain{fs::path(filepath), std::nullopt};
  auto readOwner = [filepath](SourcesDatabase& db) { return db.items().getSourceNamespaceForFile(filepath); };
  auto reading = read(std::move(readOwner));
  std::optional<std::string> sourceNamespace = co_await std::move(reading);
  // The owner recorded in the database wins; the active namespaces are searched when it has none
  // for this path.
  if (!sourceNamespace) {
    // The longest active folder holding the file: an inner source wins over the one around it,
    // and a sibling whose name merely starts the same claims nothing.
    for (const std::string& candidate : activeSourceNamespaces_) {
      // A namespace that already ends in a slash is used as it is, since a doubled slash would
      // match no ordinary path.
      const std::string prefix = !candidate.empty() && candidate.back() == '/' ? candidate : candidate + "/";
      // The equality covers a path that is the source folder itself, which lacks the slash the
      // prefix ends with.
      const bool holds = filepath.starts_with(prefix) || filepath == candidate;
      if (holds && (!sourceNamespace || candidate.size() > sourceNamespace->size()))
        sourceNamespace = candidate;
    }
  }
  if (!sourceNamespace) co_return plain;
  auto resolving = resolveSourceURL(*sourceNamespace);
  const std::optional<fs::path> folder = co_await std::move(resolving);
  if (!folder) co_return plain;

  // The stored path only serves to cut the relative part: the folder may have moved since.
  std::string relative;
  // With namespace "/a/Notes" and file "/a/Notes/2024/x.md", the relative part is "2024/x.md". The
  // folder itself leaves it empty.
  if (filepath.starts_with(*sourceNamespace)) {
    relative = trimmedOfSlashes(std::string_view(filepath).substr(sourceNamespace->size()));
  } else {
    // The file's path does not begin with the stored namespace, so the cut is made after the
    // folder's name instead: for "/a/Notes" and "/b/Notes/x.md" that leaves "x.md". If the name
    // does not occur, the bare file name is used.
    const std::string folderName = fs::path(*sourceNamespace).filename().string();
    const auto at = folderName.empty() ? std::string::npos : filepath.find(folderName);
    relative = at != std::string::npos
                   ? trimmedOfSlashes(std::string_view(filepath).substr(at + folderName.size()))
                   : fs::path(filepath).filename().string();
  }
  // Appending an empty path would add a trailing separator, so the folder is used unchanged.
  fs::path url = relative.empty() ? *folder : *folder / relative;

  // Access is requested for the source's folder, not the single file, and off the main queue. A
  // refusal still returns the rebuilt URL, but with nullopt as its folder.
  auto requestAccess = [accessed = *folder] { return platform::Bookmark::startAccessing(accessed); };
  auto requesting = platform::runOn(utilityExecutor(), std::move(requestAccess));
  const bool started = co_await std::move(requesting);
  co_return SecuredFileURL{std::move(url), started ? std::optional<fs::path>(*folder) : std::nullopt};
}

// Every early return here leaves the stored source as it was; the write happens in
// storeReauthorization, started once the right folder was picked and its bookmark created.
asio::awaitable<void> SourcesCoordinator::reauthorizeFilesystemSource(SourceStore::SourceInfo source) {
  assertOnMain("reauthorizeFilesystemSource");
  if (isBundledDemoSyntheticFilesystemNamespace(source.sourceNamespace)) {
    // Copied first because source is moved into the alert call, while the log line still needs the
    // namespace.
    const std::string sourceNamespace = source.sourceNamespace;
    auto explaining =
        ReauthorizationSteps::presentSyntheticDemoReauthorizationUnavailableAlert(*this, std::move(source));
    co_await std::move(explaining);
    LogInfo("Skipping reauthorization for synthetic bundled demo source " + sourceNamespace,
            LogCategory::sources);
    co_return;
  }
  if (options_.folderPicker == nullptr) co_return;

  const fs::path expected(source.sourceNamespace);
  FolderPickerRequest request;
  request.title = "Reauthorize " + source.displayName;
  request.message = "tessaro needs permission to access " + quoted(expected) +
                    ". Please confirm the folder to restore access.";
  request.prompt = "Authorize";
  request.canCreateDirectories = false;
  // The error_code overload keeps an unreadable parent from throwing; it then counts as missing
  // and the picker starts at the expected path.
  std::error_code error;
  const fs::path parent = expected.parent_path();
  // For "/a/Notes" the picker opens in "/a" with "Notes" as the name, so the folder to confirm is
  // visible in its parent.
  request.startFolder = !parent.empty() && fs::exists(parent, error) ? parent : expected;
  request.nameFieldValue = expected.filename().string();
  auto choosing = options_.folderPicker->chooseFolder(std::move(request));
  const std::optional<fs::path> chosen = co_await std::move(choosing);
  if (!chosen) co_return;

  // Exact comparison: letter case counts and links are not followed, so only the very folder the
  // source was made from is taken.
  const fs::path selected = ChromeClipStorage::standardizedPath(*chosen);
  // Both paths get the same standardizing before their strings are compared.
  const fs::path standardExpected = ChromeClipStorage::standardizedPath(expected);
  if (selected.string() != standardExpected.string()) {
    auto warning =
        ReauthorizationSteps::presentReauthorizationMismatchAlert(*this, standardExpected, selected);
    co_await std::move(warning);
    co_return;
  }

  // Declared outside the try because it is used after it; a failed creation is logged and ends the
  // run before anything is stored.
  std::optional<platform::Bookmark::Data> bookmark;
  try {
    auto create = [selected] { return platform::Bookmark::create(selected); };
    auto creating = platform::runOn(utilityExecutor(), std::move(create));
    bookmark = co_await std::move(creating);
  } catch (const std::exception& failure) {
    LogError("Failed to refresh bookmark for " + source.sourceNamespace + ": " + failure.what(),
             LogCategory::sources);
    co_return;
  }
  // The stored part runs as its own task, so this coroutine ends without waiting for the write.
  platform::coSpawn(mainQueue_->executor(), ReauthorizationSteps::storeReauthorization(
                                                weak_from_this(), std::move(source), std::move(*bookmark)));
}

asio::awaitable<void> SourcesCoordinator::ReauthorizationSteps::storeReauthorization(
    std::weak_ptr<SourcesCoordinator> weak, SourceStore::SourceInfo source,
    std::vector<std::uint8_t> bookmark) {
  // From here the coordinator is held strongly until the coroutine ends, which keeps self valid
  // across the awaits below.
  std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  // An active source's watcher is taken down before the new bookmark is written and the full
  // convergence requested.
  if (self->activeSourceNamespaces_.contains(source.sourceNamespace)) {
    auto tearing = self->teardownWatcher(source.sourceNamespace);
    co_await std::move(tearing);
  }
  if (source.type == "obsidian" || source.type == "folder") {
    const SourceIdentity identity = source.identity();
    auto store = [database = &self->database(), identity, displayName = source.displayName,
                  bookmark = std::move(bookmark)] {
      return database->sources().updateSourceBookmark(identity, displayName, bookmark);
    };
    bool stored = false;
    try {
      auto storing = self->writeThrowing(std::move(store));
      stored = co_await std::move(storing);
    } catch (const std::exception& failure) {
      LogError("Failed to persist source reauthorization sourceId=" + std::to_string(source.id) + ": " +
                   failure.what(),
               LogCategory::sources);
      co_return;
    }
    // A false result means the update was not applied for this identity; it is logged as stale,
    // and neither the reload nor the convergence follows.
    if (!stored) {
      LogInfo("Ignored stale source reauthorization sourceId=" + std::to_string(source.id),
              LogCategory::sources);
      co_return;
    }
    // Reloaded after the write succeeded and before convergence is requested, so the order of
    // these steps matters.
    auto reloading = self->reloadNoteSources();
    co_await std::move(reloading);
  } else {
    LogError("Unsupported source type for filesystem reauthorization: " + source.type, LogCategory::sources);
  }
  (void)self->requestSourceConvergence(source.sourceNamespace, SourceConvergenceMode::full);
  LogInfo("Reauthorized source " + source.displayName + " at " + source.sourceNamespace,
          LogCategory::sources);
}

asio::awaitable<void> SourcesCoordinator::ReauthorizationSteps::presentReauthorizationMismatchAlert(
    SourcesCoordinator& self, fs::path expected, fs::path selected) {
  // Without a presenter the alert is skipped silently; the caller still rejects the mismatched
  // folder.
  if (self.options_.alertPresenter == nullptr) co_return;
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = "Choose the original folder";
  alert.message = "The selected location " + quoted(selected) + " does not match the stored source path " +
                  quoted(expected) + ".\nPlease pick the original folder to restore access.";
  auto presenting = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
  (void)co_await std::move(presenting);
}

asio::awaitable<void>
SourcesCoordinator::ReauthorizationSteps::presentSyntheticDemoReauthorizationUnavailableAlert(
    SourcesCoordinator& self, SourceStore::SourceInfo source) {
  if (self.options_.alertPresenter == nullptr) co_return;
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.title = "Reauthorization not required";
  alert.message =
      source.displayName +
      " is a bundled Demo source and does not map to a real filesystem location.\nTo refresh Demo "
      "content, remove and re-add the Demo set.";
  // The choice is discarded because the alert only informs; the caller ends the same way whatever
  // was pressed.
  auto presenting = presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
  (void)co_await std::move(presenting);
}

}  // namespace quorvel
