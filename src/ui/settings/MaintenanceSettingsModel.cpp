/*
 * Feeds a settings pane that lists sources and backups, shows database health, and runs repairs,
 * backups, restores, browser clip transfers and search index rebuilds. Reloads gather plain row
 * values and hand them over through onRowsChanged; a reload may then count or recheck backups in
 * the background and start one more reload if that changed what should be shown. Button handlers
 * start coroutines on the main queue, hold a weak pointer to lifetime_ to notice that the model
 * has gone, and move slow file work to the background executor. Most handlers disable the pressed
 * button through BusyButton while their work runs.
 */
#include "ui/settings/MaintenanceSettingsModel.h"

#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "core/clips/BrowserClipsSafety.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/settings/LanguageSettings.h"
#include "core/settings/LaunchArguments.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/DesktopOpen.h"
#include "core/shell/FolderPicker.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/search_index/SearchIndexStore.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "ui/RelativeTimeText.h"

namespace quorvel {

namespace {

constexpr std::string_view kSeparator = " \u2022 ";
constexpr std::string_view kChromeSourceType = "chrome";
// 0001-01-01T00:00:00Z, the moment shown for a backup whose creation time does not read.
constexpr double kDistantPastMilliseconds = -62135596800000.0;

// The plural is a plain added "s", so 1 gives "1 item" while 0 and 2 give "0 items" and "2 items".
// Words with another plural form do not fit here.
std::string counted(std::int64_t count, std::string_view word) {
  std::string text = std::to_string(count) + " " + std::string(word);
  if (count != 1) text += "s";
  return text;
}

std::string textOf(std::string_view text) { return std::string(text); }

// The moment before any the clock can hold, in the same patterns and calendar as the display
// formats use.
std::string formatDistantPast(DateDisplayFormat dateFormat, TimeDisplayFormat timeFormat,
                              const std::string& localeId, const std::string& timeZoneId) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(localeId.c_str());
  locale.setKeywordValue("calendar", "gregorian", status);
  // A failure to set the keyword is dropped on purpose of the steps below: the locale is then used
  // as it stands, and the calendar adopted later is Gregorian in either case.
  status = U_ZERO_ERROR;
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toUnicode(timeZoneId)));
  // Formats the fixed moment in one pattern. A pattern or locale that ICU rejects gives an empty
  // string, so the other half of the text can still be shown.
  auto format = [&](std::string_view patternText) -> std::string {
    UErrorCode formatStatus = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(toUnicode(patternText), locale, formatStatus);
    if (U_FAILURE(formatStatus)) return {};
    // The formatter takes ownership of the calendar. The calendar keeps its own copy of the zone,
    // which is why one zone object can serve both the date and the time call.
    formatter.adoptCalendar(new icu::GregorianCalendar(*zone, locale, formatStatus));
    // Only the time pattern of a twelve-hour format gets its own day-period strings; the date
    // pattern and the 24-hour format keep the symbols of the locale.
    if (timeFormat != TimeDisplayFormat::twentyFourHour && patternText == pattern(timeFormat)) {
      auto symbols = std::make_unique<icu::DateFormatSymbols>(*formatter.getDateFormatSymbols());
      const bool upper = timeFormat == TimeDisplayFormat::twelveHourUpper;
      const icu::UnicodeString strings[2] = {toUnicode(upper ? "AM" : "a.m."),
                                             toUnicode(upper ? "PM" : "p.m.")};
      // The two strings are copied into the symbols, so the local array may end with this block.
      // The formatter then adopts the released symbols object.
      symbols->setAmPmStrings(strings, 2);
      formatter.adoptDateFormatSymbols(symbols.release());
    }
    icu::UnicodeString text;
    formatter.format(kDistantPastMilliseconds, text);
    return toUtf8(text);
  };
  return format(pattern(dateFormat)) + " " + format(pattern(timeFormat));
}

}  // namespace

MaintenanceSettingsModel::MaintenanceSettingsModel(const SettingsPaneServices& services)
    : services_(services) {
  // A value given in the services wins over the launch arguments, which decide only when the
  // optional is empty.
  skipFlagActive_ = services_.skipReconciliation.value_or(skipReconciliationRequested());
  if (services_.notificationCenter != nullptr && services_.mainQueue != nullptr) {
    // The notification may be delivered through the main queue after the model has been destroyed.
    // The weak pointer is therefore tested before the captured this is used.
    currentSetObserver_ = services_.notificationCenter->addObserver(
        std::string(quorvelCurrentSetChanged), services_.mainQueue->executor(),
        [this, alive = std::weak_ptr<Lifetime>(lifetime_)](const platform::Notification&) {
          if (!alive.expired()) reloadRows();
        });
  }
}

MaintenanceSettingsModel::~MaintenanceSettingsModel() {
  // A rebuild can wait a long time for disk room, so its task is cancelled explicitly when the
  // model goes.
  if (rebuildSearchIndexTask_) rebuildSearchIndexTask_->cancel();
}

// An empty result stands for no current set, either because there are no defaults or because the
// stored id is blank. reload() then lists the sources without a set filter.
std::string MaintenanceSettingsModel::currentSetId() const {
  if (services_.defaults == nullptr) return {};
  return trimWhitespaceAndNewlines(SetManager::currentSetId(*services_.defaults));
}

bool MaintenanceSettingsModel::includeOpenRouterKey() const {
  return services_.defaults != nullptr && services_.defaults->boolean(kIncludeOpenRouterKeyDefaultsKey);
}

// ---- Reload ---------------------------------------------------------------------------------------

void MaintenanceSettingsModel::viewWillAppear() {
  // With the old snapshot dropped, the first reload below shows the rows without health lines. The
  // second reload, once the metrics have been read, adds them, so the lists do not wait for the
  // database figures.
  snapshot_.reset();
  // Each showing looks at the marks again: a sound copy put back in a damaged one's place is
  // offered again without a restart.
  recheckedBackups_.clear();
  // The counts are taken again too. Until countListedBackups() has read the databases, the rows
  // show the figures from the manifests.
  backupCounts_.clear();
  reloadRows();
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_)]() -> asio::awaitable<void> {
                      if (alive.expired()) co_return;
                      co_await loadDatabaseHealthSnapshot();
                      if (!alive.expired()) reloadRows();
                    });
}

// Returns at once; the rows arrive later through onRowsChanged. Calls are not merged, so two in a
// row give two complete passes.
void MaintenanceSettingsModel::reloadRows() {
  if (services_.mainQueue == nullptr) return;
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_)]() { return reload(alive); });
}

// One pass: read the sources, build and publish the rows, then follow up on backups that have no
// count yet or carry a damage mark. The rows go out before that follow-up, so slow disks do not
// hold up the list. Without a database the source list is empty, but the backups are still shown.
asio::awaitable<void> MaintenanceSettingsModel::reload(std::weak_ptr<Lifetime> alive) {
  if (alive.expired()) co_return;
  std::vector<SourceStore::SourceInfo> sources;
  if (SourcesDatabase* database = services_.database) {
    // The set id is copied into the callback, and the filter, which is only a view, is made from
    // that copy inside it. A view of a string outside could dangle by the time the callback runs.
    auto read = database->performRead([database, setId = currentSetId()] {
      std::optional<std::string_view> filter;
      if (!setId.empty()) filter = setId;
      return database->sources().listSources(false, filter);
    });
    sources = co_await std::move(read);
    if (alive.expired()) co_return;
  }
  // Without a coordinator the set stays empty, and the sources are listed as inactive.
  std::set<std::string> active;
  if (services_.sourcesCoordinator != nullptr)
    active = services_.sourcesCoordinator->activeSourceNamespaces();
  std::vector<SourceRow> sourceRows;
  bool hasChromeSource = false;
  for (const SourceStore::SourceInfo& source : sources) {
    sourceRows.push_back(
        {source.displayName, source.sourceNamespace, active.contains(source.sourceNamespace)});
    if (source.type == kChromeSourceType) hasChromeSource = true;
  }
  const Rows rows = buildRows(sourceRows, hasChromeSource);
  if (onRowsChanged) onRowsChanged(rows);
  std::vector<std::string> damaged;
  std::vector<BackupRow> uncounted;
  for (const BackupRow& backup : rows.backups) {
    // The insert result lets each damaged backup through once per showing. Without it, a recheck
    // that ends in reloadRows() would queue the same recheck again on the next pass, without end.
    if (backup.damage && recheckedBackups_.insert(backup.folderName).second)
      damaged.push_back(backup.folderName);
    // Tests whether an entry exists, not whether it holds a value: a database that could not be
    // counted is stored as an empty optional and is not tried again until the pane is shown anew.
    if (!backup.damage && !backupCounts_.contains(backup.folderName)) uncounted.push_back(backup);
  }
  if (!uncounted.empty()) co_await countListedBackups(alive, std::move(uncounted));
  if (!damaged.empty() && !alive.expired())
    co_await recheckDamagedBackups(std::move(alive), std::move(damaged));
}

// Counts what the databases of the listed backups hold and keeps the results in backupCounts_,
// where backupDisplayLines() prefers them to the manifest's figures.
asio::awaitable<void> MaintenanceSettingsModel::countListedBackups(std::weak_ptr<Lifetime> alive,
                                                                   std::vector<BackupRow> listed) {
  if (services_.backupManager == nullptr) co_return;
  struct Counted {
    std::optional<BackupFormat::DatabaseCounts> counts;
    bool differs = false;
  };
  // The closure captures the manager and a copy of the list, but not the model, since it runs on
  // the background executor while the model may be destroyed on the main queue.
  auto count = [manager = services_.backupManager, listed] {
    std::set<std::string> names;
    for (const BackupRow& backup : listed) names.insert(backup.folderName);
    std::map<std::string, Counted> counted;
    // The folder is listed again because the rows carry neither the path nor the manifest. A
    // backup deleted since then is simply not found and gets no entry here.
    for (const BackupManager::BackupInfo& backup : manager->listBackups()) {
      if (!names.contains(backup.folderName)) continue;
      Counted& entry = counted[backup.folderName];
      entry.counts = BackupFormat::countDatabase(backup.url / BackupFormat::kDatabaseFileName);
      entry.differs =
          entry.counts && BackupFormat::countDifference(*entry.counts, backup.manifest).has_value();
    }
    return counted;
  };
  auto counting = platform::runOn(backgroundExecutor(), std::move(count));
  std::map<std::string, Counted> counted = co_await std::move(counting);
  if (alive.expired()) co_return;
  bool differs = false;
  for (const BackupRow& backup : listed) {
    // For a backup that was not found, the lookup creates an entry without counts and without a
    // difference, so its manifest figures stay in use.
    const Counted& entry = counted[backup.folderName];
    // Stored even when empty, and before the reload below. That entry is what keeps the next pass
    // from counting the same backup again.
    backupCounts_[backup.folderName] = entry.counts;
    differs |= entry.differs;
  }
  // Shown again only where a count changes.
  if (differs) reloadRows();
}

asio::awaitable<void> MaintenanceSettingsModel::recheckDamagedBackups(std::weak_ptr<Lifetime> alive,
                                                                      std::vector<std::string> folderNames) {
  // A mark is a check's finding, and a check may have been wrong (an earlier build took counts its
  // manifest listed wrong for damage): the mark is looked at again rather than trusted for good.
  auto check = [manager = services_.backupManager, folderNames] {
    // The compound assignment does not short-circuit, so each folder is checked even after a sound
    // one has turned up. Stopping early would leave later folders unchecked for this showing, as
    // reload() has already recorded them.
    bool foundSound = false;
    for (const std::string& folderName : folderNames) foundSound |= !manager->checkBackup(folderName).damage;
    return foundSound;
  };
  auto checking = platform::runOn(backgroundExecutor(), std::move(check));
  const bool foundSound = co_await std::move(checking);
  // One reload covers all sound backups found, since buildRows() takes the damage marks afresh
  // from listBackups(). If the damage is confirmed everywhere, the rows already shown are still
  // right.
  if (foundSound && !alive.expired()) reloadRows();
}

// Assembles a complete set of rows from the given sources and the model's current state, without
// waiting for anything. Since snapshot_ and backupCounts_ fill up later, the same backups can give
// fuller or different texts on a later call.
MaintenanceSettingsModel::Rows MaintenanceSettingsModel::buildRows(const std::vector<SourceRow>& sources,
                                                                   bool hasChromeSource) const {
  Rows rows;
  rows.sources = sources;
  rows.includeOpenRouterKey = includeOpenRouterKey();
  if (services_.backupManager != nullptr) {
    // A short walk of the Backups folder, on the main queue.
    const std::vector<BackupManager::BackupInfo> backups = services_.backupManager->listBackups();
    // Stops at kMaxListedBackups, in the order listBackups() returns them. Backups past that limit
    // stay on disk but get no row, and so are neither counted nor rechecked by reload().
    for (std::size_t index = 0; index < backups.size() && index < kMaxListedBackups; ++index) {
      auto [when, contents] = backupDisplayLines(backups[index]);
      const std::optional<std::string>& damage = backups[index].damage;
      // For a damaged backup the reason takes the place of the counts, so its row does not
      // advertise contents that cannot be restored.
      if (damage) contents = std::string(kDamagedPrefix) + *damage;
      // Braced initializers are evaluated from left to right, so the joined label is built before
      // when and contents are moved from. Changing the field order so that a move comes first
      // would leave the label incomplete.
      rows.backups.push_back({backups[index].folderName, when + std::string(kSeparator) + contents,
                              std::move(when), std::move(contents), damage});
    }
  }
  rows.hasChromeSource = hasChromeSource;
  if (snapshot_) rows.healthLines = healthLines(*snapshot_);
  return rows;
}

// Reads the database metrics and the stored maintenance times into one value, and assigns
// snapshot_ only when all are there. Without a database it leaves snapshot_ empty, and buildRows()
// then shows no health lines.
asio::awaitable<void> MaintenanceSettingsModel::loadDatabaseHealthSnapshot() {
  DatabaseHealthSnapshot snapshot;
  if (SourcesDatabase* database = services_.database) {
    auto metrics = database->databaseMaintenanceMetrics();
    snapshot.metrics = co_await std::move(metrics);
  } else {
    co_return;
  }
  // Without defaults the snapshot still goes out with the database metrics, and the maintenance
  // fields keep their initial values.
  if (const platform::UserDefaults* defaults = services_.defaults) {
    snapshot.pendingAutoVacuumActivation = defaults->boolean(kPendingAutoVacuumActivationDefaultsKey);
    snapshot.lastFullVacuumAt = defaults->doubleValue(kLastFullVacuumAtDefaultsKey);
    snapshot.lastIncrementalVacuumAt = defaults->doubleValue(kLastIncrementalVacuumAtDefaultsKey);
    snapshot.lastFTSOptimizeAt = defaults->doubleValue(kLastFTSOptimizeAtDefaultsKey);
    snapshot.lastPragmaOptimizeAt = defaults->doubleValue(kLastPragmaOptimizeAtDefaultsKey);
  }
  snapshot_ = snapshot;
}

// ---- Formatting -----------------------------------------------------------------------------------

std::string MaintenanceSettingsModel::formatByteCount(std::int64_t bytes) {
  // Negative sizes count as 0. There is no unit below KB, so 400 bytes read "0 KB".
  const double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
  // Each unit while its rounded figure stays below 1000, so 999,999 bytes read "1.0 MB".
  auto rounded = [](double figure, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(figure * scale) / scale;
  };
  if (rounded(value / 1e3, 0) < 1000) return fixedDecimalText(value / 1e3, 0) + " KB";
  if (rounded(value / 1e6, 1) < 1000) return fixedDecimalText(value / 1e6, 1) + " MB";
  if (rounded(value / 1e9, 2) < 1000) return fixedDecimalText(value / 1e9, 2) + " GB";
  // The last unit has no upper limit: 1,500 trillion bytes read "1500.00 TB".
  return fixedDecimalText(value / 1e12, 2) + " TB";
}

std::string MaintenanceSettingsModel::autoVacuumDescription(std::int64_t mode, bool pendingActivation) {
  std::string text;
  switch (mode) {
    case 0:
      text = "NONE";
      break;
    case 1:
      text = "FULL";
      break;
    case 2:
      text = "INCREMENTAL";
      break;
    default:
      text = "UNKNOWN (" + std::to_string(mode) + ")";
  }
  if (pendingActivation) return "pending activation (current: " + text + ")";
  return text;
}

std::string MaintenanceSettingsModel::relativeTimeString(double secondsSince1970) const {
  // Written as a negated comparison so that NaN is caught along with zero and negative times.
  if (!(secondsSince1970 > 0)) return "never";
  const platform::Clock& clock = services_.clock != nullptr ? *services_.clock : platform::Clock::system();
  const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
  const std::string localeId = services_.localeId.empty() ? currentLocaleId() : services_.localeId;
  // The offset is the stored time minus now, so past events are negative: one hour ago is -3600.
  // If no relative text can be made, the line falls back to "never" as well.
  return relativeTimeText(secondsSince1970 - now, localeId, RelativeTimeStyle::full).value_or("never");
}

// Each entry is one line of the pane, in display order. The freelist ratio is a fraction and is
// shown as a percentage, so 0.125 becomes "12.5%".
std::vector<std::string> MaintenanceSettingsModel::healthLines(const DatabaseHealthSnapshot& snapshot) const {
  const DatabaseMaintenanceMetrics& metrics = snapshot.metrics;
  return {
      "Database size: " + formatByteCount(metrics.dbBytes) +
          "   WAL size: " + formatByteCount(metrics.walBytes),
      "Freelist ratio: " + fixedDecimalText(metrics.freelistRatio * 100, 1) +
          "%   Reclaimable: " + formatByteCount(metrics.reclaimableBytes),
      "Auto-vacuum mode: " +
          autoVacuumDescription(metrics.autoVacuumMode, snapshot.pendingAutoVacuumActivation),
      "Last full vacuum: " + relativeTimeString(snapshot.lastFullVacuumAt),
      "Last incremental vacuum: " + relativeTimeString(snapshot.lastIncrementalVacuumAt),
      "Last FTS optimize: " + relativeTimeString(snapshot.lastFTSOptimizeAt),
      "Last PRAGMA optimize: " + relativeTimeString(snapshot.lastPragmaOptimizeAt),
  };
}

std::string MaintenanceSettingsModel::backupDisplayLabel(const BackupManager::BackupInfo& backup) const {
  auto [when, contents] = backupDisplayLines(backup);
  return when + std::string(kSeparator) + contents;
}

// Gives the date line of a backup for use in a message. The folder is listed again at the time of
// the call, and a backup that is no longer there is named by its folder instead.
std::string MaintenanceSettingsModel::backupNameOf(const std::string& folderName) const {
  if (services_.backupManager != nullptr) {
    for (const BackupManager::BackupInfo& backup : services_.backupManager->listBackups()) {
      if (backup.folderName == folderName) return backupDisplayLines(backup).first;
    }
  }
  return folderName;
}

// Returns two lines: when the backup was made, with its note, and what it contains. Both callers
// that need a single label join them with the same separator. The locale, zone and formats are
// read at each call, so a changed date format shows up on the next reload.
std::pair<std::string, std::string> MaintenanceSettingsModel::backupDisplayLines(
    const BackupManager::BackupInfo& backup) const {
  const BackupManifest& manifest = backup.manifest;
  const std::string localeId = services_.localeId.empty() ? currentLocaleId() : services_.localeId;
  const std::string timeZoneId = services_.timeZoneId.empty() ? currentTimeZoneId() : services_.timeZoneId;
  const DateDisplayFormat dateFormat = services_.defaults != nullptr
                                           ? DateTimeFormatSettings::currentDateFormat(*services_.defaults)
                                           : DateDisplayFormat::weekdayDottedLong;
  const TimeDisplayFormat timeFormat = services_.defaults != nullptr
                                           ? DateTimeFormatSettings::currentTimeFormat(*services_.defaults)
                                           : TimeDisplayFormat::twentyFourHour;

  const auto joined = [](const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& part : parts) {
      // The separator is added only once the line has text, so neither line starts or ends with a
      // dangling one when optional parts are left out.
      if (!line.empty()) line += kSeparator;
      line += part;
    }
    return line;
  };
  std::vector<std::string> when;
  if (const auto created = BackupFormat::parseDate(manifest.createdAt)) {
    when.push_back(dateAndTimeString(dateFormat, timeFormat, *created, localeId, timeZoneId));
  } else {
    when.push_back(formatDistantPast(dateFormat, timeFormat, localeId, timeZoneId));
  }
  // Trimming serves only to recognize a blank note; a note with text is shown exactly as stored,
  // outer spaces included.
  if (manifest.note && !trimWhitespaceAndNewlines(*manifest.note).empty()) when.push_back(*manifest.note);
  std::vector<std::string> contents;
  // What a restore brings back is what the database holds, whatever the manifest lists.
  std::optional<std::int64_t> sets = manifest.totalSets;
  std::optional<std::int64_t> items = manifest.totalItems;
  std::optional<std::int64_t> sources = manifest.totalSources;
  // Both tests are needed, because an entry may exist with no counts after a failed read. With a
  // manifest listing 40 items and a database holding 38, the row says "38 items"; if the database
  // could not be counted, it says "40 items".
  if (const auto found = backupCounts_.find(backup.folderName);
      found != backupCounts_.end() && found->second) {
    sets = found->second->sets;
    items = found->second->items;
    sources = found->second->sources;
  }
  // A total the manifest lacks is left out of the line and not shown as 0, which would claim an
  // empty backup.
  if (sets) contents.push_back(counted(*sets, "Set"));
  if (items) contents.push_back(counted(*items, "item"));
  if (sources) contents.push_back(counted(*sources, "source"));
  contents.emplace_back(manifest.included.openRouterApiKey ? "includes API key" : "no API key");
  if (manifest.appVersion && !manifest.appVersion->empty()) contents.push_back("v" + *manifest.appVersion);
  return {joined(when), joined(contents)};
}

// ---- Alerts ---------------------------------------------------------------------------------------

asio::awaitable<bool> MaintenanceSettingsModel::confirm(Alert alert) {
  if (services_.alertPresenter == nullptr) co_return false;
  auto choice = presentAwaitingChoice(*services_.alertPresenter, std::move(alert));
  const std::size_t index = co_await std::move(choice);
  co_return index == 0;
}

// Finishes when the alert has been answered. Without a presenter it returns at once and the
// message is dropped, so callers must not rely on the user having seen it.
asio::awaitable<void> MaintenanceSettingsModel::presentInfoAlert(std::string title, std::string message) {
  if (services_.alertPresenter == nullptr) co_return;
  auto shown =
      presentAwaitingChoice(*services_.alertPresenter,
                            Alert{Alert::Style::informational, std::move(title), std::move(message), {"OK"}});
  co_await std::move(shown);
}

asio::awaitable<void> MaintenanceSettingsModel::presentBackupFailure(std::string title,
                                                                     std::exception_ptr error) {
  // A full disk or a folder it may not write in, in words, as the backups say them.
  std::string message = services_.backupManager != nullptr
                            ? services_.backupManager->failureDescription(error)
                            : describeForAlert(error);
  auto shown = presentWarningAlert(std::move(title), std::move(message));
  co_await std::move(shown);
}

asio::awaitable<void> MaintenanceSettingsModel::presentErrorAlert(std::string title,
                                                                  std::exception_ptr error) {
  // Our errors carry no recovery suggestion: the description names the cause.
  auto shown = presentWarningAlert(std::move(title), describeForAlert(error));
  co_await std::move(shown);
}

asio::awaitable<void> MaintenanceSettingsModel::presentWarningAlert(std::string title, std::string message) {
  if (services_.alertPresenter == nullptr) co_return;
  auto shown = presentAwaitingChoice(
      *services_.alertPresenter, Alert{Alert::Style::warning, std::move(title), std::move(message), {"OK"}});
  co_await std::move(shown);
}

// ---- Actions --------------------------------------------------------------------------------------

namespace {

// A pressed button while its work runs: disabled under the busy title, then given its title back.
struct BusyButton {
  MaintenanceSettingsModel::Button button;
  std::string title;

  // The title is read through the member button, since pressed has already been moved from. This
  // depends on button being declared before title.
  BusyButton(MaintenanceSettingsModel::Button pressed, std::string_view busyTitle)
      : button(std::move(pressed)), title(button->title()) {
    button->setEnabled(false);
    button->setTitle(std::string(busyTitle));
  }
  // Nothing calls this on destruction: a handler must call it itself on each path where the button
  // should come back to life.
  void restore() const {
    button->setTitle(title);
    button->setEnabled(true);
  }
};

}  // namespace

// The button's identifier carries the namespace of the source to repair. A button without one, or
// a missing service, makes the press do nothing.
void MaintenanceSettingsModel::handleRepair(const Button& sender) {
  if (!sender || sender->identifier().empty() || services_.sourcesCoordinator == nullptr ||
      services_.mainQueue == nullptr) {
    return;
  }
  const std::string sourceNamespace = sender->identifier();
  // The button is disabled here, before the coroutine is started, so a second press cannot slip in
  // and start the same repair twice. The shared pointer keeps the saved title available to the
  // coroutine.
  auto busy = std::make_shared<BusyButton>(sender, "Repairing\u2026");
  platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), busy, sourceNamespace]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        auto repair = services_.sourcesCoordinator->repairSource(sourceNamespace);
        co_await std::move(repair);
        if (alive.expired()) co_return;
        busy->restore();
        reloadRows();
      });
}

// Only stores the choice. The backup and restore handlers read it when their button is pressed, so
// a change does not affect a backup already under way.
void MaintenanceSettingsModel::toggleIncludeOpenRouterKey(bool checkboxOn) {
  if (services_.defaults != nullptr)
    services_.defaults->setBool(kIncludeOpenRouterKeyDefaultsKey, checkboxOn);
}

void MaintenanceSettingsModel::handleBackupNow(const Button& sender) {
  if (!sender || services_.backupManager == nullptr || services_.mainQueue == nullptr) return;
  const bool include = includeOpenRouterKey();
  auto busy = std::make_shared<BusyButton>(sender, "Backing up\u2026");
  platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), busy, include]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        // C++ does not allow co_await inside a catch handler, so the exception is kept here and
        // the alert is awaited after the try block. The other handlers that report failures use
        // the same pattern.
        std::exception_ptr failure;
        try {
          auto create = services_.backupManager->createBackup(include, std::nullopt, BackupKind::manual);
          co_await std::move(create);
        } catch (...) {
          failure = std::current_exception();
        }
        if (alive.expired()) co_return;
        busy->restore();
        if (!failure) {
          reloadRows();
          co_return;
        }
        auto alert = presentBackupFailure("Backup failed", failure);
        co_await std::move(alert);
      });
}

// The button's identifier is the backup's folder name. The steps run in order: check the backup,
// ask the user, back up the current state, stage the chosen backup, quit. A damaged backup or a
// declined question ends the sequence before anything is created or staged. The press is ignored
// while a deletion has marked the backups busy.
void MaintenanceSettingsModel::handleRestoreBackup(const Button& sender) {
  if (!sender || sender->identifier().empty() || services_.backupManager == nullptr ||
      services_.mainQueue == nullptr || backupsBusy()) {
    return;
  }
  const bool include = includeOpenRouterKey();
  const std::string folderName = sender->identifier();
  platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), sender, include,
       folderName]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        // The backup is checked before anything else, as the next launch checks it before it replaces
        // the library: a damaged one is refused now, with the library as it is, and counts its
        // manifest lists wrong are told in the confirmation.
        BusyButton checkingBusy(sender, kCheckingBackupTitle);
        auto check = [manager = services_.backupManager, folderName] {
          return manager->checkBackup(folderName);
        };
        auto checking = platform::runOn(backgroundExecutor(), std::move(check));
        const BackupManager::BackupCheck checked = co_await std::move(checking);
        if (alive.expired()) co_return;
        // The title must be back before the second BusyButton is made below, because that one
        // saves whatever title it finds. Otherwise the checking text would be kept as the button's
        // own.
        checkingBusy.restore();
        if (checked.damage) {
          // The name is taken before the rows are reloaded and the alert shown, so the message
          // uses the same date line as the row the user pressed.
          const std::string name = backupNameOf(folderName);
          reloadRows();
          if (services_.alertPresenter == nullptr) co_return;
          auto shown = presentAwaitingChoice(
              *services_.alertPresenter,
              Alert{Alert::Style::warning,
                    std::string(kBackupRefusedTitle),
                    "The backup \u201c" + name + "\u201d cannot be restored: " + *checked.damage +
                        ". Your current library was left unchanged.",
                    {"OK"}});
          co_await std::move(shown);
          co_return;
        }
        std::string message(kRestoreConfirmationMessage);
        // A count mismatch is a warning and not a refusal: the restore stays available, and the
        // user decides with the difference in view.
        if (checked.countDifference) {
          message += "\n\nThis backup's manifest does not match its contents: " + *checked.countDifference +
                     ". The restore brings back what its database holds.";
        }
        auto confirmation =
            confirm(Alert{Alert::Style::warning, "Restore backup?", message, {"Restore", "Cancel"}});
        const bool confirmed = co_await std::move(confirmation);
        if (!confirmed || alive.expired()) co_return;
        BusyButton busy(sender, "Preparing\u2026");
        std::exception_ptr failure;
        try {
          auto safety = services_.backupManager->createBackup(include, std::string(kSafetyBackupNote),
                                                              BackupKind::safety);
          co_await std::move(safety);
          // Only once the current state is safe is the older backup staged.
          services_.backupManager->stageRestore(folderName);
        } catch (...) {
          failure = std::current_exception();
        }
        if (alive.expired()) co_return;
        // If the safety backup throws, stageRestore() is skipped, so no older backup is staged and
        // the program keeps running. A failure of the staging itself arrives here too, with the
        // safety backup already made.
        if (failure) {
          busy.restore();
          auto alert = presentBackupFailure("Restore failed", failure);
          co_await std::move(alert);
          co_return;
        }
        // The button stays disabled: the program is about to quit.
        busy.button->setTitle(busy.title);
        if (services_.terminate) services_.terminate();
      });
}

// Asks first, then deletes in the background with the backups marked busy. The identifier is the
// folder name, copied now so that the coroutine does not depend on the button keeping it.
void MaintenanceSettingsModel::handleDeleteBackup(const Button& sender) {
  if (!sender || sender->identifier().empty() || services_.backupManager == nullptr ||
      services_.mainQueue == nullptr || backupsBusy()) {
    return;
  }
  const std::string folderName = sender->identifier();
  platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), sender, folderName]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        auto confirmation = confirm(Alert{Alert::Style::warning,
                                          "Delete backup?",
                                          "This will permanently remove the selected backup from disk.",
                                          {"Delete", "Cancel"}});
        const bool confirmed = co_await std::move(confirmation);
        // The busy state is tested a second time because the question may have stayed open while
        // another deletion began.
        if (!confirmed || alive.expired() || backupsBusy()) co_return;
        // A backup is a whole copy of the library: it is removed off the main queue, and the backups
        // wait meanwhile, so none is restored or deleted while it goes.
        BusyButton busy(sender, sender->title());
        setBackupsBusy(true);
        std::exception_ptr failure;
        try {
          // The closure holds the manager and the folder name but not the model, as it runs off
          // the main queue and may outlast it.
          auto remove = [manager = services_.backupManager, folderName] {
            manager->deleteBackup(folderName);
          };
          auto removing = platform::runOn(backgroundExecutor(), std::move(remove));
          co_await std::move(removing);
        } catch (...) {
          failure = std::current_exception();
        }
        if (alive.expired()) co_return;
        busy.restore();
        // Cleared after success and failure alike, and before any alert, so the backup buttons are
        // usable again while the error is still on screen.
        setBackupsBusy(false);
        if (!failure) {
          reloadRows();
          co_return;
        }
        auto alert = presentErrorAlert("Delete failed", failure);
        co_await std::move(alert);
      });
}

void MaintenanceSettingsModel::setBackupsBusy(bool busy) {
  // The flag is set before the callback runs, so a listener that asks backupsBusy() gets the new
  // value.
  backupsBusy_ = busy;
  if (onBackupsBusyChanged) onBackupsBusyChanged();
}

// An executor given in the services is preferred, which lets the owner decide where slow work
// runs; otherwise the shared global queue is used.
asio::any_io_executor MaintenanceSettingsModel::backgroundExecutor() const {
  return services_.backgroundExecutor ? services_.backgroundExecutor
                                      : platform::GlobalQueue::shared().executor();
}

// Shared course of the clip export and import: pick a folder, run transfer with the button busy,
// then show one alert. Transfer is called with the coordinator and the folder and must return an
// awaitable pair, the title and the text of the success alert. An exception from it is shown under
// failureTitle instead.
template <class Transfer>
void MaintenanceSettingsModel::runClipTransfer(const Button& sender, FolderPickerRequest request,
                                               std::string_view busyTitle, std::string failureTitle,
                                               Transfer transfer) {
  if (!sender || services_.folderPicker == nullptr || services_.sourcesCoordinator == nullptr ||
      services_.mainQueue == nullptr) {
    return;
  }
  // The coroutine runs after this method has returned, so busyTitle is copied from a view into a
  // string. The lambda is mutable because it moves request on to the picker.
  platform::coSpawn(services_.mainQueue->executor(),
                    [this, alive = std::weak_ptr<Lifetime>(lifetime_), sender, request = std::move(request),
                     busyTitle = std::string(busyTitle), failureTitle = std::move(failureTitle),
                     transfer = std::move(transfer)]() mutable -> asio::awaitable<void> {
                      if (alive.expired()) co_return;
                      auto choice = services_.folderPicker->chooseFolder(std::move(request));
                      const std::optional<std::filesystem::path> folder = co_await std::move(choice);
                      // Cancelling the picker ends here without an alert. The button has not been
                      // touched yet, so there is nothing to restore.
                      if (!folder || alive.expired()) co_return;
                      BusyButton busy(sender, busyTitle);
                      // The success alert's title and text.
                      std::pair<std::string, std::string> outcome;
                      std::exception_ptr failure;
                      try {
                        auto work = transfer(*services_.sourcesCoordinator, *folder);
                        outcome = co_await std::move(work);
                      } catch (...) {
                        failure = std::current_exception();
                      }
                      if (alive.expired()) co_return;
                      // Restored before either alert, so the button does not stay disabled while a
                      // message waits to be dismissed.
                      busy.restore();
                      if (failure) {
                        auto alert = presentErrorAlert(failureTitle, failure);
                        co_await std::move(alert);
                        co_return;
                      }
                      auto alert = presentInfoAlert(std::move(outcome.first), std::move(outcome.second));
                      co_await std::move(alert);
                    });
}

void MaintenanceSettingsModel::handleExportBrowserClips(const Button& sender) {
  FolderPickerRequest request;
  request.title = "Export Browser Clips";
  request.message = "Choose a folder where tessaro should write one Markdown file per clip.";
  request.prompt = "Export";
  request.canCreateDirectories = true;
  request.forExport = true;
  // The lambda captures nothing and takes the folder by value, so the coroutine it returns owns
  // its input and refers only to the coordinator, which must live until the transfer ends.
  runClipTransfer(sender, std::move(request), "Exporting\u2026", "Export failed",
                  [](SourcesCoordinating& coordinator,
                     std::filesystem::path folder) -> asio::awaitable<std::pair<std::string, std::string>> {
                    auto exported = coordinator.exportBrowserClips(std::move(folder));
                    const std::int64_t count = co_await std::move(exported);
                    co_return std::pair<std::string, std::string>{
                        "Export complete", "Exported " + std::to_string(count) + " browser clips."};
                  });
}

void MaintenanceSettingsModel::handleImportBrowserClips(const Button& sender) {
  FolderPickerRequest request;
  request.title = "Import Browser Clips";
  request.message = "Choose a folder containing exported Markdown files.";
  request.prompt = "Import";
  // The three figures are reported separately, so files that were left out are visible: 10
  // imported, 2 duplicates and 1 invalid read "Imported 10 clips. Skipped 2 duplicates and 1
  // invalid files."
  runClipTransfer(sender, std::move(request), "Importing\u2026", "Import failed",
                  [](SourcesCoordinating& coordinator,
                     std::filesystem::path folder) -> asio::awaitable<std::pair<std::string, std::string>> {
                    auto imported = coordinator.importBrowserClips(std::move(folder));
                    const BrowserClipsImportResult result = co_await std::move(imported);
                    co_return std::pair<std::string, std::string>{
                        "Import complete", "Imported " + std::to_string(result.imported) +
                                               " clips. Skipped " + std::to_string(result.skippedDuplicates) +
                                               " duplicates and " + std::to_string(result.skippedInvalid) +
                                               " invalid files."};
                  });
}

// Needs no folder picker, so it does not go through runClipTransfer(): it asks for consent, syncs,
// and reports four figures or the error. The rows are not reloaded afterwards.
void MaintenanceSettingsModel::handleSyncBrowserClipsFromSafetyFolder(const Button& sender) {
  if (!sender || services_.sourcesCoordinator == nullptr || services_.mainQueue == nullptr) return;
  platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), sender]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        auto confirmation =
            confirm(Alert{Alert::Style::informational,
                          "Sync Browser Clips from Safety Folder?",
                          "tessaro can re-import Browser Clips from the per-Set Safety Folder. This is "
                          "useful after restoring "
                          "an older backup or if Browser Clips went missing from the database.",
                          {"Sync now", "Cancel"}});
        const bool confirmed = co_await std::move(confirmation);
        if (!confirmed || alive.expired()) co_return;
        BusyButton busy(sender, "Syncing\u2026");
        BrowserClipsSafetySyncResult result;
        std::exception_ptr failure;
        try {
          auto sync = services_.sourcesCoordinator->syncBrowserClipsFromSafetyFolder();
          result = co_await std::move(sync);
        } catch (...) {
          failure = std::current_exception();
        }
        if (alive.expired()) co_return;
        // Success and failure both fill this one alert, so the code that shows it and restores the
        // button exists only once.
        Alert outcome;
        if (failure) {
          outcome =
              Alert{Alert::Style::warning, "Browser Clips sync failed", describeForAlert(failure), {"OK"}};
        } else {
          outcome = Alert{Alert::Style::informational,
                          "Browser Clips sync complete",
                          "Imported " + std::to_string(result.imported) + textOf(kSeparator) + "Updated " +
                              std::to_string(result.updated) + textOf(kSeparator) + "Skipped up-to-date " +
                              std::to_string(result.skippedUpToDate) + textOf(kSeparator) +
                              "Skipped invalid " + std::to_string(result.skippedInvalid),
                          {"OK"}};
        }
        if (services_.alertPresenter != nullptr) {
          auto shown = presentAwaitingChoice(*services_.alertPresenter, std::move(outcome));
          co_await std::move(shown);
        }
        if (alive.expired()) co_return;
        // Comes after the alert, unlike in the folder transfers: the button stays disabled until
        // the result has been dismissed, so a second sync cannot be started from it before then.
        busy.restore();
      });
}

void MaintenanceSettingsModel::handleRevealBrowserClipsSafetyFolder() {
  const std::string setId = currentSetId();
  // A function given in the services replaces the built-in lookup. When no folder results, the
  // method returns without opening anything or showing an alert.
  const std::optional<std::filesystem::path> folder = services_.safetyFolder
                                                          ? services_.safetyFolder(setId)
                                                          : BrowserClipsSafety::safetyFolderURL(setId, true);
  if (!folder || services_.mainQueue == nullptr) return;
  platform::ProcessLauncher& launcher =
      services_.processLauncher != nullptr ? *services_.processLauncher : platform::ProcessLauncher::system();
  // xdg-open tells whether a file manager took the folder only once it ends: off the main queue.
  DesktopOpener(launcher, *services_.mainQueue, backgroundExecutor(), services_.alertPresenter)
      .open(folder->string(), std::string(kRevealSafetyFolderFailedTitle));
}

// A missing status leaves the earlier text in place, whereas an empty string would erase it. The
// listener is called last, after title, enabled state and status are all updated, so it sees them
// in step.
void MaintenanceSettingsModel::setRebuildState(std::string title, bool enabled,
                                               std::optional<std::string> status) {
  rebuildTitle_ = std::move(title);
  rebuildEnabled_ = enabled;
  if (status) rebuildStatus_ = std::move(*status);
  if (onRebuildStateChanged) onRebuildStateChanged();
}

void MaintenanceSettingsModel::rebuildSearchIndex() {
  if (services_.mainQueue == nullptr || services_.database == nullptr) return;
  // At most one rebuild is followed at a time: a new one cancels its predecessor, which may still
  // be waiting for disk room.
  if (rebuildSearchIndexTask_) rebuildSearchIndexTask_->cancel();
  setRebuildState("Rebuilding\u2026", false, "Rebuilding search indexes\u2026");
  // The language is read when the rebuild is requested and captured by value, so the log lines and
  // the status name the language actually used even if the setting changes meanwhile. Without
  // defaults it is English.
  const std::string code = services_.defaults != nullptr
                               ? std::string(rawValue(LanguageSettings::current(*services_.defaults)))
                               : std::string(rawValue(AILanguage::en));
  rebuildSearchIndexTask_ = platform::coSpawn(
      services_.mainQueue->executor(),
      [this, alive = std::weak_ptr<Lifetime>(lifetime_), code]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        SourcesDatabase& database = *services_.database;
        LogInfo("Manual FTS rebuild started (language=" + code + ")", LogCategory::search);
        auto rebuild = database.searchIndex().rebuildAllIndexes(code);
        const SearchIndexStore::RebuildOutcome outcome = co_await std::move(rebuild);
        std::string status;
        switch (outcome) {
          case SearchIndexStore::RebuildOutcome::rebuilt:
            LogInfo("Manual FTS rebuild completed (language=" + code + ")", LogCategory::search);
            status = "Search indexes rebuilt (language=" + code + ")";
            break;
          case SearchIndexStore::RebuildOutcome::waitingForRoom:
            LogInfo("Manual FTS rebuild waits for room on the library's disk (language=" + code + ")",
                    LogCategory::search);
            status = std::string(kRebuildWaitsStatus) + " (language=" + code + ")";
            break;
          case SearchIndexStore::RebuildOutcome::failed:
            LogError("Manual FTS rebuild failed (language=" + code + ")", LogCategory::search);
            status = std::string(kRebuildFailedStatus) + " (language=" + code + ")";
            break;
        }
        // The logging and the status text above use only locals and captured values, so they come
        // before this test. From here on the model's own state is changed.
        if (alive.expired()) co_return;
        setRebuildState(std::string(kRebuildTitle), true, std::move(status));
        // The other two outcomes are final. While waiting for room, the button is already enabled
        // again, so the user can start over without waiting for the deferred run.
        if (outcome != SearchIndexStore::RebuildOutcome::waitingForRoom) co_return;
        // The rebuild runs by itself once there is room: the pane then says how it ended.
        auto waited = database.searchIndex().awaitRebuildWaitingForRoom();
        const std::optional<SearchIndexStore::RebuildOutcome> ran = co_await std::move(waited);
        // No outcome leaves the waiting text as it is. The cancellation test matters when a newer
        // rebuild has replaced this task: without it, the old result could overwrite the newer
        // one's title and status.
        if (alive.expired() || !ran || (co_await platform::isCancelled())) co_return;
        // Anything but a completed rebuild is shown as failed here, including a deferred run that
        // reports waiting for room once more, because the model follows only one such wait.
        setRebuildState(std::string(kRebuildTitle), true,
                        *ran == SearchIndexStore::RebuildOutcome::rebuilt
                            ? "Search indexes rebuilt (language=" + code + ")"
                            : std::string(kRebuildFailedStatus) + " (language=" + code + ")");
      });
}

}  // namespace quorvel
