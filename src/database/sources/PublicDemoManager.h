// The demo library: a Set of its own built from the manifest the program ships. The actor installs
// it (replacing one that is outdated or broken), repairs its settings and item states at every
// start and answers whether a Set, an item, a list of items or a list of source namespaces is demo
// content. Beside it: the manifest reader, the demo files below the database folder, and the small
// pure rules the installer, the aggregate summaries and the source coordinator share (demo days and
// their keys, the namespace signature, demo source roles and namespaces, the word count).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/knowledge/NamespaceSignature.h"
#include "database/sources/PublicDemoManifest.h"
#include "database/sources/SetManager.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class SourcesDatabase;

class PublicDemoManager {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kBundledFolderName = "PublicDemo";
  static constexpr std::string_view kOriginalsFolderName = "Originals";
  static constexpr std::string_view kManifestFileName = "manifest.json";
  static constexpr std::string_view kResourcesFolderName = "Resources";
  static constexpr std::string_view kFolderNamespacePrefix = "public-demo-folder:";
  static constexpr std::string_view kObsidianNamespacePrefix = "public-demo-obsidian:";

  // The kinds of source a demo Set can hold, in the order installation walks them.
  enum class DemoSourceRole { browser, folder, obsidian };
  static constexpr std::array<DemoSourceRole, 3> kAllDemoSourceRoles = {
      DemoSourceRole::browser, DemoSourceRole::folder, DemoSourceRole::obsidian};
  // "browser", "folder", "obsidian": stored in the demo items' metadata.
  static std::string_view rawValue(DemoSourceRole role);
  // The display name of the role's source row.
  static std::string_view displayName(DemoSourceRole role);

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.publicdemo";
  static constexpr std::string_view kErrorDomain = "PublicDemoManager";
  static constexpr std::int64_t kMissingSeededSourceCode = 1001;
  static constexpr std::int64_t kNoSeededSourceCode = 1002;
  static constexpr std::int64_t kDemoFolderExistsCode = 1004;
  static constexpr std::int64_t kDemoObsidianExistsCode = 1005;
  static constexpr std::int64_t kEmptyCleanupSetIdCode = 1006;

  // What the installer asks of the Set manager and the Set deletion; each member runs wherever its
  // implementation puts it and resumes the caller on its own executor.
  struct SetService {
    std::function<asio::awaitable<SetManager::DataSet>(std::string name, AILanguage outputLanguage,
                                                       AIOperationalMode operationalMode)>
        createSet;
    // The coordinated deletion; its outcome is dropped, its error thrown.
    std::function<asio::awaitable<void>(std::string setId)> deleteSet;
    std::function<asio::awaitable<std::vector<SetManager::DataSet>>()> listSets;
    // The current-Set setting as stored; empty when unset.
    std::function<asio::awaitable<std::string>()> currentSetId;
    std::function<asio::awaitable<void>(std::string setId)> switchToSet;
    // Only for a Set this installation itself just created, none of whose sources was ever started,
    // after the coordinated deletion found no source coordinator to stop them (as at first launch):
    // the database deletion alone, then the Set's folders and the Set-list notice. False, with
    // nothing deleted, while the Set is current or when the current Set changed meanwhile; database
    // errors are thrown. When empty such a Set stays.
    std::function<asio::awaitable<bool>(std::string setId)> deleteUnstartedSet;
  };

  // The program's Set manager and Set deletion coordinator.
  static SetService liveSetService();

  // What deleteUnstartedSet needs; all must outlive it. removeFolders deletes the Set's folders
  // beside the database file; it runs on the main queue, as does the notice.
  struct UnstartedSetDeletion {
    SourcesDatabase* database = nullptr;
    platform::UserDefaults* defaults = nullptr;  // the settings holding the current Set
    platform::MainQueue* mainQueue = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    std::function<void(std::string_view setId)> removeFolders;
  };
  // The deleteUnstartedSet member over these collaborators: the current Set is read and the Set
  // refused when it is current; the deletion commits only while the Set read as current still is,
  // under the current-Set lock.
  static std::function<asio::awaitable<bool>(std::string setId)> unstartedSetDeleter(
      UnstartedSetDeletion collaborators);

  struct Options {
    // Where the manifest is looked for; the program's resources folder when unset.
    std::optional<std::filesystem::path> resourcesDirectory;
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the database's clock when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // The shared clip folder; throws when there is none. ChromeClipStorage's folder when empty.
    std::function<std::filesystem::path()> clipsDirectory;
  };

  // Over the database's settings and the live Set service.
  explicit PublicDemoManager(SourcesDatabase& database);
  PublicDemoManager(SourcesDatabase& database, Options options);
  PublicDemoManager(SourcesDatabase& database, platform::UserDefaults& defaults, SetService setService);
  PublicDemoManager(SourcesDatabase& database, platform::UserDefaults& defaults, SetService setService,
                    Options options);
  // Calls still running must have finished: they refer to the manager.
  ~PublicDemoManager();
  PublicDemoManager(const PublicDemoManager&) = delete;
  PublicDemoManager& operator=(const PublicDemoManager&) = delete;

  // The program's manager over the shared database, created on first use.
  static PublicDemoManager& shared();

  platform::SerialQueue& queue() const { return *queue_; }

  // ---- Installation and repair: on the actor's queue, from any executor; none throws -------------

  // With the flag set and no demo Set yet, installs one; otherwise does nothing.
  asio::awaitable<void> installIfMissing(bool onFirstLaunch);
  // The id of the demo Set: the existing one when it holds live demo items of the manifest's content
  // version (after repairing it), else a newly installed one that replaced it, announced with
  // quorvelDataSetsChanged. Nothing when no demo Set could be provided; every failure is logged. Does
  // not switch Sets. A call while an installation runs awaits that one and shares its result.
  asio::awaitable<std::optional<std::string>> installDemoSet();
  // Repairs the demo Set, when there is one.
  asio::awaitable<void> repairExistingDemoSetIfNeeded();
  // Brings the Set's AI mode back to online and its language to English, fills in missing model
  // selections and returns its unfinished demo items to complete, logging each repair it made. A
  // blank id does nothing. Never removes or re-creates anything.
  asio::awaitable<void> repairDemoSetIfNeeded(std::string setId);

  // ---- Checks: one read on the user-interface read queue each, after the database start-up --------
  // They hold no state of the actor and so do not enter it; user-interface code may call them.

  // The oldest demo Set of kind "public", or nothing.
  asio::awaitable<std::optional<std::string>> publicDemoSetId();
  asio::awaitable<bool> isPublicDemoSet(std::string setId);
  asio::awaitable<bool> isBundledDemoItem(std::int64_t itemId);
  asio::awaitable<bool> areAllBundledDemoItems(std::vector<std::int64_t> itemIds);
  // True when the trimmed, non-empty namespaces all have source rows of one and the same Set and that
  // Set is a demo Set of kind "public"; false for none.
  asio::awaitable<bool> areSourceNamespacesInPublicDemoSet(std::vector<std::string> namespaces);

  // ---- Manifest and demo files: any thread ----------------------------------------------------------

  // The first of "PublicDemo/manifest.json", "Resources/PublicDemo/manifest.json" and
  // "manifest.json" in the resources folder that reads and decodes; nothing when none does, or when
  // there is no resources folder. Logs nothing: the installer reports a missing manifest.
  std::optional<PublicDemoManifest> loadManifest() const;

  // <database folder>/PublicDemo/<setId>; nothing when the database location is unknown or the Set
  // id cannot name a folder. Only installation writes there, and removal deletes the whole root.
  std::optional<std::filesystem::path> bundledSetRoot(std::string_view setId) const;
  // The root's "Originals" folder, below which the manifest's files lie.
  std::optional<std::filesystem::path> bundledOriginalsRoot(std::string_view setId) const;

  // Writes every manifest file at its trimmed relative path below the Set's "Originals" folder,
  // each atomically, and maps each trimmed path written to the file's absolute path. A later file of
  // the same trimmed path replaces the earlier one. A blank path is skipped; a path that is absolute,
  // holds a ".." component or a NUL byte, or a write that fails is logged and left out. Never throws.
  std::map<std::string, std::string> writeBundledFiles(const PublicDemoManifest& manifest,
                                                       std::string_view setId) const;
  // Deletes the Set's root with everything below it when it exists; a failure is logged. Never throws.
  void removeBundledFiles(std::string_view setId) const;

  // Time zones are ICU ids ("Europe/Berlin", "GMT+02:00"); the empty id is the process's zone and an
  // unknown id behaves as GMT. These hold no state and may be called from any thread.

  // Noon local time of the day written as three "-"-separated decimal integers (year, month, day;
  // runs of "-" count as one, a leading "+" is accepted, the text is trimmed). Out-of-range months
  // and days roll over as the calendar rolls them. Nothing for any other text.
  static std::optional<Date> parseDay(std::string_view day, std::string_view timeZoneId);
  // "yyyy-MM-dd" of the date's calendar day in the zone.
  static std::string canonicalDemoDayKey(Date date, std::string_view timeZoneId);
  // Noon of the date's calendar day in the zone: the date under which demo day summaries are stored.
  static Date canonicalDemoCacheDate(Date date, std::string_view timeZoneId);

  static NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);

  // From the item's "source_type" ("obsidian", "folder"), else from the first folder of its
  // "relative_file_path"; browser otherwise. Letter case and surrounding blanks do not matter.
  static DemoSourceRole demoSourceRole(const PublicDemoItem& item);
  // The role's namespace prefix followed by the Set id as given.
  static std::string sourceNamespace(DemoSourceRole role, std::string_view setId);
  // True for the demo folder and Obsidian namespaces, which have no folder on disk behind them.
  static bool isSyntheticFilesystemSourceNamespace(std::string_view sourceNamespace);
  static std::int64_t wordCount(std::string_view text);

 private:
  friend struct PublicDemoManagerTestAccess;

  struct InstallInFlight;
  struct SeedPlan;

  asio::awaitable<void> installIfMissingOnQueue(bool onFirstLaunch);
  asio::awaitable<std::optional<std::string>> installDemoSetOnQueue();
  asio::awaitable<std::optional<std::string>> runInstallation();
  // What to do about the demo Set found before installing: keep it (repaired), install (none was
  // there, or it was deleted) or give up (it could not be deleted).
  struct ExistingDemoSet {
    enum class Decision { keep, install, abort };
    Decision decision = Decision::install;
    std::string setId;
  };
  asio::awaitable<ExistingDemoSet> examineExistingDemoSet(std::shared_ptr<const PublicDemoManifest> manifest);
  asio::awaitable<std::optional<std::string>> installNewDemoSet(
      std::shared_ptr<const PublicDemoManifest> manifest);
  asio::awaitable<std::optional<std::string>> seedNewDemoSet(
      std::shared_ptr<const PublicDemoManifest> manifest, std::shared_ptr<const SeedPlan> plan);
  asio::awaitable<void> repairDemoSetOnQueue(std::string setId);
  // Deletes the Set through the Set service, then its demo files. Throws PlatformError 1006 for a
  // blank id, and the deletion's error unchanged (the files stay). createdHere allows the fallback of
  // deleteUnstartedSet when the coordinated deletion finds no source coordinator.
  asio::awaitable<void> cleanupDemoInstallation(std::string setId, std::string reason, bool createdHere);
  asio::awaitable<bool> isDemoInstallationHealthy(std::string setId);
  std::optional<std::filesystem::path> resolveClipsDirectoryURLIfAvailable() const;
  std::filesystem::path resolveClipsDirectoryURL() const;
  // Write queue, inside the install transaction.
  void seedInstallation(const PublicDemoManifest& manifest, const SeedPlan& plan);
  asio::awaitable<void> postOnMainQueue(std::string_view name);
  void assertOnQueue(std::string_view operation) const;

  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  SetService setService_;
  Options options_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  std::shared_ptr<InstallInFlight> installInFlight_;
};

}  // namespace quorvel
