/*
 * Presses the Maintenance pane's buttons through its model and checks what comes back, over a real
 * database and backup folder. A handler starts work on a manual executor, so little happens until
 * settle() runs the queue. Results then arrive as row snapshots in `shown`, as alerts, as button
 * titles and as files on disk. Tests therefore follow one order: prepare data and scripted
 * answers, call the handler, settle, then check. Time moves only when a test advances the clock.
 */
#include "ui/settings/MaintenanceSettingsModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/settings/LaunchArguments.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "maintenance/SetsSafetyBackups.h"
#include "platform/AtomicFile.h"
#include "platform/ManualExecutor.h"
#include "platform/ProcessLauncher.h"
#include "support/DesktopOpenTexts.h"
#include "support/RecordingLauncher.h"
#include "ui/settings/MaintenancePaneTestSupport.h"

namespace quorvel {
namespace {

using Model = MaintenanceSettingsModel;

// A pressed button as the model sees it: what it was given, and the titles it showed.
struct RecordingButton : Model::ActionButton {
  // The first title goes to currentTitle alone, so `titles` holds just what the model set. A press
  // that ends early, such as a cancelled panel, leaves it empty.
  RecordingButton(std::string id, std::string initialTitle)
      : id(std::move(id)), currentTitle(std::move(initialTitle)) {}
  std::string identifier() const override { return id; }
  std::string title() const override { return currentTitle; }
  void setTitle(const std::string& title) override {
    currentTitle = title;
    titles.push_back(title);
  }
  void setEnabled(bool isEnabled) override { enabled = isEnabled; }

  std::string id;
  std::string currentTitle;
  std::vector<std::string> titles;
  bool enabled = true;
};

using testing_support::RecordingLauncher;

// The world is a base class, so the database, manager and fakes that `services` points to are
// built before the model and destroyed after it.
class MaintenanceModelTest : public ::testing::Test, protected testing_support::MaintenancePaneWorld {
 protected:
  // The remaining services are filled in before the model is built on them. Quitting is replaced
  // by a counter, since a real exit would end the test run.
  MaintenanceModelTest() {
    services.processLauncher = &launcher;
    services.terminate = [this] { ++terminations; };
    // An empty Set id has no folder; any other id becomes the last path part, so "S1" gives
    // BrowserClipsSafety/S1 under the test's directory.
    services.safetyFolder = [this](std::string_view setId) -> std::optional<std::filesystem::path> {
      if (setId.empty()) return std::nullopt;
      return db.dir().path() / "BrowserClipsSafety" / std::string(setId);
    };
    model = std::make_unique<Model>(services);
    // Each snapshot is copied, so a test can count the reloads and compare an early state with a
    // later one.
    model->onRowsChanged = [this](const Model::Rows& rows) { shown.push_back(rows); };
  }

  // Runs queued work, and whatever that work queues, until none is left. Work that waits for a
  // time needs clock.advance() first, and a test that must look at a state halfway uses
  // manual.runUntil() instead.
  void settle() { manual.runUntilIdle(); }
  // Needs at least one delivered snapshot. The reference points into `shown`, so the next reload
  // may move what it refers to; call this again after each settle().
  const Model::Rows& lastRows() {
    EXPECT_FALSE(shown.empty());
    return shown.back();
  }
  void setCurrentSet(const std::string& setId) {
    db.defaults().setString(SetManager::kCurrentSetIdKey, setId);
  }
  void addSource(int id, const std::string& type, const std::string& ns, const std::string& setId,
                 const std::string& name, bool internal = false) {
    // The values are pasted into the SQL as they are, so none may contain a single quote. Each
    // source is stored with is_active 1, whatever the coordinator fake reports.
    exec("INSERT INTO sources(id, type, namespace, set_id, display_name, is_active, is_internal) VALUES(" +
         std::to_string(id) + ", '" + type + "', '" + ns + "', '" + setId + "', '" + name + "', 1, " +
         (internal ? "1" : "0") + ")");
  }
  // A backup folder with only its manifest, which is all the list reads.
  void writeBackup(const std::string& folderName, BackupManifest manifest) {
    // The folder must exist before the manifest can be written into it.
    std::filesystem::create_directories(backups / folderName);
    platform::writeFileAtomically(backups / folderName / "manifest.json", manifest.toJson().dump());
  }
  // The date is taken as given, so a test can pass text that is no date. The one false flag is the
  // API key, which is why a label built from this manifest says "no API key" until a test turns it
  // on.
  static BackupManifest manifestAt(std::string createdAt) {
    BackupManifest manifest;
    manifest.createdAt = std::move(createdAt);
    manifest.included = {true, true, false, true};
    return manifest;
  }
  // Shared ownership lets a test pass a temporary button to a handler whose work ends in a later
  // settle(). The empty default id stands for a button without a target.
  std::shared_ptr<RecordingButton> button(std::string id = {}, std::string title = "Button") {
    return std::make_shared<RecordingButton>(std::move(id), std::move(title));
  }

  RecordingLauncher launcher;
  int terminations = 0;
  std::unique_ptr<Model> model;
  std::vector<Model::Rows> shown;
};

TEST_F(MaintenanceModelTest, SecondCaptionFollowsTheSkipSwitch) {
  EXPECT_EQ(model->secondCaption(), Model::kSkipInactiveCaption);
  // The fixture's model was built with the switch off, so the other caption is read from a second
  // model built after the change.
  services.skipReconciliation = true;
  EXPECT_EQ(Model(services).secondCaption(), Model::kSkipActiveCaption);
  // What the pane reads when the shell names no value: the argument as a whole, or the variable
  // present with any value, even an empty one.
  EXPECT_TRUE(
      skipReconciliationRequested(LaunchArguments({"Quorvel", "--skip-reconciliation"}), std::nullopt));
  EXPECT_TRUE(skipReconciliationRequested(LaunchArguments({"Quorvel"}), std::string_view("")));
  EXPECT_FALSE(
      skipReconciliationRequested(LaunchArguments({"Quorvel", "--skip-reconciliation=1"}), std::nullopt));
}

// Without a current Set the sources of all Sets are listed; with one, just its own. The internal
// help source belongs to S1 and appears in neither list.
TEST_F(MaintenanceModelTest, SourcesOfTheCurrentSetOrOfEverySet) {
  addSource(1, "folder", "folder:/notes", "S1", "Notes");
  addSource(2, "chrome", "browser-clips:S2", "S2", "Browser Clips");
  addSource(3, "help", "help:docs", "S1", "Help", /*internal=*/true);
  coordinator.activeNamespaces = {"folder:/notes"};

  model->reloadRows();
  settle();
  ASSERT_EQ(lastRows().sources.size(), 2u);
  // Both rows are stored as active, yet this one shows false: the flag follows the coordinator's
  // active namespaces, not the is_active column. Browser Clips also comes before Notes although it
  // was inserted after it.
  EXPECT_EQ(lastRows().sources[0], (Model::SourceRow{"Browser Clips", "browser-clips:S2", false}));
  EXPECT_EQ(lastRows().sources[1], (Model::SourceRow{"Notes", "folder:/notes", true}));
  EXPECT_TRUE(lastRows().hasChromeSource);
  // Without a current Set there is no safety folder to open.
  model->handleRevealBrowserClipsSafetyFolder();
  settle();
  EXPECT_TRUE(launcher.launched.empty());

  // The stored id is trimmed before use. Otherwise "  S1\n" would match no source, and the folder
  // opened below would not end in "S1".
  setCurrentSet("  S1\n");
  model->reloadRows();
  settle();
  ASSERT_EQ(lastRows().sources.size(), 1u);
  EXPECT_EQ(lastRows().sources[0].sourceNamespace, "folder:/notes");
  EXPECT_FALSE(lastRows().hasChromeSource);
  model->handleRevealBrowserClipsSafetyFolder();
  settle();
  const std::string folder = (db.dir().path() / "BrowserClipsSafety" / "S1").string();
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"xdg-open", folder}));
  EXPECT_TRUE(alerts.shown.empty());
  // Where no application opens folders xdg-open ends with status 3: the pane says nothing opened.
  launcher.outcome = platform::LaunchOutcome::exitedWith(3);
  // The launch itself works here and the exit status alone tells of the failure, so the model has
  // to look at how the process ended before it can stay silent.
  model->handleRevealBrowserClipsSafetyFolder();
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Could not open the Safety Folder");
  EXPECT_EQ(alerts.shown[0].message, testing_support::noApplicationOpensText(folder));
  launcher.outcome = platform::LaunchOutcome::exitedWith(0);

  // A Set without sources gives an empty list. It must not fall back to showing every Set, as a
  // missing current Set does.
  setCurrentSet("S3");
  model->reloadRows();
  settle();
  EXPECT_TRUE(lastRows().sources.empty());
  EXPECT_FALSE(lastRows().hasChromeSource);
}

// The model listens from its construction on, so the notice alone brings one reload, without the
// pane having appeared. `shown` belongs to the fixture and can still be read after the model is
// destroyed.
TEST_F(MaintenanceModelTest, ReloadsWhenTheCurrentSetChanges) {
  center.post(std::string(quorvelCurrentSetChanged));
  settle();
  EXPECT_EQ(shown.size(), 1u);
  // A notice arriving after the pane is gone does nothing.
  model.reset();
  center.post(std::string(quorvelCurrentSetChanged));
  settle();
  EXPECT_EQ(shown.size(), 1u);
}

// The button's identifier is the namespace to repair. It is disabled and retitled inside the call
// itself, before any queued work runs, which keeps a second press from starting another repair.
// Afterwards its own title returns and the rows are reloaded once.
TEST_F(MaintenanceModelTest, RepairRunsWithBusyTitleThenReloads) {
  auto repair = button("folder:/notes", "Repair");
  model->handleRepair(repair);
  EXPECT_FALSE(repair->enabled);
  EXPECT_EQ(repair->currentTitle, "Repairing\u2026");
  settle();
  EXPECT_EQ(coordinator.repairs, std::vector<std::string>{"folder:/notes"});
  EXPECT_TRUE(repair->enabled);
  EXPECT_EQ(repair->currentTitle, "Repair");
  EXPECT_EQ(shown.size(), 1u);

  // A button without a target does nothing.
  model->handleRepair(button());
  settle();
  EXPECT_EQ(coordinator.repairs.size(), 1u);
}

TEST_F(MaintenanceModelTest, BackupListShowsTheEightNewestWithTheirLabels) {
  model->reloadRows();
  settle();
  EXPECT_TRUE(lastRows().backups.empty());

  for (int day = 1; day <= 11; ++day) {
    // Pads the day to two digits, as the folder name and the date both need: day 3 gives
    // "20250203_100000" and "2025-02-03".
    const std::string dd = std::string(day < 10 ? "0" : "") + std::to_string(day);
    writeBackup("202502" + dd + "_100000.quorvelbackup", manifestAt("2025-02-" + dd + "T10:00:00.000Z"));
  }
  writeBackup("19990101_000000.quorvelbackup", manifestAt("not a date"));
  model->reloadRows();
  settle();
  // Twelve folders exist and eight are shown, 11 February down to 4 February. The one with the
  // unreadable date sorts last, so it falls outside the list although the manager still returns
  // it.
  ASSERT_EQ(lastRows().backups.size(), 8u);
  EXPECT_EQ(lastRows().backups.front().folderName, "20250211_100000.quorvelbackup");
  EXPECT_EQ(lastRows().backups.back().folderName, "20250204_100000.quorvelbackup");
  EXPECT_EQ(manager->listBackups().back().folderName, "19990101_000000.quorvelbackup");
}

// A label joins its parts with bullets and leaves out those that have nothing to say. A count of
// zero still counts as known, so totalItems 0 gives "0 items" while an unset count gives no part
// at all.
TEST_F(MaintenanceModelTest, BackupLabelParts) {
  BackupManager::BackupInfo full;
  full.manifest = manifestAt("2025-03-04T16:02:00.000Z");
  full.manifest.note = "Automatic backup before restoring older backup";
  full.manifest.totalSets = 1;
  full.manifest.totalItems = 0;
  full.manifest.totalSources = 2;
  full.manifest.appVersion = "1.4";
  EXPECT_EQ(
      model->backupDisplayLabel(full),
      "Tuesday, 04. March 2025 16:02 \u2022 Automatic backup before restoring older backup \u2022 1 Set "
      "\u2022 0 items \u2022 2 sources \u2022 no API key \u2022 v1.4");

  // The blank note, the empty version and the two unset counts all disappear, leaving no doubled
  // bullets. One item takes the singular.
  BackupManager::BackupInfo sparse;
  sparse.manifest = manifestAt("2025-03-04T16:02:00.000Z");
  sparse.manifest.note = "   ";
  sparse.manifest.appVersion = "";
  sparse.manifest.totalItems = 1;
  sparse.manifest.included.openRouterApiKey = true;
  EXPECT_EQ(model->backupDisplayLabel(sparse),
            "Tuesday, 04. March 2025 16:02 \u2022 1 item \u2022 includes API key");

  // A date that cannot be parsed does not make the label fail: it falls back to a moment in
  // January of the year 0001, at 00:00.
  BackupManager::BackupInfo undated;
  undated.manifest = manifestAt("yesterday");
  const std::string label = model->backupDisplayLabel(undated);
  EXPECT_NE(label.find(" 0001 00:00"), std::string::npos) << label;
  EXPECT_NE(label.find("January"), std::string::npos) << label;
}

TEST_F(MaintenanceModelTest, HealthFiguresArriveOnAppearance) {
  // The time of the last vacuum is stored as seconds since the epoch. Three hours, 3 * 3600
  // seconds, before the manual clock's start must read as "3 hours ago"; the keys left unset read
  // as "never".
  db.defaults().setDouble(
      Model::kLastFullVacuumAtDefaultsKey,
      std::chrono::duration<double>(testing_support::kStart.time_since_epoch()).count() - 3 * 3600);
  model->viewWillAppear();
  settle();
  // An appearance delivers rows twice: at once without figures, so the pane need not wait for the
  // database to be measured, and again when the figures are there.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].healthLines.has_value());
  ASSERT_TRUE(shown[1].healthLines.has_value());
  const std::vector<std::string>& lines = *shown[1].healthLines;
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("Database size: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" KB   WAL size: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[3], "Last full vacuum: 3 hours ago");
  EXPECT_EQ(lines[4], "Last incremental vacuum: never");
  EXPECT_EQ(lines[6], "Last PRAGMA optimize: never");

  // Another reload keeps the figures; the next appearance forgets them until they are read again.
  model->reloadRows();
  settle();
  EXPECT_TRUE(shown.back().healthLines.has_value());
  model->viewWillAppear();
  model->reloadRows();
  // Two snapshots came from the first appearance and one from the reload, so the fourth is the
  // first after the new appearance. Stopping there catches the rows before the figures are read; a
  // full settle() would run past that state.
  manual.runUntil([this] { return shown.size() == 4; });
  EXPECT_FALSE(shown.back().healthLines.has_value());
  settle();
}

// The ratio is shown as a percentage with one decimal, 0.1234 as 12.3%. A pending activation takes
// the place of the plain mode name but still tells the current mode, here 2, which SQLite calls
// incremental. A mode number without a name is shown as the number.
TEST_F(MaintenanceModelTest, HealthLineTexts) {
  Model::DatabaseHealthSnapshot snapshot;
  snapshot.metrics.freelistRatio = 0.1234;
  snapshot.metrics.reclaimableBytes = 4096;
  snapshot.metrics.autoVacuumMode = 2;
  snapshot.pendingAutoVacuumActivation = true;
  const std::vector<std::string> lines = model->healthLines(snapshot);
  EXPECT_EQ(lines[1], "Freelist ratio: 12.3%   Reclaimable: 4 KB");
  EXPECT_EQ(lines[2], "Auto-vacuum mode: pending activation (current: INCREMENTAL)");
  EXPECT_EQ(Model::autoVacuumDescription(7, false), "UNKNOWN (7)");
  EXPECT_EQ(Model::autoVacuumDescription(0, false), "NONE");
  EXPECT_EQ(Model::autoVacuumDescription(1, false), "FULL");

  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Units step by 1000, not 1024, and negative sizes count as zero. KB has no decimals, MB one, GB
  // and TB two. The edge is at rounding: 999,499 bytes give 999 KB, but 999,999 would round to
  // 1000 KB and so moves up to 1.0 MB.
  for (const Case& c : {Case{-5, "0 KB"}, Case{0, "0 KB"}, Case{1499, "1 KB"}, Case{999'499, "999 KB"},
                        Case{999'999, "1.0 MB"}, Case{12'345'678, "12.3 MB"}, Case{1'234'567'890, "1.23 GB"},
                        Case{2'500'000'000'000, "2.50 TB"}}) {
    EXPECT_EQ(Model::formatByteCount(c.bytes), c.text) << c.bytes;
  }
}

// The stored choice about the API key has to reach both the manifest of the new backup and the
// rows. A backup made by hand carries no note, unlike the safety copies made before a restore.
TEST_F(MaintenanceModelTest, BackupNowMakesAManualBackupAndReloads) {
  db.defaults().setBool(Model::kIncludeOpenRouterKeyDefaultsKey, true);
  auto backupNow = button({}, "Backup Now");
  model->handleBackupNow(backupNow);
  EXPECT_EQ(backupNow->currentTitle, "Backing up\u2026");
  settle();
  const std::vector<BackupManager::BackupInfo> listed = manager->listBackups();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].manifest.backupKind, BackupKind::manual);
  EXPECT_TRUE(listed[0].manifest.included.openRouterApiKey);
  EXPECT_FALSE(listed[0].manifest.note.has_value());
  EXPECT_EQ(backupNow->currentTitle, "Backup Now");
  EXPECT_TRUE(backupNow->enabled);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].backups.size(), 1u);
  EXPECT_TRUE(shown[0].includeOpenRouterKey);

  // With the backups folder unresolvable the backup fails: the alert gives the reason, the rows
  // are not reloaded, and the button becomes usable again.
  backupsResolvable = false;
  model->handleBackupNow(backupNow);
  settle();
  EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Backup failed"});
  EXPECT_EQ(alerts.shown[0].message, "Unable to resolve backups folder.");
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(backupNow->enabled);
}

// A restore passes through four steps in order: check the backup, ask, make a safety copy, then
// write the pending marker and quit. The first press stops at the question, the second goes all
// the way.
TEST_F(MaintenanceModelTest, RestoreMakesASafetyBackupStagesAndQuits) {
  // A whole backup: it is checked before anything else happens.
  const std::string older = backup().folderName;
  // Gives the safety copy made below a later time than this backup, so that it comes first in the
  // list, as listed[0].
  clock.advance(std::chrono::seconds(5));
  auto restore = button(older, "Restore");

  // Answers are button indexes, and the buttons are Restore and Cancel, so 1 cancels.
  alerts.answers = {1};
  model->handleRestoreBackup(restore);
  settle();
  EXPECT_EQ(manager->listBackups().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(backups / "pending_restore.json"));
  // Checked before it is offered.
  EXPECT_EQ(restore->titles, (std::vector<std::string>{"Checking\u2026", "Restore"}));
  EXPECT_EQ(terminations, 0);

  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Restore backup?");
  EXPECT_EQ(
      alerts.shown[0].message,
      "This will create a safety backup of your current state, then tessaro will quit. Reopen tessaro to "
      "complete the restore.\n\nNote: Folder-based sources (Obsidian/Folder) may need to be re-authorised "
      "after restore if their folders have moved.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Restore", "Cancel"}));

  db.defaults().setBool(Model::kIncludeOpenRouterKeyDefaultsKey, true);
  // The one scripted answer went to the first press. With none left the alert takes its first
  // button, here Restore, and later tests rely on that too.
  model->handleRestoreBackup(restore);
  settle();
  const std::vector<BackupManager::BackupInfo> listed = manager->listBackups();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].manifest.backupKind, BackupKind::safety);
  EXPECT_EQ(listed[0].manifest.note, std::string(Model::kSafetyBackupNote));
  EXPECT_TRUE(listed[0].manifest.included.openRouterApiKey);
  // The marker must name the backup that was chosen, not the safety copy, which by now is the
  // newest in the folder.
  const nlohmann::json marker = testing_support::readJson(backups / "pending_restore.json");
  EXPECT_EQ(marker.dump().find(older) != std::string::npos, true) << marker.dump();
  // The list covers both presses: one check for the cancelled press, then a check and the
  // preparation for the accepted one.
  EXPECT_EQ(restore->titles, (std::vector<std::string>{"Checking\u2026", "Restore", "Checking\u2026",
                                                       "Restore", "Preparing\u2026", "Restore"}));
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(restore->currentTitle, "Restore");
  // After success the title returns but the button stays disabled, so the restore cannot be staged
  // again while the application is quitting.
  EXPECT_FALSE(restore->enabled);
}

// The check comes before the question, so a damaged backup leads to one alert and no safety copy,
// marker or quit. The finding is then shown in the backup's row as well.
TEST_F(MaintenanceModelTest, ADamagedBackupIsRefusedWithAnAlertNamingItBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    // What SQLite's check finds first.
    const char* finding;
  };
  const std::vector<Case> cases = {
      {"a flipped byte in a table page",
       [](const std::filesystem::path& folder) {
         testing_support::flipTablePageByte(folder / "sources.db", "sources");
       },
       "btreeInitPage() returns error code 11"},
      {"a database cut in half",
       [](const std::filesystem::path& folder) { testing_support::cutInHalf(folder / "sources.db"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackupManager::BackupInfo made = backup(false, std::string("before the trip"));
    // The next round's backup gets a later time, so in each round the backup under test is the
    // front row.
    clock.advance(std::chrono::seconds(5));
    c.damage(made.url);
    const std::size_t backupsBefore = manager->listBackups().size();
    auto restore = button(made.folderName, "Restore");
    alerts.shown.clear();
    // This would accept a confirmation if one came up, so a restore that stops here was stopped by
    // the check and not by a cancel.
    alerts.answers = {0};
    model->handleRestoreBackup(restore);
    settle();

    // Refused before anything is asked.
    ASSERT_EQ(alerts.titles(), (std::vector<std::string>{"This backup cannot be restored"}));
    // These rows come from the reload that the refusal itself caused; the test never asks for one.
    const Model::BackupRow& row = lastRows().backups.front();
    EXPECT_EQ(row.folderName, made.folderName);
    ASSERT_TRUE(row.damage.has_value());
    EXPECT_EQ(row.damage->rfind("its database is damaged (", 0), 0u) << *row.damage;
    EXPECT_NE(row.damage->find(c.finding), std::string::npos) << *row.damage;
    EXPECT_EQ(alerts.shown[0].message, "The backup \u201c" + row.whenLine + "\u201d cannot be restored: " +
                                           *row.damage + ". Your current library was left unchanged.");
    EXPECT_NE(row.whenLine.find("before the trip"), std::string::npos) << row.whenLine;
    // Nothing was made, staged or ended, and the row says why it cannot be restored.
    EXPECT_EQ(manager->listBackups().size(), backupsBefore);
    EXPECT_FALSE(std::filesystem::exists(backups / "pending_restore.json"));
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(restore->enabled);
    EXPECT_EQ(row.contentsLine, "Damaged, cannot be restored: " + *row.damage);
  }
}

// The list says what a restore brings back: the database's counts, not those a manifest lists.
TEST_F(MaintenanceModelTest, TheListShowsTheCountsTheBackupsDatabaseHolds) {
  const std::string made = backup().folderName;
  nlohmann::json manifest = testing_support::readJson(backups / made / "manifest.json");
  // The manifest is given counts that differ from the database, so the texts "4 items" and "7
  // sources" could come from nowhere but the manifest.
  manifest["totalItems"] = 4;
  manifest["totalSources"] = 7;
  platform::writeFileAtomically(backups / made / "manifest.json", manifest.dump());
  // The expected counts are read from the backup's own database, so the test does not depend on
  // how much the fixture's library holds.
  const auto counts = BackupFormat::countDatabase(backups / made / "sources.db");
  ASSERT_TRUE(counts.has_value());

  model->viewWillAppear();
  settle();
  ASSERT_EQ(lastRows().backups.size(), 1u);
  const std::string& contents = lastRows().backups[0].contentsLine;
  const auto plural = [](std::int64_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  };
  EXPECT_NE(contents.find(plural(counts->items, "item")), std::string::npos) << contents;
  EXPECT_NE(contents.find(plural(counts->sources, "source")), std::string::npos) << contents;
  EXPECT_EQ(contents.find("4 items"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("7 sources"), std::string::npos) << contents;
}

// Wrong counts in a manifest are no damage: the database is still whole, so the user is told of
// the difference and may go on. Only totalItems was changed, so the message speaks of items and
// not of sources. The last check shows that no damage mark was left behind.
TEST_F(MaintenanceModelTest, CountsAManifestListsWrongAreToldInTheConfirmationAndTheRestoreGoesOn) {
  const std::string made = backup().folderName;
  nlohmann::json manifest = testing_support::readJson(backups / made / "manifest.json");
  manifest["totalItems"] = 4;
  platform::writeFileAtomically(backups / made / "manifest.json", manifest.dump());
  clock.advance(std::chrono::seconds(5));
  auto restore = button(made, "Restore");

  alerts.answers = {0};
  model->handleRestoreBackup(restore);
  settle();
  ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Restore backup?"});
  EXPECT_EQ(alerts.shown[0].message,
            std::string(Model::kRestoreConfirmationMessage) +
                "\n\nThis backup's manifest does not match its contents: its database "
                "holds 0 items where its manifest lists 4. The restore brings back what "
                "its database holds.");
  EXPECT_TRUE(std::filesystem::exists(backups / "pending_restore.json"));
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(BackupFormat::readDamage(backups / made).has_value());
}

TEST_F(MaintenanceModelTest, ABackupMarkedDamagedIsCheckedAgainAndASoundOneIsOfferedAgain) {
  const BackupManager::BackupInfo sound = backup();
  clock.advance(std::chrono::seconds(5));
  const BackupManager::BackupInfo damaged = backup();
  // Of the two backups only this one is really broken; both get a mark below. The check has to
  // tell them apart by reading the databases, not the marks.
  testing_support::flipTablePageByte(damaged.url / "sources.db", "sources");
  // Marks an earlier build left: one for counts its manifest listed wrong, one for real damage.
  BackupFormat::markDamaged(sound.url, "its database holds 3 items where its manifest lists 4");
  BackupFormat::markDamaged(damaged.url, "found earlier");

  model->reloadRows();
  settle();
  const std::vector<Model::BackupRow>& rows = lastRows().backups;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].folderName, sound.folderName);
  // The mark on the whole backup is dropped, and below the old text "found earlier" gives way to
  // what the check finds now. The damaged backup was made five seconds later, so it is row 0.
  EXPECT_EQ(rows[1].damage, std::nullopt);
  EXPECT_EQ(rows[0].folderName, damaged.folderName);
  ASSERT_TRUE(rows[0].damage.has_value());
  EXPECT_EQ(rows[0].damage->rfind("its database is damaged (", 0), 0u) << *rows[0].damage;
  // Once per showing: later reloads read the marks as they stand.
  const std::size_t reloads = shown.size();
  model->reloadRows();
  settle();
  // A new check would deliver rows again once it had finished. One additional snapshot means this
  // reload started none.
  EXPECT_EQ(shown.size(), reloads + 1);
  EXPECT_TRUE(lastRows().backups[0].damage.has_value());

  // A sound copy put back in its place is offered again the next time the pane is shown.
  std::filesystem::copy_file(sound.url / "sources.db", damaged.url / "sources.db",
                             std::filesystem::copy_options::overwrite_existing);
  // An appearance starts the checks afresh. A plain reloadRows() would go on showing the old mark,
  // as it did just above.
  model->viewWillAppear();
  settle();
  ASSERT_EQ(lastRows().backups.size(), 2u);
  EXPECT_EQ(lastRows().backups[0].folderName, damaged.folderName);
  EXPECT_EQ(lastRows().backups[0].damage, std::nullopt);
  EXPECT_FALSE(BackupFormat::readDamage(damaged.url).has_value());
}

TEST_F(MaintenanceModelTest, ASafetyCopyOfADamagedLibraryIsListedAsDamaged) {
  // The database is closed before its file is changed, so that no open connection works on the
  // page meanwhile. The manager is rebuilt after the reopening because it has to back up the
  // reopened database.
  db.close();
  testing_support::flipTablePageByte(db.file(), "edits");
  db.reopen(databaseOptions());
  rebuildManager();
  // The pane below works on the reopened library.
  services.database = &db.db();
  services.backupManager = manager.get();
  const BackupManager::BackupInfo copy =
      backup(false, std::string(Model::kSafetyBackupNote), BackupKind::safety);
  // The copy inherits the library's broken page, and that is found while the backup is made. The
  // row must later show the very same text.
  ASSERT_TRUE(copy.damage.has_value());
  EXPECT_NE(copy.damage->find("btreeInitPage() returns error code 11"), std::string::npos) << *copy.damage;
  Model pane(services);
  std::optional<Model::Rows> rows;
  pane.onRowsChanged = [&](const Model::Rows& shownRows) { rows = shownRows; };
  pane.reloadRows();
  settle();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->backups.size(), 1u);
  EXPECT_EQ(rows->backups[0].damage, copy.damage);
  // Safety copies guard a change only when they can be restored.
  const SetManager::SafetyBackups safety = setsSafetyBackups(*manager);
  // The one copy with this note is damaged, so the answer is no, even though a folder with the
  // right note exists.
  EXPECT_FALSE(run(safety.hasSafetyBackup(std::string(Model::kSafetyBackupNote))));
}

// The question is still asked, and accepted as no answer is scripted. The failure then comes at
// the safety copy, before the marker is written, so without a way back nothing is staged. The
// button can be pressed again.
TEST_F(MaintenanceModelTest, FailedSafetyBackupStagesNothing) {
  auto restore = button("20250101_120000.quorvelbackup", "Restore");
  backupsResolvable = false;
  model->handleRestoreBackup(restore);
  settle();
  EXPECT_EQ(alerts.titles(), (std::vector<std::string>{"Restore backup?", "Restore failed"}));
  EXPECT_FALSE(std::filesystem::exists(backups / "pending_restore.json"));
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(restore->enabled);
  EXPECT_EQ(restore->currentTitle, "Restore");
}

TEST_F(MaintenanceModelTest, DeleteAfterConfirmation) {
  writeBackup("20250101_120000.quorvelbackup", manifestAt("2025-01-01T12:00:00.000Z"));
  auto remove = button("20250101_120000.quorvelbackup", "");
  // Cancel is the second button. A cancelled deletion leaves the folder in place and does not
  // reload the rows, while the next press, with no answer left, confirms.
  alerts.answers = {1};
  model->handleDeleteBackup(remove);
  settle();
  EXPECT_TRUE(std::filesystem::exists(backups / "20250101_120000.quorvelbackup"));
  EXPECT_TRUE(shown.empty());

  model->handleDeleteBackup(remove);
  settle();
  EXPECT_FALSE(std::filesystem::exists(backups / "20250101_120000.quorvelbackup"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].backups.empty());
  EXPECT_EQ(alerts.shown[1].title, "Delete backup?");
  EXPECT_EQ(alerts.shown[1].buttons, (std::vector<std::string>{"Delete", "Cancel"}));

  // The backup is gone now: deleting it again fails.
  model->handleDeleteBackup(remove);
  settle();
  EXPECT_EQ(alerts.titles().back(), "Delete failed");
}

TEST_F(MaintenanceModelTest, ABackupIsDeletedOffTheMainQueueWithTheBackupsHeldMeanwhile) {
  platform::ManualExecutor background;
  // Deletion gets an executor of its own, so settle() no longer runs it. That lets the test stop
  // between the confirmation and the removal, which the fixture's shared executor would run
  // together.
  services.backgroundExecutor = background.executor();
  writeBackup("20250101_120000.quorvelbackup", manifestAt("2025-01-01T12:00:00.000Z"));
  writeBackup("20250102_120000.quorvelbackup", manifestAt("2025-01-02T12:00:00.000Z"));
  int busyChanges = 0;
  model->onBackupsBusyChanged = [&] { ++busyChanges; };
  auto remove = button("20250101_120000.quorvelbackup", "");
  alerts.answers = {0};
  model->handleDeleteBackup(remove);
  settle();

  // Confirmed: the removal waits on the background queue, the main queue is free.
  EXPECT_TRUE(model->backupsBusy());
  EXPECT_EQ(busyChanges, 1);
  EXPECT_FALSE(remove->enabled);
  EXPECT_TRUE(std::filesystem::exists(backups / "20250101_120000.quorvelbackup"));
  // Meanwhile no other backup is restored or deleted.
  const std::size_t alertsBefore = alerts.shown.size();
  // Both presses are ignored, not put off: no alert appears now, and the second backup is still
  // there after the first deletion has ended.
  model->handleRestoreBackup(button("20250102_120000.quorvelbackup", "Restore"));
  model->handleDeleteBackup(button("20250102_120000.quorvelbackup", ""));
  settle();
  EXPECT_EQ(alerts.shown.size(), alertsBefore);

  background.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(backups / "20250101_120000.quorvelbackup"));
  EXPECT_TRUE(model->backupsBusy()) << "until the main queue hears of it";
  settle();
  EXPECT_FALSE(model->backupsBusy());
  // The busy state is announced twice in all, once when the backups are held and once when they
  // are released.
  EXPECT_EQ(busyChanges, 2);
  EXPECT_TRUE(remove->enabled);
  ASSERT_FALSE(shown.empty());
  ASSERT_EQ(lastRows().backups.size(), 1u);
  EXPECT_EQ(lastRows().backups[0].folderName, "20250102_120000.quorvelbackup");
  EXPECT_TRUE(std::filesystem::exists(backups / "20250102_120000.quorvelbackup"));
}

// Export and import share one course: pick a folder, show a busy title, then tell the result. The
// picker has no answer at first, which counts as a cancelled panel, so not even the title changes.
TEST_F(MaintenanceModelTest, BrowserClipsTransfers) {
  auto exportButton = button({}, "Export Browser Clips\u2026");
  model->handleExportBrowserClips(exportButton);
  settle();
  // Cancelled panel: nothing happens.
  EXPECT_TRUE(coordinator.clipExportFolders.empty());
  EXPECT_TRUE(exportButton->titles.empty());
  ASSERT_EQ(picker.requests.size(), 1u);
  EXPECT_EQ(picker.requests[0].title, "Export Browser Clips");
  EXPECT_EQ(picker.requests[0].prompt, "Export");

  picker.answer = db.dir().path();
  coordinator.exportedClipCount = 1;
  model->handleExportBrowserClips(exportButton);
  settle();
  EXPECT_EQ(exportButton->titles,
            (std::vector<std::string>{"Exporting\u2026", "Export Browser Clips\u2026"}));
  EXPECT_EQ(alerts.shown.back().title, "Export complete");
  EXPECT_EQ(alerts.shown.back().message, "Exported 1 browser clips.");

  // The three numbers are imported clips, duplicates and invalid files, in the order the message
  // names them. They differ so that a swap would show.
  coordinator.importResult = {3, 1, 2};
  model->handleImportBrowserClips(button());
  settle();
  EXPECT_EQ(picker.requests.back().title, "Import Browser Clips");
  EXPECT_EQ(alerts.shown.back().title, "Import complete");
  EXPECT_EQ(alerts.shown.back().message, "Imported 3 clips. Skipped 1 duplicates and 2 invalid files.");

  coordinator.clipTransferFailure = "Browser Clips source is not configured.";
  model->handleImportBrowserClips(button());
  settle();
  EXPECT_EQ(alerts.shown.back().title, "Import failed");
  EXPECT_EQ(alerts.shown.back().message, "Browser Clips source is not configured.");
  // None of the transfers changes what the rows list, so none of them causes a reload.
  EXPECT_TRUE(shown.empty());
}

TEST_F(MaintenanceModelTest, SafetyFolderSync) {
  auto sync = button({}, "Sync");
  // The sync asks before it starts, and 1 cancels. The coordinator is not called and the button
  // keeps its title. The later presses find no scripted answer and so go ahead.
  alerts.answers = {1};
  model->handleSyncBrowserClipsFromSafetyFolder(sync);
  settle();
  EXPECT_EQ(coordinator.syncs, 0);
  EXPECT_TRUE(sync->titles.empty());

  // Four different numbers, for imported, updated, up to date and invalid, make a mix-up of any
  // two visible in the message.
  coordinator.syncResult = {1, 2, 3, 4};
  model->handleSyncBrowserClipsFromSafetyFolder(sync);
  settle();
  EXPECT_EQ(coordinator.syncs, 1);
  EXPECT_EQ(alerts.shown.back().title, "Browser Clips sync complete");
  EXPECT_EQ(alerts.shown.back().message,
            "Imported 1 \u2022 Updated 2 \u2022 Skipped up-to-date 3 \u2022 Skipped invalid 4");
  EXPECT_EQ(sync->titles, (std::vector<std::string>{"Syncing\u2026", "Sync"}));

  // The coordinator's failure ends in a warning under its own title, and the button still has to
  // come back enabled.
  coordinator.syncFailure =
      "The Browser Clips source changed while the operation was running. No retry was scheduled.";
  model->handleSyncBrowserClipsFromSafetyFolder(sync);
  settle();
  EXPECT_EQ(alerts.shown.back().title, "Browser Clips sync failed");
  EXPECT_EQ(alerts.shown.back().style, Alert::Style::warning);
  EXPECT_TRUE(sync->enabled);
}

TEST_F(MaintenanceModelTest, RebuildKeepsItsStateAcrossReloadsAndLogs) {
  // The log manager is shared by the whole process, so its level is kept and put back. That
  // happens before the ASSERT lines, which would leave the test early on a failure. Capturing has
  // to begin before the rebuild, which logs its start.
  const LogLevel levelBefore = LogManager::shared().currentLevel();
  LogManager::shared().setLogLevel(LogLevel::full);
  testing::internal::CaptureStdout();
  int changes = 0;
  model->onRebuildStateChanged = [&changes] { ++changes; };
  model->rebuildSearchIndex();
  EXPECT_EQ(model->rebuildButtonTitle(), "Rebuilding\u2026");
  EXPECT_FALSE(model->rebuildButtonEnabled());
  EXPECT_EQ(model->rebuildStatusText(), "Rebuilding search indexes\u2026");
  // The rows are reloaded while the rebuild is under way, and the queue is run just to the first
  // snapshot. The busy title must survive that, as it belongs to the model and not to the rows.
  model->reloadRows();
  manual.runUntil([this] { return !shown.empty(); });
  EXPECT_EQ(model->rebuildButtonTitle(), "Rebuilding\u2026");
  settle();
  const std::string log = testing::internal::GetCapturedStdout();
  LogManager::shared().setLogLevel(levelBefore);
  EXPECT_EQ(model->rebuildButtonTitle(), "Rebuild Search Index");
  EXPECT_TRUE(model->rebuildButtonEnabled());
  EXPECT_EQ(model->rebuildStatusText(), "Search indexes rebuilt (language=en)");
  // One change is announced at the start and one at the end; the reload in between adds none.
  EXPECT_EQ(changes, 2);
  const auto started = log.find("Manual FTS rebuild started (language=en)");
  const auto completed = log.find("Manual FTS rebuild completed (language=en)");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
}

// A rebuild whose parts together need more room than the disk has begins none of them (the content
// index keeps every row it had), says it waits, and runs by itself once the disk has the room, which
// the pane then says.
TEST_F(MaintenanceModelTest, ARebuildShortOfRoomForAllItsPartsWaitsAndRunsOnceThereIsRoom) {
  addSource(1, "folder", "folder:/notes", "S1", "Notes");
  // Thirty items of about 100,000 characters give the indexes a size worth measuring. Each ends in
  // its own word, so a search for 'word17' can later prove that one exact row was indexed.
  for (int item = 1; item <= 30; ++item) {
    exec("INSERT INTO items(source_id, item_id, display_name, title, content) VALUES(1, 'i" +
         std::to_string(item) + "', 'I', 'Title', '" + std::string(100'000, 'w') + " word" +
         std::to_string(item) + "')");
  }
  SourcesDatabase& database = db.db();
  run(database.searchIndex().ensureContentIndexReady());
  ASSERT_EQ(testing_support::queryText(db.file(), "SELECT COUNT(*) FROM content_index"), "30");
  const auto [searchRoom, contentRoom] = run(database.performWrite([&] {
    return std::pair(database.searchIndex().searchIndexRebuildRoomLocked("en"),
                     database.searchIndex().contentIndexRebuildRoomLocked());
  }));
  // Half the room the two need together.
  database.storageHealth().setFreeBytesForTesting((searchRoom + contentRoom) / 2);
  std::vector<std::string> steps;
  // Notes each table as it is dropped, so an empty list means that no index was touched.
  database.searchIndex().rebuildStepForTesting = [&](std::string_view table, std::string_view point,
                                                     std::int64_t) {
    if (point == "dropped") steps.push_back(std::string(table));
  };

  model->rebuildSearchIndex();
  settle();
  EXPECT_EQ(model->rebuildStatusText(), std::string(Model::kRebuildWaitsStatus) + " (language=en)");
  // Waiting does not hold the button, so the user can still ask for a rebuild. The wish itself is
  // kept in the defaults under the pending key, which is removed once the rebuild has run.
  EXPECT_TRUE(model->rebuildButtonEnabled());
  EXPECT_EQ(steps, std::vector<std::string>{});
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT COUNT(*) FROM content_index"), "30");
  EXPECT_TRUE(db.defaults().contains(SearchIndexStore::kFullRebuildPendingKey));

  // Still short: it goes on waiting; then the disk has room, and the next look rebuilds it all.
  clock.advance(SearchIndexStore::kRoomPollInterval);
  settle();
  EXPECT_EQ(steps, std::vector<std::string>{});
  // The type makes the shift 64 bits wide or more. 2 to the power of 40 bytes is far more than
  // these indexes need.
  database.storageHealth().setFreeBytesForTesting(std::uintmax_t{1} << 40);
  clock.advance(SearchIndexStore::kRoomPollInterval);
  settle();
  EXPECT_FALSE(steps.empty());
  EXPECT_EQ(testing_support::queryText(db.file(), "SELECT COUNT(*) FROM content_index"), "30");
  EXPECT_EQ(testing_support::queryText(
                db.file(), "SELECT COUNT(*) FROM content_index WHERE content_index MATCH 'word17'"),
            "1");
  EXPECT_FALSE(db.defaults().contains(SearchIndexStore::kFullRebuildPendingKey));
  // The pane no longer says it waits: it says how the rebuild that ran by itself ended.
  EXPECT_EQ(model->rebuildStatusText(), "Search indexes rebuilt (language=en)");
  EXPECT_TRUE(model->rebuildButtonEnabled());
  // The hook refers to the local `steps`, so it must be gone before the test returns.
  database.searchIndex().rebuildStepForTesting = nullptr;
}

// A part that fails is told as failed, never as rebuilt.
TEST_F(MaintenanceModelTest, ARebuildWhosePartFailsSaysSo) {
  addSource(1, "folder", "folder:/notes", "S1", "Notes");
  // The hook below throws at a row, so there has to be at least one item to index.
  exec("INSERT INTO items(source_id, item_id, display_name, title, content) VALUES(1, 'a', 'A', 'T', 'x')");
  // With plenty of room the rebuild begins at once. Otherwise it might wait, and the status would
  // tell of that and not of the failure.
  db.db().storageHealth().setFreeBytesForTesting(std::uintmax_t{1} << 40);
  db.db().searchIndex().rebuildStepForTesting = [](std::string_view, std::string_view point, std::int64_t) {
    if (point == "row") throw std::runtime_error("disk I/O error");
  };
  model->rebuildSearchIndex();
  settle();
  // Removed once the rebuild has ended, so that no later indexing in this fixture meets the thrown
  // error.
  db.db().searchIndex().rebuildStepForTesting = nullptr;
  EXPECT_EQ(model->rebuildStatusText(), std::string(Model::kRebuildFailedStatus) + " (language=en)");
}

}  // namespace
}  // namespace quorvel
