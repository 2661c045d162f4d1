// The Maintenance pane without its widgets: repair of each source of the current Set, backups (make,
// list, restore, delete, and whether they carry the OpenRouter key), export, import and re-sync of
// Browser Clips, the forced rebuild of the full-text indexes and the database's health figures.
// Every reload reads the sources and hands the view the rows to draw; the actions drive the buttons
// they were pressed on through ActionButton. All work is done by the services given; a backup's
// deletion runs off the main queue. Main queue only; a task still running when the model is
// destroyed does nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "core/time/DateTimeFormat.h"
#include "database/DatabaseMaintenance.h"
#include "maintenance/BackupManager.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

class MaintenanceSettingsModel {
 public:
  static constexpr std::string_view kTitle = "Maintenance";
  static constexpr std::string_view kCaption =
      "tessaro reconciles active sources at startup to catch moves, deletions, and edits made while the "
      "app was closed. Use Repair to run reconciliation on demand (works for active or inactive sources).";
  static constexpr std::string_view kSkipActiveCaption =
      "Startup reconciliation is currently disabled via --skip-reconciliation / QUORVEL_SKIP_RECONCILIATION.";
  static constexpr std::string_view kSkipInactiveCaption =
      "Startup reconciliation runs for active sources only; inactive sources are skipped until you enable "
      "them or press Repair.";
  static constexpr std::string_view kNoSourcesCaption =
      "No sources added yet. Add an Obsidian vault or folder to enable repair.";
  static constexpr std::string_view kActiveStatus = "Active";
  static constexpr std::string_view kInactiveStatus = "Inactive";
  static constexpr std::string_view kRepairTitle = "Repair";

  static constexpr std::string_view kBackupGroupHeader = "Backup & Restore";
  static constexpr std::string_view kIncludeKeyCheckboxTitle = "Include OpenRouter API key in backups";
  static constexpr std::string_view kBackupNowTitle = "Backup Now";
  static constexpr std::string_view kNoBackupsCaption = "No backups yet.";
  static constexpr std::string_view kRestoreTitle = "Restore";
  static constexpr std::string_view kDeleteAccessibility = "Delete backup";
  static constexpr std::string_view kBackupCaption =
      "Backups include the database, settings, and Feedbin credentials. Restore requires quitting and "
      "reopening tessaro. Folder-based sources may require re-granting access after restore.";
  static constexpr std::size_t kMaxListedBackups = 8;
  static constexpr std::string_view kDamagedPrefix = "Damaged, cannot be restored: ";
  static constexpr std::string_view kCheckingBackupTitle = "Checking\u2026";
  static constexpr std::string_view kBackupRefusedTitle = "This backup cannot be restored";
  static constexpr std::string_view kRestoreConfirmationMessage =
      "This will create a safety backup of your current state, then tessaro will quit. Reopen tessaro to "
      "complete the restore.\n\nNote: Folder-based sources (Obsidian/Folder) may need to be re-authorised "
      "after restore if their folders have moved.";

  static constexpr std::string_view kBrowserClipsGroupHeader = "Browser Clips";
  static constexpr std::string_view kExportClipsTitle = "Export Browser Clips\u2026";
  static constexpr std::string_view kImportClipsTitle = "Import Browser Clips\u2026";
  static constexpr std::string_view kSyncClipsTitle = "Sync from Safety Folder\u2026";
  static constexpr std::string_view kRevealSafetyFolderTitle = "Reveal Safety Folder";
  // The alert of a Safety Folder the desktop did not open.
  static constexpr std::string_view kRevealSafetyFolderFailedTitle = "Could not open the Safety Folder";
  static constexpr std::string_view kBrowserClipsCaption =
      "Export browser clips as Markdown files and re-import them later. Active duplicates are skipped; "
      "deleted clips can be re-created by import or safety sync. The safety sync re-imports clips from "
      "the per-Set Safety Folder after restores or data loss.";
  static constexpr std::string_view kNoChromeSourceCaption =
      "Options are enabled as soon as you added the Browser Clips source to your sources.";

  static constexpr std::string_view kSearchIndexGroupHeader = "Search index";
  static constexpr std::string_view kRebuildTitle = "Rebuild Search Index";
  // A rebuild whose parts together need more room than the library's disk has: none began.
  static constexpr std::string_view kRebuildWaitsStatus =
      "Search index rebuild waits for room on the library's disk; it starts by itself once there is room";
  static constexpr std::string_view kRebuildFailedStatus =
      "Search index rebuild failed; search goes on with the index it has";
  static constexpr std::string_view kSearchIndexCaption =
      "Force a full rebuild of the full-text search index (FTS). Use this if search results seem out of "
      "sync or sluggish.";

  static constexpr std::string_view kHealthGroupHeader = "Database Health";
  static constexpr std::string_view kHealthLoadingCaption = "Loading database health\u2026";

  static constexpr std::string_view kIncludeOpenRouterKeyDefaultsKey = "backupIncludeOpenRouterApiKey";
  static constexpr std::string_view kPendingAutoVacuumActivationDefaultsKey =
      "dbMaintenance.pendingAutoVacuumActivation";
  static constexpr std::string_view kLastFullVacuumAtDefaultsKey = "dbMaintenance.lastFullVacuumAt";
  static constexpr std::string_view kLastIncrementalVacuumAtDefaultsKey =
      "dbMaintenance.lastIncrementalVacuumAt";
  static constexpr std::string_view kLastFTSOptimizeAtDefaultsKey = "dbMaintenance.lastFTSOptimizeAt";
  static constexpr std::string_view kLastPragmaOptimizeAtDefaultsKey = "dbMaintenance.lastPragmaOptimizeAt";
  static constexpr std::string_view kSafetyBackupNote = "Automatic backup before restoring older backup";

  static constexpr int kStackSpacing = 12;

  // One source row: its names, whether it runs now, and Repair's target.
  struct SourceRow {
    std::string displayName;
    std::string sourceNamespace;
    bool active = false;
    bool operator==(const SourceRow&) const = default;
  };
  // One backup row: its label, and the target of Restore and delete.
  struct BackupRow {
    std::string folderName;
    std::string label;
    // The label in two lines, each short enough for the pane: the moment with the note, and what
    // the backup holds.
    std::string whenLine;
    std::string contentsLine;
    // Why the backup cannot be restored, when it was found damaged: Restore stays disabled and the
    // second line says so.
    std::optional<std::string> damage;
    bool operator==(const BackupRow&) const = default;
  };
  // What one reload shows below the fixed header, group by group.
  struct Rows {
    std::vector<SourceRow> sources;
    bool includeOpenRouterKey = false;
    // At most kMaxListedBackups, newest first.
    std::vector<BackupRow> backups;
    // The Browser Clips buttons are enabled only with a Browser Clips source.
    bool hasChromeSource = false;
    // The seven health lines; none while the figures are not loaded.
    std::optional<std::vector<std::string>> healthLines;
  };

  // The figures of the health group, as one load read them.
  struct DatabaseHealthSnapshot {
    DatabaseMaintenanceMetrics metrics;
    bool pendingAutoVacuumActivation = false;
    // Seconds since 1970; 0 (also an unset setting) means never.
    double lastFullVacuumAt = 0;
    double lastIncrementalVacuumAt = 0;
    double lastFTSOptimizeAt = 0;
    double lastPragmaOptimizeAt = 0;
  };

  // A button an action was pressed on. The view's adapter holds its widget weakly: once the widget
  // is gone (a reload replaced it) the calls change nothing.
  class ActionButton {
   public:
    virtual ~ActionButton() = default;
    // The source namespace or backup folder name the button acts on; empty for none.
    virtual std::string identifier() const = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setEnabled(bool enabled) = 0;
  };
  using Button = std::shared_ptr<ActionButton>;

  // services and everything they name must outlive the model. Registers the Set-change observer.
  explicit MaintenanceSettingsModel(const SettingsPaneServices& services);
  ~MaintenanceSettingsModel();
  MaintenanceSettingsModel(const MaintenanceSettingsModel&) = delete;
  MaintenanceSettingsModel& operator=(const MaintenanceSettingsModel&) = delete;

  // Told the rows of every finished reload, on the main queue.
  std::function<void(const Rows&)> onRowsChanged;
  // Told whenever the rebuild button's title, enabled state or status text changed.
  std::function<void()> onRebuildStateChanged;
  // Told when a backup's deletion starts and when it has ended.
  std::function<void()> onBackupsBusyChanged;

  // Fixed at creation.
  bool skipFlagActive() const { return skipFlagActive_; }
  std::string_view secondCaption() const {
    return skipFlagActive_ ? kSkipActiveCaption : kSkipInactiveCaption;
  }

  // The pane is about to show: forgets the health figures, reloads, loads them, reloads again.
  void viewWillAppear();
  // Reads the sources of the current Set (of every Set without one), then hands on the rows.
  // Overlapping reloads each hand on their own rows; the last to finish is what shows.
  void reloadRows();

  void handleRepair(const Button& sender);
  void toggleIncludeOpenRouterKey(bool checkboxOn);
  void handleBackupNow(const Button& sender);
  void handleRestoreBackup(const Button& sender);
  void handleDeleteBackup(const Button& sender);
  void handleExportBrowserClips(const Button& sender);
  void handleImportBrowserClips(const Button& sender);
  void handleSyncBrowserClipsFromSafetyFolder(const Button& sender);
  void handleRevealBrowserClipsSafetyFolder();
  // Cancels a rebuild still running and starts a new one.
  void rebuildSearchIndex();

  // The lasting rebuild button and its status label, which every reload shows again as they are.
  const std::string& rebuildButtonTitle() const { return rebuildTitle_; }
  bool rebuildButtonEnabled() const { return rebuildEnabled_; }
  const std::string& rebuildStatusText() const { return rebuildStatus_; }

  const std::optional<DatabaseHealthSnapshot>& databaseHealthSnapshot() const { return snapshot_; }
  // A backup is being deleted (off the main queue): until it is gone no backup is restored or
  // deleted, and the view holds the backup group still.
  bool backupsBusy() const { return backupsBusy_; }

  // Decimal units KB (no decimals), MB (one), GB and TB (two), locale-free digits; a negative count
  // is taken as 0.
  static std::string formatByteCount(std::int64_t bytes);
  // "NONE", "FULL", "INCREMENTAL", "UNKNOWN (n)"; with a pending activation
  // "pending activation (current: …)".
  static std::string autoVacuumDescription(std::int64_t mode, bool pendingActivation);
  // "never" for a value not above 0; otherwise the moment relative to now, long style, in the
  // pane's locale ("3 hours ago").
  std::string relativeTimeString(double secondsSince1970) const;
  // The seven lines of the health group.
  std::vector<std::string> healthLines(const DatabaseHealthSnapshot& snapshot) const;
  // The moment, the note, the counts, the key flag and the version, joined by " • ".
  std::string backupDisplayLabel(const BackupManager::BackupInfo& backup) const;
  // The same parts as two lines: the moment and the note; the counts, the key flag and the version.
  std::pair<std::string, std::string> backupDisplayLines(const BackupManager::BackupInfo& backup) const;
  // The backup as its row names it (its moment and note), for alerts; the folder name when it is
  // no longer listed.
  std::string backupNameOf(const std::string& folderName) const;

 private:
  struct Lifetime {};

  asio::awaitable<void> reload(std::weak_ptr<Lifetime> alive);
  // Checks again, off the main queue, the listed backups found damaged earlier, once per pane: one
  // found sound loses its mark, and the rows are shown again with its Restore.
  asio::awaitable<void> recheckDamagedBackups(std::weak_ptr<Lifetime> alive,
                                              std::vector<std::string> folderNames);
  // Counts, off the main queue, what the listed backups' databases hold, once per showing; where it
  // differs from what a manifest lists (an earlier build counted the live library), the rows are
  // shown again with the databases' counts, which a restore brings back.
  asio::awaitable<void> countListedBackups(std::weak_ptr<Lifetime> alive, std::vector<BackupRow> listed);
  asio::awaitable<void> loadDatabaseHealthSnapshot();
  Rows buildRows(const std::vector<SourceRow>& sources, bool hasChromeSource) const;
  std::string currentSetId() const;
  bool includeOpenRouterKey() const;
  // Export and import: the folder panel, then the transfer under the busy title, then its outcome.
  // transfer(coordinator, folder) gives the success alert's title and text.
  template <class Transfer>
  void runClipTransfer(const Button& sender, FolderPickerRequest request, std::string_view busyTitle,
                       std::string failureTitle, Transfer transfer);
  asio::awaitable<void> presentInfoAlert(std::string title, std::string message);
  asio::awaitable<void> presentErrorAlert(std::string title, std::exception_ptr error);
  // The same for a backup that could not be made (BackupManager::failureDescription).
  asio::awaitable<void> presentBackupFailure(std::string title, std::exception_ptr error);
  asio::awaitable<void> presentWarningAlert(std::string title, std::string message);
  asio::awaitable<bool> confirm(Alert alert);
  void setRebuildState(std::string title, bool enabled, std::optional<std::string> status);
  void setBackupsBusy(bool busy);
  // Where a backup is deleted: the services' background executor, else the global queue.
  asio::any_io_executor backgroundExecutor() const;

  const SettingsPaneServices& services_;
  bool skipFlagActive_ = false;
  std::string rebuildTitle_{kRebuildTitle};
  bool rebuildEnabled_ = true;
  std::string rebuildStatus_;
  std::optional<platform::TaskHandle> rebuildSearchIndexTask_;
  std::optional<DatabaseHealthSnapshot> snapshot_;
  bool backupsBusy_ = false;
  // The damaged backups already checked again.
  std::set<std::string> recheckedBackups_;
  // What the listed backups' databases hold, by folder name; none while not counted yet or not
  // readable.
  std::map<std::string, std::optional<BackupFormat::DatabaseCounts>> backupCounts_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  platform::NotificationCenter::Observation currentSetObserver_;
};

}  // namespace quorvel
