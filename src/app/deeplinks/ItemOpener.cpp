/*
 * Opens an item's original: a web page, a vault note or a file in the source's folder. openAsync()
 * turns away bundled demo items, reads a Candidate from the database, lets openableTarget() choose
 * the target, and then looks for known reasons why the desktop would fail before handing it over.
 * The coroutines start on the main queue, where alerts are presented, and send calls that may
 * block to workExecutor_. They use this object across their waits, so it must outlive them.
 */
#include "app/deeplinks/ItemOpener.h"

#include <filesystem>
#include <system_error>

#include "app/deeplinks/ExternalLinkOpener.h"
#include "core/net/Url.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/DesktopOpen.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// Items of other source types never yield a file target, whatever path their metadata holds.
bool keepsFilesInAFolder(const std::string& sourceType) {
  return sourceType == "folder" || sourceType == "obsidian" || sourceType == "mail";
}

// An absolute path inside the source's folder, after "." and ".." are resolved lexically.
std::optional<std::string> fileInsideSourceFolder(const std::string& path,
                                                  const ItemOpener::Candidate& candidate) {
  if (!keepsFilesInAFolder(candidate.sourceType) || path.empty() || path.front() != '/') return std::nullopt;
  if (candidate.sourceFolder.empty() || candidate.sourceFolder.front() != '/') return std::nullopt;
  const fs::path file = fs::path(path).lexically_normal();
  const fs::path folder = fs::path(candidate.sourceFolder).lexically_normal();
  const fs::path relative = file.lexically_relative(folder);
  // With the folder "/v", "/v/a/../b.md" gives "b.md" and passes, "/v/../x" gives "../x" and is
  // refused, and "/v" itself gives "." and is refused, as the folder is not a file in it.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return file.string();
}

std::optional<std::string> openableAddress(const std::string& address,
                                           const ItemOpener::Candidate& candidate) {
  auto url = Url::parse(address);
  if (!url || !url->components().scheme) return std::nullopt;
  if (ExternalLinkOpener::isOpenableWebAddress(*url)) return url->absoluteString();
  const std::string scheme = asciiLowercased(*url->components().scheme);
  if (scheme == "obsidian") {
    // A vault link is taken only from an item of a vault source; other sources cannot start the
    // vault's program.
    return candidate.sourceType == "obsidian" ? std::optional<std::string>(url->absoluteString())
                                              : std::nullopt;
  }
  if (scheme == "file") {
    const auto& host = url->components().host;
    // A file address may name a host. Only an empty one or "localhost" means this machine; a path
    // on another host must not be looked up here.
    if (host && !host->empty() && asciiLowercased(*host) != "localhost") return std::nullopt;
    // Decoded first, so that an encoded ".." is resolved and checked like a plain one.
    return fileInsideSourceFolder(percentDecoded(url->components().path), candidate);
  }
  return std::nullopt;
}

bool isVaultLink(const std::string& target) {
  const std::optional<Url> url = Url::parse(target);
  return url && url->components().scheme && asciiLowercased(*url->components().scheme) == "obsidian";
}

}  // namespace

// An empty workExecutor stands for the shared pool.
ItemOpener::ItemOpener(SourcesDatabase& database, PublicDemoManager& demoManager, AlertPresenter& alerts,
                       platform::ProcessLauncher& launcher, platform::MainQueue& mainQueue,
                       asio::any_io_executor workExecutor)
    : database_(database),
      demoManager_(demoManager),
      alerts_(alerts),
      launcher_(launcher),
      mainQueue_(mainQueue),
      workExecutor_(workExecutor ? std::move(workExecutor) : platform::GlobalQueue::shared().executor()) {}

// The order is the preference: the adapter's address, the file path, then the stored address. A
// value that is present but not openable does not end the search; the next one gets its turn.
std::optional<std::string> ItemOpener::openableTarget(const Candidate& candidate) {
  if (candidate.adapterAddress) {
    if (auto target = openableAddress(*candidate.adapterAddress, candidate)) return target;
  }
  if (auto filepath = candidate.item.metadataString("filepath")) {
    if (auto target = fileInsideSourceFolder(*filepath, candidate)) return target;
  }
  if (auto url = candidate.item.metadataString("url")) {
    if (auto target = openableAddress(*url, candidate)) return target;
  }
  return std::nullopt;
}

// Returns before anything is opened; failures reach the user as alerts, not the caller.
void ItemOpener::open(std::int64_t itemId) { platform::coSpawn(mainQueue_.queue(), openAsync(itemId)); }

asio::awaitable<void> ItemOpener::openAsync(std::int64_t itemId) {
  if (co_await demoManager_.isBundledDemoItem(itemId)) {
    alerts_.present(Alert{Alert::Style::informational,
                          "Original opening disabled",
                          "Original opening is disabled for bundled demo content.",
                          {"OK"}});
    co_return;
  }
  const std::optional<Candidate> candidate = co_await readCandidate(itemId);
  // An item that is gone, or one with no openable target, is passed over without an alert.
  if (!candidate) co_return;
  const std::optional<std::string> target = openableTarget(*candidate);
  if (!target) co_return;
  if (isVaultLink(*target)) {
    // xdg-open fails without a word for a scheme no application takes, as on a desktop where the
    // vault's program is not installed.
    auto asking = [&launcher = launcher_] {
      return platform::hasDefaultApplicationForScheme(launcher, "obsidian");
    };
    const std::optional<bool> taken = co_await platform::runOn(workExecutor_, std::move(asking));
    // Compared with false on purpose: an empty answer means the desktop could not be asked, and
    // the link is then tried as usual.
    if (taken == false) {
      const std::string told = co_await openNoteFileInstead(*candidate);
      alerts_.present(
          Alert{Alert::Style::informational, std::string(kNoVaultApplicationTitle), told, {"OK"}});
      co_return;
    }
  }
  // A target is either an absolute path or an address with a scheme, so the first character tells
  // them apart.
  if (target->front() == '/') {
    // xdg-open only says it found nothing there; the program can say what is gone.
    auto looking = [file = fs::path(*target), folder = fs::path(candidate->sourceFolder)] {
      return absentFileText(file, folder);
    };
    const std::optional<std::string> absent = co_await platform::runOn(workExecutor_, std::move(looking));
    if (absent) {
      alerts_.present(Alert{Alert::Style::warning, std::string(kOpenFailedTitle), *absent, {"OK"}});
      co_return;
    }
  }
  auto opening = openOnDesktop(launcher_, workExecutor_, &alerts_, *target, std::string(kOpenFailedTitle));
  co_await std::move(opening);
}

// Opens the note's file when no application takes vault links, and returns the text that tells
// what came of it. The caller presents that text whether or not the file opened.
asio::awaitable<std::string> ItemOpener::openNoteFileInstead(const Candidate& candidate) {
  const std::optional<std::string> path = candidate.item.metadataString("filepath");
  // The target chosen before was the vault link, so the stored path has not yet been held against
  // the source's folder.
  const std::optional<std::string> file = path ? fileInsideSourceFolder(*path, candidate) : std::nullopt;
  if (!file) co_return std::string(kNoNoteFileText);
  struct Found {
    bool exists = false;
    std::optional<platform::FileTypeApplication> application;
  };
  // xdg-open gives up without a word on a file that is gone, or one no application takes.
  auto asking = [&launcher = launcher_, file = *file] {
    std::error_code error;
    // The overload with an error code answers false for an unreadable path, where the other would
    // throw; both cases are then told as a missing file.
    Found found{fs::is_regular_file(file, error), std::nullopt};
    if (found.exists) found.application = platform::defaultApplicationForFile(launcher, file);
    return found;
  };
  const Found found = co_await platform::runOn(workExecutor_, std::move(asking));
  if (!found.exists) co_return std::string(kMissingNoteFileText);
  // Gives up only when the desktop answered that no application takes this type.
  if (found.application && !found.application->hasApplication) {
    co_return std::string(kNoFileApplicationPrefix) + found.application->type +
        std::string(kNoFileApplicationSuffix);
  }
  // When the desktop cannot be asked, the file is handed over all the same; only xdg-open's status
  // says whether it opened.
  auto handing = [&launcher = launcher_, file = *file] {
    return platform::openInDefaultApplication(launcher, file);
  };
  const platform::LaunchOutcome opened = co_await platform::runOn(workExecutor_, std::move(handing));
  if (!opened.succeeded()) {
    co_return std::string(kFileNotOpenedPrefix) + desktopOpenFailureReason(opened) +
        ". Tried: xdg-open \u201c" + *file + "\u201d.";
  }
  co_return std::string(kOpenedNoteFileText);
}

// Gathers the item, its adapter's address and its source's location in one read block, so that
// choosing the target needs no further database access.
asio::awaitable<std::optional<ItemOpener::Candidate>> ItemOpener::readCandidate(std::int64_t itemId) {
  auto read = [this, itemId]() -> std::optional<Candidate> {
    auto item = database_.items().getItemById(itemId);
    if (!item) return std::nullopt;
    Candidate candidate{*item, std::nullopt, {}, {}};
    if (const SourceAdapter* adapter = database_.sources().adapter(*item))
      candidate.adapterAddress = adapter->openURL(*item);
    // Without a location the type and folder stay empty. fileInsideSourceFolder() then refuses
    // every path, while web addresses can still be opened.
    if (auto location = database_.sources().sourceLocation(item->sourceId)) {
      candidate.sourceType = location->type;
      candidate.sourceFolder = location->path;
    }
    return candidate;
  };
  co_return co_await database_.performRead(std::move(read));
}

// Applies the same folder rule as opening does. The path returned is normalised, but whether a
// file exists there is not checked.
asio::awaitable<std::optional<std::string>> ItemOpener::fileInsideItemSource(std::int64_t itemId,
                                                                             std::string path) {
  const std::optional<Candidate> candidate = co_await readCandidate(itemId);
  if (!candidate) co_return std::nullopt;
  co_return fileInsideSourceFolder(path, *candidate);
}

}  // namespace quorvel
