// A source coordinator for the shell's tests: its active sources, hydration, export and batch
// handling are what the test sets, and it records what it was asked.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/composition/AppServices.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

namespace quorvel::testing_support {

// Methods record their arguments or count the call, then answer from fields the test sets.
// Recording changes none of the answers: activating, removing or replacing sources leaves
// namespaces and activeNamespaces as they were. The methods returning an awaitable are coroutines
// that asio starts only when they are awaited or spawned, so their records appear then and not at
// the call; the plain methods record at once.
struct FakeSourcesCoordinator : SourcesCoordinating {
  // Comparable as a whole, so a test can check a recorded request in one expectation;
  // FeedbinRequest has no such operator and is checked field by field.
  struct MailSourceRequest {
    std::string accountPath;
    std::string accountName;
    MailDateRange dateRange;
    bool operator==(const MailSourceRequest&) const = default;
  };
  struct FeedbinRequest {
    std::string email;
    std::string password;
    FeedbinRefreshInterval refreshInterval;
  };
  struct ProcessedBatch {
    std::vector<SourceChange> changes;
    std::string sourceNamespace;
    std::optional<std::string> expectedWatcherIdentityToken;
  };

  // replayOnAdd: whether registration reports the active sources at once, as the real one does.
  explicit FakeSourcesCoordinator(bool replayOnAdd = true) : replayOnAdd(replayOnAdd) {}

  // Only a weak reference is kept, so the test must hold the observer for as long as it should be
  // told. The replay runs inside this call, the source list first and then the namespaces with the
  // hydration state, so both fields must be set before registration.
  void addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) override {
    observers.push_back(observer);
    if (!replayOnAdd) return;
    observer->sourcesCoordinatorDidUpdateActiveSourceList(namespaces);
    observer->sourcesCoordinatorDidUpdateActiveNamespaces(namespaces, hydrated);
  }
  asio::awaitable<BrowserClipsSafetySyncResult> syncBrowserClipsFromSafetyFolder() override {
    // Counted before the failure is thrown, so a sync that fails counts as asked.
    ++syncs;
    // Thrown inside the coroutine, so the caller meets it at its co_await and not at the call.
    if (syncFailure) throw std::runtime_error(*syncFailure);
    co_return syncResult;
  }
  void kickAutoAIBackgroundNow() override { ++autoAIKicks; }
  // Answers for any path, whether or not the file exists, and leaves the second part of the result
  // empty.
  asio::awaitable<SecuredFileURL> securedURLForFile(std::string filepath) override {
    co_return SecuredFileURL{std::filesystem::path(std::move(filepath)), std::nullopt};
  }
  bool hasHydratedActiveSources() const override { return hydrated; }
  std::vector<std::string> activeSourceList() const override { return namespaces; }
  // Answers from activeNamespaces, a separate field from the namespaces that activeSourceList and
  // the observers get: a test that needs both to agree sets both. The reference sees later changes
  // and lasts as long as this object.
  const std::set<std::string>& activeSourceNamespaces() const override { return activeNamespaces; }
  std::optional<std::string> folderNotice(std::string_view sourceNamespace) const override {
    // The map compares std::string keys only, so the view has to be copied into a string for the
    // lookup.
    const auto found = folderNotices.find(std::string(sourceNamespace));
    if (found == folderNotices.end()) return std::nullopt;
    return found->second;
  }
  std::string currentSetIdentifier() const override { return setId; }
  void upgradeYouTubeTranscriptIfNeeded(std::int64_t itemId) override {
    transcriptUpgrades.push_back(itemId);
  }
  void selectFolderSource() override { ++folderPickers; }
  void selectNoteSource() override { ++vaultPickers; }
  std::vector<MailAccountCandidate> discoverMailAccounts() const override {
    // Counted in a const method, hence the mutable counter.
    ++mailDiscoveries;
    return mailAccounts;
  }
  void createMailSource(std::string accountPath, std::string accountName, MailDateRange dateRange) override {
    mailSources.push_back({std::move(accountPath), std::move(accountName), dateRange});
  }
  asio::awaitable<FeedbinSourceCreation> createFeedbinSource(
      std::string email, std::string password, FeedbinRefreshInterval refreshInterval) override {
    // The arguments are moved into the record first, so onCreateFeedbin is handed the recorded
    // request and not the emptied parameters.
    feedbinRequests.push_back({std::move(email), std::move(password), refreshInterval});
    if (!onCreateFeedbin) co_return feedbinCreation;
    auto creating = onCreateFeedbin(feedbinRequests.back());
    co_return co_await std::move(creating);
  }

  // Reports the namespaces and hydration to every registered observer, as the real one does when
  // hydration completes.
  void reportActiveNamespaces() {
    // Observers that are gone are skipped, and their entries stay in the list. Only the namespaces
    // report is sent, not the source list that registration also replays.
    for (const auto& weak : observers)
      if (auto observer = weak.lock())
        observer->sourcesCoordinatorDidUpdateActiveNamespaces(namespaces, hydrated);
  }
  asio::awaitable<void> repairSource(std::string sourceNamespace) override {
    // Copied, not moved: onRepair gets a reference to the parameter, which lives in the
    // coroutine's frame until the repair ends, however long a test holds it.
    repairs.push_back(sourceNamespace);
    if (onRepair) co_await onRepair(sourceNamespace);
  }
  asio::awaitable<std::int64_t> exportBrowserClips(std::filesystem::path to) override {
    // Recorded before the failure is looked at, so a failed export still shows which folder was
    // asked for; the import does the same.
    clipExportFolders.push_back(to);
    if (clipTransferFailure) throw std::runtime_error(*clipTransferFailure);
    co_return exportedClipCount;
  }
  asio::awaitable<BrowserClipsImportResult> importBrowserClips(std::filesystem::path from) override {
    clipImportFolders.push_back(from);
    if (clipTransferFailure) throw std::runtime_error(*clipTransferFailure);
    co_return importResult;
  }
  asio::awaitable<void> processFileChanges(std::vector<SourceChange> changes, std::string sourceNamespace,
                                           std::optional<std::string> expectedWatcherIdentityToken) override {
    // Recorded before the handler is awaited, so a test can see a batch that is still being
    // processed.
    processed.push_back(
        {std::move(changes), std::move(sourceNamespace), std::move(expectedWatcherIdentityToken)});
    if (onProcessFileChanges) co_await onProcessFileChanges(processed.back());
  }
  asio::awaitable<MarkdownExportCounts> markdownExportCounts() override {
    ++exportCountReads;
    co_return exportCounts;
  }
  asio::awaitable<MarkdownExportResult> exportAllItemsAsMarkdown(
      std::filesystem::path folder, MarkdownExportProgressHandler progress) override {
    exportFolders.push_back(folder);
    // Without a handler the export ends at once with a default result, and progress is never
    // called.
    if (!onExport) co_return MarkdownExportResult{};
    co_return co_await onExport(std::move(folder), std::move(progress));
  }

  // Active sources, reported at registration when replayOnAdd is set.
  std::vector<std::string> namespaces;
  // What folderNotice answers, by namespace.
  std::map<std::string, std::string> folderNotices;
  // Answered by hasHydratedActiveSources and sent with each namespaces report. Changing it tells
  // nobody until reportActiveNamespaces is called.
  bool hydrated = true;
  // The constructor always sets this from its argument; changing it later affects only observers
  // added afterwards.
  bool replayOnAdd = true;
  std::vector<std::weak_ptr<SourcesCoordinatorObserver>> observers;
  std::string setId;
  std::vector<std::int64_t> transcriptUpgrades;
  int folderPickers = 0;
  int vaultPickers = 0;

  // What discoverMailAccounts answers (from any thread) and how often it was asked.
  std::vector<MailAccountCandidate> mailAccounts;
  // Atomic because discovery may run off the main thread. The mailAccounts it returns are not
  // guarded, so they are set before anything asks.
  mutable std::atomic<int> mailDiscoveries = 0;
  std::vector<MailSourceRequest> mailSources;
  std::vector<FeedbinRequest> feedbinRequests;
  // What createFeedbinSource answers, unless onCreateFeedbin is set (awaited, so a test can hold it).
  FeedbinSourceCreation feedbinCreation{"feedbin:me@example.com", nullptr};
  std::function<asio::awaitable<FeedbinSourceCreation>(const FeedbinRequest&)> onCreateFeedbin;

  // The namespaces activeSourceNamespaces() answers with.
  std::set<std::string> activeNamespaces;
  std::vector<std::string> repairs;
  // Awaited inside each repair, so a test can hold one open.
  std::function<asio::awaitable<void>(const std::string&)> onRepair;
  std::vector<std::filesystem::path> clipExportFolders;
  std::vector<std::filesystem::path> clipImportFolders;
  std::int64_t exportedClipCount = 0;
  BrowserClipsImportResult importResult;
  // Both Browser Clips transfers throw this when set.
  std::optional<std::string> clipTransferFailure;

  int syncs = 0;
  BrowserClipsSafetySyncResult syncResult;
  std::optional<std::string> syncFailure;
  int autoAIKicks = 0;

  std::vector<ProcessedBatch> processed;
  // When empty, a batch is only recorded and processing ends at once.
  std::function<asio::awaitable<void>(const ProcessedBatch&)> onProcessFileChanges;

  MarkdownExportCounts exportCounts;
  int exportCountReads = 0;
  std::vector<std::filesystem::path> exportFolders;
  std::function<asio::awaitable<MarkdownExportResult>(std::filesystem::path, MarkdownExportProgressHandler)>
      onExport;

  // ---- The Sources pane's commands ----
  void setSourceActive(SourceIdentity identity, bool active) override {
    // The pair's flag is the state asked for: true to activate, false to deactivate.
    activations.emplace_back(std::move(identity), active);
  }
  asio::awaitable<SourceDeletionOutcome> removeSource(SourceStore::SourceInfo source) override {
    // The removal is recorded, then held by onRemoveSource, and only then is removalFailure read,
    // so a test can decide on the failure while the removal is open.
    removals.push_back(source);
    if (onRemoveSource) co_await onRemoveSource(source);
    if (removalFailure) throw std::runtime_error(*removalFailure);
    co_return SourceDeletionOutcome::alreadyAbsent(false);
  }
  asio::awaitable<void> reauthorizeFilesystemSource(SourceStore::SourceInfo source) override {
    reauthorizations.push_back(std::move(source));
    // Needed although nothing is returned: without a co_ keyword this would be an ordinary
    // function that ends without returning its awaitable.
    co_return;
  }
  std::optional<platform::TaskHandle> refreshFeedbinSource(const std::string& sourceNamespace) override {
    feedbinRefreshes.push_back(sourceNamespace);
    // Every refresh gets a copy of the same handle, or nothing while the test has set none.
    return feedbinRefreshTask;
  }
  void updateFeedbinRefreshInterval(std::string sourceNamespace, FeedbinRefreshInterval interval) override {
    intervalUpdates.emplace_back(std::move(sourceNamespace), interval);
  }
  void updateMailDateRange(std::string sourceNamespace, MailDateRange dateRange) override {
    dateRangeUpdates.emplace_back(std::move(sourceNamespace), dateRange);
  }
  asio::awaitable<void> replaceActiveSources(std::vector<std::string> namespaces) override {
    // The parameter hides the member of the same name: the wanted list goes into replacements, and
    // the active sources stay as the test set them.
    replacements.push_back(std::move(namespaces));
    co_return;
  }

  std::vector<std::pair<SourceIdentity, bool>> activations;
  std::vector<SourceStore::SourceInfo> removals;
  // Awaited inside each removal, so a test can hold one open.
  std::function<asio::awaitable<void>(const SourceStore::SourceInfo&)> onRemoveSource;
  // Each removal throws this when set.
  std::optional<std::string> removalFailure;
  std::vector<SourceStore::SourceInfo> reauthorizations;
  std::vector<std::string> feedbinRefreshes;
  // What each refresh hands back.
  std::optional<platform::TaskHandle> feedbinRefreshTask;
  std::vector<std::pair<std::string, FeedbinRefreshInterval>> intervalUpdates;
  std::vector<std::pair<std::string, MailDateRange>> dateRangeUpdates;
  // One entry for each call, holding the whole list that was asked for, so an empty inner list is
  // a request for no sources.
  std::vector<std::vector<std::string>> replacements;
};

}  // namespace quorvel::testing_support
