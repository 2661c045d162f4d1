// What the rest of the program calls on the run-time owner of all sources: the shell, the window
// controllers and the deep links depend on this interface only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/ItemReadRecords.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/SourceChange.h"
#include "sources/clips/BrowserClipsImport.h"
#include "sources/coordinator/FeedbinSourceCreation.h"
#include "sources/coordinator/SecuredFileURL.h"
#include "sources/export/MarkdownExportRecords.h"
#include "sources/mail/MailAccountDiscovery.h"

namespace quorvel {

class SourcesCoordinatorObserver;

struct BrowserClipsSafetySyncResult {
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  std::int64_t skippedUpToDate = 0;
  std::int64_t skippedInvalid = 0;
  bool operator==(const BrowserClipsSafetySyncResult&) const = default;
};

// The run-time owner of all sources. Main queue.
class SourcesCoordinating {
 public:
  virtual ~SourcesCoordinating() = default;
  // Held weakly; registration reports the current active source list and namespaces at once.
  virtual void addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) = 0;
  // Imports the clips kept in the safety folder; throws when the sync fails.
  virtual asio::awaitable<BrowserClipsSafetySyncResult> syncBrowserClipsFromSafetyFolder() = 0;
  // Writes one log line; starts no work.
  virtual void kickAutoAIBackgroundNow() = 0;
  // The file below its source's folder with the folder's access started, which the caller ends
  // (platform::Bookmark::stopAccessing); the plain path, with no access, when no folder holds it.
  virtual asio::awaitable<SecuredFileURL> securedURLForFile(std::string filepath) = 0;

  // True once the active sources of the current Set were hydrated, at start-up or after a Set switch.
  virtual bool hasHydratedActiveSources() const = 0;
  // The namespaces of the active sources.
  virtual std::vector<std::string> activeSourceList() const = 0;
  // The same namespaces as a set, for membership tests.
  virtual const std::set<std::string>& activeSourceNamespaces() const = 0;
  // What the Sources row of a folder or vault source says while its folder is not there, or is not
  // the folder it was added with; nothing otherwise.
  virtual std::optional<std::string> folderNotice(std::string_view /*sourceNamespace*/) const {
    return std::nullopt;
  }
  // The stored current Set id, trimmed; "" when there is none.
  virtual std::string currentSetIdentifier() const = 0;
  // The timeline selected the item: a YouTube clip without its transcript markers is marked for a
  // transcript fetch, in a task of its own. Returns at once.
  virtual void upgradeYouTubeTranscriptIfNeeded(std::int64_t itemId) = 0;
  // The folder panel and the vault panel of the add flows; each returns at once and runs on in a
  // task of its own.
  virtual void selectFolderSource() = 0;
  virtual void selectNoteSource() = 0;
  // The Mail and Feedbin sheets. Any thread: the user's Mail accounts, read afresh; empty when the
  // Mail data folder cannot be listed.
  virtual std::vector<MailAccountCandidate> discoverMailAccounts() const = 0;
  // Returns at once; a task of its own adds the account as an active Mail source of the current Set.
  virtual void createMailSource(std::string accountPath, std::string accountName,
                                MailDateRange dateRange) = 0;
  // Adds the one Feedbin source of the library to the current Set once Feedbin accepted the
  // credentials: its namespace, or the error for the user (a FeedbinSetupError, the Feedbin
  // client's, or that of the write or the keychain). The password goes nowhere but the keychain.
  virtual asio::awaitable<FeedbinSourceCreation> createFeedbinSource(
      std::string email, std::string password, FeedbinRefreshInterval refreshInterval) = 0;

  // The user's repair of one source (active or not): a reconcile on demand, awaited. Never fails.
  virtual asio::awaitable<void> repairSource(std::string sourceNamespace) = 0;
  // Every clip of the current Set's Browser Clips source as one Markdown file in the folder; the
  // number written. Throws BrowserClipsTransferError.
  virtual asio::awaitable<std::int64_t> exportBrowserClips(std::filesystem::path to) = 0;
  // Imports exported clip files from the folder into the current Set's Browser Clips source.
  // Throws BrowserClipsTransferError or the database error that stopped it.
  virtual asio::awaitable<BrowserClipsImportResult> importBrowserClips(std::filesystem::path from) = 0;
  // Applies a batch of changes of the folder or vault source with this namespace and returns when it
  // is done. With a watcher identity token the source's running watcher must carry it; without one
  // the source's current run token is taken. A batch of no current source is only logged.
  virtual asio::awaitable<void> processFileChanges(
      std::vector<SourceChange> changes, std::string sourceNamespace,
      std::optional<std::string> expectedWatcherIdentityToken) = 0;

  // The library's counts for the export of all items, read on the read queue.
  virtual asio::awaitable<MarkdownExportCounts> markdownExportCounts() = 0;
  // Writes one Markdown file per exportable item into the folder; progress, when given, is called on
  // the main queue. A cancellation of the awaiting task stops it between items with `canceled` set.
  // Throws when the folder cannot be used.
  using MarkdownExportProgressHandler = std::function<void(const MarkdownExportProgress&)>;
  virtual asio::awaitable<MarkdownExportResult> exportAllItemsAsMarkdown(
      std::filesystem::path folder, MarkdownExportProgressHandler progress) = 0;

  // ---- What the Sources pane does to the sources of the current Set ----
  // Switches the source on or off in a task of its own; returns at once.
  virtual void setSourceActive(SourceIdentity identity, bool active) = 0;
  // Removes the source with its items; throws when the removal cannot go through.
  virtual asio::awaitable<SourceDeletionOutcome> removeSource(SourceStore::SourceInfo source) = 0;
  // Asks the user to confirm a folder or vault source's folder again; returns once answered.
  virtual asio::awaitable<void> reauthorizeFilesystemSource(SourceStore::SourceInfo source) = 0;
  // The sync started for an active Feedbin source with a running watcher; nothing otherwise.
  virtual std::optional<platform::TaskHandle> refreshFeedbinSource(const std::string& sourceNamespace) = 0;
  // Each stores the new setting in a task of its own and returns at once.
  virtual void updateFeedbinRefreshInterval(std::string sourceNamespace, FeedbinRefreshInterval interval) = 0;
  virtual void updateMailDateRange(std::string sourceNamespace, MailDateRange dateRange) = 0;
  // Makes exactly the listed sources of the current Set active; an empty list switches all off.
  virtual asio::awaitable<void> replaceActiveSources(std::vector<std::string> namespaces) = 0;
};

}  // namespace quorvel
