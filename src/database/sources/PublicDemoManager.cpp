/*
 * Recognises, repairs and stores the files of the bundled demo Set, and derives the days, roles
 * and namespaces of its items. Installs and repairs hop onto the manager's own serial queue and
 * are shielded from the caller's cancellation, while the yes-or-no checks are plain database reads
 * that skip that queue. Set creation, switching and deletion go through a replaceable SetService,
 * whose live version reaches the shared managers only when called. Files live in one folder per
 * Set beside the database, and writing and removing derive that folder the same way.
 */
#include "database/sources/PublicDemoManager.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/files/FolderNames.h"
#include "core/files/QuorvelPaths.h"
#include "core/models/RemoteModelOption.h"
#include "core/text/TextUtils.h"
#include "core/time/DateStringCache.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/Crypto.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Resources.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

using Date = PublicDemoManager::Date;

// ---- Files ------------------------------------------------------------------------------------------

// The manifest ships with the program, but a path from data still never leaves the Originals folder.
std::optional<std::string_view> unsafeRelativePathReason(std::string_view path) {
  // System calls end a path at the first NUL, so the part behind it would be cut off unnoticed.
  if (path.find('\0') != std::string_view::npos) return "the path holds a NUL byte";
  if (path.starts_with('/')) return "the path is absolute";
  // Only a whole ".." component counts: "folder/a..b.md" passes, while "folder/../b.md" is refused
  // even though it would end up inside the folder.
  for (const auto& component : fs::path(path)) {
    if (component == "..") return "the path leaves the Originals folder";
  }
  return std::nullopt;
}

// ---- Calendar ---------------------------------------------------------------------------------------

std::unique_ptr<icu::GregorianCalendar> gregorianCalendar(std::string_view timeZoneId) {
  // An empty id means the system's current zone. For an id it does not know, ICU hands back a zone
  // that behaves like GMT instead of null, so a misspelt id shifts the day rather than failing.
  std::unique_ptr<icu::TimeZone> zone(
      timeZoneId.empty() ? icu::TimeZone::createDefault()
                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(
                               timeZoneId.data(), static_cast<int32_t>(timeZoneId.size())))));
  if (!zone) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  // The calendar adopts the zone and deletes it, hence release(); keeping ownership here as well
  // would free it twice.
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), status);
  if (U_FAILURE(status)) return nullptr;
  // A noon the clocks skip becomes the first instant after the gap.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  // Where the clocks run through noon twice, the earlier of the two instants is taken, so the
  // result is the same every time.
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  return calendar;
}

// ICU counts milliseconds since 1970 in a double; anything finer than a millisecond stays as a
// fraction.
UDate toUDate(Date date) {
  return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

// Nothing for an instant the time point cannot hold (its nanosecond count spans about 1677 to 2262),
// rather than a date that silently wrapped around.
std::optional<Date> fromUDate(UDate milliseconds) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  // The limits are about 9.2e12 ms, where neighbouring doubles lie roughly 0.002 ms apart, so a
  // limit may round to just outside the range. Pulling each in by 1 ms keeps the cast below from
  // overflowing.
  const double lowest = Milliseconds(Date::duration::min()).count() + 1;
  const double highest = Milliseconds(Date::duration::max()).count() - 1;
  if (!std::isfinite(milliseconds) || milliseconds < lowest || milliseconds > highest) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(Milliseconds(milliseconds)));
}

// A whole decimal integer with an optional leading "+", within what a calendar field holds.
std::optional<int32_t> calendarField(std::string_view piece) {
  // "+07" gives 7, a lone "+" gives nothing. A minus sign is refused like any other non-digit.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 2147483647 before the next multiplication and
    // the 64-bit sum cannot overflow, however long the piece is. "2147483648" is refused.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- Roles ------------------------------------------------------------------------------------------

std::string_view PublicDemoManager::rawValue(DemoSourceRole role) {
  switch (role) {
    case DemoSourceRole::browser:
      return "browser";
    case DemoSourceRole::folder:
      return "folder";
    case DemoSourceRole::obsidian:
      return "obsidian";
  }
  // Reached only by a value outside the enumeration; it falls back to browser, as demoSourceRole
  // does for an item it cannot place.
  return "browser";
}

std::string_view PublicDemoManager::displayName(DemoSourceRole role) {
  switch (role) {
    case DemoSourceRole::browser:
      return SetManager::kBrowserClipsDisplayName;
    case DemoSourceRole::folder:
      return "Demo Folder";
    case DemoSourceRole::obsidian:
      return "Demo Obsidian";
  }
  return SetManager::kBrowserClipsDisplayName;
}

// ---- The live Set service -----------------------------------------------------------------------

namespace {

// The live wrappers take their strings by value: a coroutine keeps its parameters in its own
// frame, so the caller's string may be gone by the time the work resumes.
asio::awaitable<SetManager::DataSet> createSetLive(std::string name, AILanguage outputLanguage,
                                                   AIOperationalMode operationalMode) {
  auto create = SetManager::shared().createSet(std::move(name), outputLanguage, operationalMode);
  co_return co_await std::move(create);
}

asio::awaitable<void> deleteSetLive(std::string setId) {
  // Deleted or already absent: either way the Set is gone.
  auto deletion = SetDeletionCoordinator::shared().deleteSet(std::move(setId));
  co_await std::move(deletion);
}

asio::awaitable<std::vector<SetManager::DataSet>> listSetsLive() {
  auto list = SetManager::shared().listSets();
  co_return co_await std::move(list);
}

asio::awaitable<std::string> currentSetIdLive() {
  SetManager& manager = SetManager::shared();
  auto read = [&manager] { return SetManager::currentSetId(manager.defaults()); };
  co_return co_await platform::runOn(manager.queue(), std::move(read));
}

asio::awaitable<void> switchToSetLive(std::string setId) {
  auto switching = SetManager::shared().switchToSet(std::move(setId));
  co_await std::move(switching);
}

asio::awaitable<bool> deleteUnstartedSetLive(std::string setId) {
  // The collaborators are looked up on each call and all point at shared objects. Folder removal
  // is left to the deletion coordinator, so both ways of deleting a Set clean up alike.
  auto deleter = PublicDemoManager::unstartedSetDeleter({
      .database = &SourcesDatabase::shared(),
      .defaults = &SetManager::shared().defaults(),
      .mainQueue = &platform::MainQueue::shared(),
      .notificationCenter = &platform::NotificationCenter::shared(),
      .removeFolders =
          [](std::string_view id) { SetDeletionCoordinator::shared().removePostCommitFiles(id); },
  });
  auto deletion = deleter(std::move(setId));
  co_return co_await std::move(deletion);
}

// Answers true only after the Set's deletion has been committed. A blank id and the current Set
// give false with nothing changed; an exception from the write passes to the caller before any
// folder is touched.
asio::awaitable<bool> deleteUnstartedSetWith(PublicDemoManager::UnstartedSetDeletion with,
                                             std::string setId) {
  const std::string target = trimWhitespaceAndNewlines(setId);
  if (target.empty()) co_return false;
  // This early comparison spares the write queue a hopeless job. The same captured id then goes to
  // the guard, because the user may switch Sets before the write gets its turn.
  const std::string capturedCurrentSetId =
      trimWhitespaceAndNewlines(SetManager::currentSetId(*with.defaults));
  if (capturedCurrentSetId == target) co_return false;

  SourcesDatabase& database = *with.database;
  const platform::UserDefaults& defaults = *with.defaults;
  // Write queue first, then the current-Set lock, as every Set deletion takes them: no switch can
  // land between the comparison and the commit.
  auto guarded = [&database, &defaults, target, capturedCurrentSetId] {
    return SetManager::withCurrentSetIdMutationGuard(
        capturedCurrentSetId, defaults, [] { return false; },
        [&] {
          database.sources().deleteSetAtomically(target);
          return true;
        });
  };
  const bool deleted = co_await database.performWriteThrowing(std::move(guarded));
  // Without a deletion the folders must stay, since the Set still refers to them, and there is no
  // change to announce.
  if (!deleted) co_return false;

  platform::NotificationCenter* center = with.notificationCenter;
  // Folders go before the notice, so an observer that reacts to it finds them already dealt with.
  // Moving removeFolders out is fine, as this call owns its copy of the collaborators.
  auto afterCommit = [removeFolders = std::move(with.removeFolders), center, target] {
    if (removeFolders) removeFolders(target);
    center->post(quorvelDataSetsChanged);
  };
  co_await platform::runOn(with.mainQueue->executor(), std::move(afterCommit));
  co_return true;
}

}  // namespace

PublicDemoManager::SetService PublicDemoManager::liveSetService() {
  // The shared objects are reached only when a member runs, never while a manager is built.
  return SetService{
      .createSet = &createSetLive,
      .deleteSet = &deleteSetLive,
      .listSets = &listSetsLive,
      .currentSetId = &currentSetIdLive,
      .switchToSet = &switchToSetLive,
      .deleteUnstartedSet = &deleteUnstartedSetLive,
  };
}

std::function<asio::awaitable<bool>(std::string)> PublicDemoManager::unstartedSetDeleter(
    UnstartedSetDeletion collaborators) {
  // Each call copies the collaborators into the coroutine's frame. The function can therefore be
  // called repeatedly, and may itself be destroyed while a deletion is still running.
  return [collaborators = std::move(collaborators)](std::string setId) {
    return deleteUnstartedSetWith(collaborators, std::move(setId));
  };
}

// ---- The actor ------------------------------------------------------------------------------------

PublicDemoManager::PublicDemoManager(SourcesDatabase& database) : PublicDemoManager(database, Options()) {}

// Without an explicit service the manager uses the database's own defaults and the live Set
// service. Every shorter constructor ends in the four-argument one, so the fallbacks are settled
// in one place.
PublicDemoManager::PublicDemoManager(SourcesDatabase& database, Options options)
    : PublicDemoManager(database, database.defaults(), liveSetService(), std::move(options)) {}

PublicDemoManager::PublicDemoManager(SourcesDatabase& database, platform::UserDefaults& defaults,
                                     SetService setService)
    : PublicDemoManager(database, defaults, std::move(setService), Options()) {}

// The fallbacks read options_, not the parameter, which has been moved from by then. Members are
// initialized in the order of their declaration, so options_ has to be declared ahead of center_,
// mainQueue_, clock_ and queue_.
PublicDemoManager::PublicDemoManager(SourcesDatabase& database, platform::UserDefaults& defaults,
                                     SetService setService, Options options)
    : database_(database),
      defaults_(defaults),
      setService_(std::move(setService)),
      options_(std::move(options)),
      center_(options_.notificationCenter != nullptr ? options_.notificationCenter
                                                     : &platform::NotificationCenter::shared()),
      mainQueue_(options_.mainQueue != nullptr ? options_.mainQueue : &platform::MainQueue::shared()),
      clock_(options_.clock != nullptr ? options_.clock : &database.clock()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options_.queueExecutor ? options_.queueExecutor : platform::GlobalQueue::shared().executor())) {
  // The default is a function, so the clips folder is resolved at each use and not while the
  // manager is built.
  if (!options_.clipsDirectory)
    options_.clipsDirectory = [] { return ChromeClipStorage::clipsDirectoryURL(); };
}

// Defined here, where SerialQueue is a complete type, as destroying the unique_ptr to it requires.
PublicDemoManager::~PublicDemoManager() = default;

PublicDemoManager& PublicDemoManager::shared() {
  // Never destroyed: operations may still be running on the global queue at exit.
  static PublicDemoManager* manager = new PublicDemoManager(SourcesDatabase::shared());
  return *manager;
}

// Guards the steps that rely on the serial queue for their order; running one elsewhere is a fatal
// error, not something to recover from.
void PublicDemoManager::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("PublicDemoManager." + std::string(operation) + " ran off the demo manager's queue");
  }
}

// Returns once the notice has been posted, so a caller can rely on that order. Only the view of
// the name is kept, not its characters: pass a constant, or text that outlives the wait.
asio::awaitable<void> PublicDemoManager::postOnMainQueue(std::string_view name) {
  platform::NotificationCenter* center = center_;
  auto post = [center, name] { center->post(name); };
  co_await platform::runOn(mainQueue_->executor(), std::move(post));
}

// The installs and repairs are detached from their callers' cancellation: the demo library is
// written as a whole with its version, and a Set left halfway would pass for installed.
asio::awaitable<void> PublicDemoManager::installIfMissing(bool onFirstLaunch) {
  // The detachment wraps the hop to the queue too, so a caller that gives up while the operation
  // is still waiting its turn does not cancel it either.
  return platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), installIfMissingOnQueue(onFirstLaunch)));
}

asio::awaitable<std::optional<std::string>> PublicDemoManager::installDemoSet() {
  return platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), installDemoSetOnQueue()));
}

asio::awaitable<void> PublicDemoManager::repairExistingDemoSetIfNeeded() {
  // The manager comes in as a parameter, not a capture: a coroutine lambda's captures live in the
  // lambda object, which is gone once this function returns, while parameters live in the
  // coroutine's frame.
  auto repairExisting = [](PublicDemoManager& manager) -> asio::awaitable<void> {
    manager.assertOnQueue("repairExistingDemoSetIfNeeded()");
    const std::optional<std::string> setId = co_await manager.publicDemoSetId();
    if (!setId) co_return;
    auto repair = manager.repairDemoSetOnQueue(*setId);
    co_await std::move(repair);
  };
  return platform::detachedFromCancellation(platform::awaitOn(queue_->executor(), repairExisting(*this)));
}

asio::awaitable<void> PublicDemoManager::repairDemoSetIfNeeded(std::string setId) {
  return platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), repairDemoSetOnQueue(std::move(setId))));
}

// Puts the demo Set's mode, language, model choices and item states back to what the demo needs. A
// setting is written only where it deviates, so repeated runs do no harm. A blank id does nothing,
// and a database failure is logged instead of reaching the caller.
asio::awaitable<void> PublicDemoManager::repairDemoSetOnQueue(std::string setId) {
  assertOnQueue("repairDemoSetIfNeeded(setId:)");
  const std::string id = trimWhitespaceAndNewlines(setId);
  if (id.empty()) co_return;

  if (AIOperationalModeSettings::mode(id, defaults_) != AIOperationalMode::online) {
    // The leading :: is needed because this class has its own rawValue for roles, which hides the
    // namespace's functions of that name.
    defaults_.setString(AIOperationalModeSettings::userDefaultsKey(id),
                        ::quorvel::rawValue(AIOperationalMode::online));
    LogInfo("PublicDemo: repaired Demo AI mode to Online (setId=" + id + ")", LogCategory::startup);
  }
  if (LanguageSettings::language(id, defaults_) != AILanguage::en) {
    const std::string english(::quorvel::rawValue(AILanguage::en));
    defaults_.setString(LanguageSettings::userDefaultsKey(id), english);
    LogInfo("PublicDemo: repaired Demo language to " + english + " (setId=" + id + ")", LogCategory::startup);
  }
  if (RemoteModelOption::initializeMissingSelections(id, defaults_)) {
    LogInfo("PublicDemo: initialized missing Automatic/Manual model defaults (setId=" + id + ")",
            LogCategory::startup);
  }
  // Comes before the database step, so a failure there leaves the repaired settings in place.
  defaults_.synchronize();

  // Captures this, so the manager has to outlive the awaited write.
  auto repairStates = [this, id] { return database_.processing().repairBundledDemoItemsProcessingState(id); };
  std::int64_t restored = 0;
  std::exception_ptr failure;
  // On failure restored stays 0, so the error is logged and the success message below is skipped.
  try {
    restored = co_await database_.performWrite(std::move(repairStates));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogError(
        "PublicDemo: repairing Demo item states failed (setId=" + id + "): " + describeException(failure),
        LogCategory::startup);
  }
  if (restored >= 1) {
    LogInfo("PublicDemo: restored " + std::to_string(restored) +
                " bundled Demo items to complete (setId=" + id + ")",
            LogCategory::startup);
  }
}

// ---- Checks -----------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> PublicDemoManager::publicDemoSetId() {
  // If several Sets carry the demo kind, the first one listed is taken and the others are ignored;
  // without one the answer is empty.
  auto read = [](SourcesDatabase& database) -> std::optional<std::string> {
    const std::vector<std::string> ids = database.sources().listDemoSetIds(SourceStore::kPublicDemoKind);
    if (ids.empty()) return std::nullopt;
    return ids.front();
  };
  co_return co_await database_.performRead(std::move(read));
}

// The id is looked up exactly as given; unlike the repair, nothing trims it here.
asio::awaitable<bool> PublicDemoManager::isPublicDemoSet(std::string setId) {
  auto read = [setId = std::move(setId)](SourcesDatabase& database) {
    return database.sources().isDemoSet(setId, SourceStore::kPublicDemoKind);
  };
  co_return co_await database_.performRead(std::move(read));
}

asio::awaitable<bool> PublicDemoManager::isBundledDemoItem(std::int64_t itemId) {
  auto read = [this, itemId] { return database_.items().isBundledDemoItem(itemId); };
  co_return co_await database_.performRead(std::move(read));
}

asio::awaitable<bool> PublicDemoManager::areAllBundledDemoItems(std::vector<std::int64_t> itemIds) {
  // The read may run after the caller has moved on, so it owns the list of ids.
  auto read = [itemIds = std::move(itemIds)](SourcesDatabase& database) {
    return database.items().areAllBundledDemoItems(itemIds);
  };
  co_return co_await database_.performRead(std::move(read));
}

// True only if all the namespaces belong to one Set and that Set is the public demo. Blank entries
// are dropped first, and a list with nothing left gives false, so an empty selection never counts
// as demo content.
asio::awaitable<bool> PublicDemoManager::areSourceNamespacesInPublicDemoSet(
    std::vector<std::string> namespaces) {
  std::vector<std::string> trimmed;
  for (const std::string& sourceNamespace : namespaces) {
    std::string value = trimWhitespaceAndNewlines(sourceNamespace);
    if (!value.empty()) trimmed.push_back(std::move(value));
  }
  if (trimmed.empty()) co_return false;
  auto read = [trimmed = std::move(trimmed)](SourcesDatabase& database) {
    std::optional<std::string> commonSetId;
    for (const std::string& sourceNamespace : trimmed) {
      // Two namespaces in Set A lead to a single demo check on A. One in A and one in B give
      // false, as does a namespace without a Set, before that check is reached.
      const std::optional<std::string> setId = database.sources().getSourceSetId(sourceNamespace);
      if (!setId || setId->empty()) return false;
      if (commonSetId && *commonSetId != *setId) return false;
      commonSetId = setId;
    }
    // commonSetId is filled here: trimmed has at least one entry, and each pass either returns or
    // sets it.
    return database.sources().isDemoSet(*commonSetId, SourceStore::kPublicDemoKind);
  };
  co_return co_await database_.performRead(std::move(read));
}

// One bundled item in the database is enough. Neither the number the manifest expects nor the
// files on disk play a part.
asio::awaitable<bool> PublicDemoManager::isDemoInstallationHealthy(std::string setId) {
  auto read = [setId = std::move(setId)](SourcesDatabase& database) {
    return database.sources().bundledDemoItemCount(setId) > 0;
  };
  co_return co_await database_.performRead(std::move(read));
}

// ---- Manifest and demo files ----------------------------------------------------------------------

std::optional<PublicDemoManifest> PublicDemoManager::loadManifest() const {
  // A folder given in the options replaces the program's resources folder altogether; the two are
  // not searched one after the other.
  const std::optional<fs::path> resources =
      options_.resourcesDirectory ? options_.resourcesDirectory : platform::resourcesDirectory();
  if (!resources) return std::nullopt;
  const fs::path locations[] = {
      *resources / kBundledFolderName / kManifestFileName,
      *resources / kResourcesFolderName / kBundledFolderName / kManifestFileName,
      *resources / kManifestFileName,
  };
  // The first manifest that decodes wins. A file that is present but does not decode is passed
  // over like a missing one, so a later location can still supply the manifest.
  for (const fs::path& location : locations) {
    const std::optional<std::string> text = platform::readWholeFileIfPresent(location);
    if (!text) continue;
    if (auto manifest = PublicDemoManifest::decode(*text)) return manifest;
  }
  return std::nullopt;
}

std::optional<fs::path> PublicDemoManager::bundledSetRoot(std::string_view setId) const {
  // The same folder the Set deletion removes, named by the Set id exactly as stored.
  if (!isSafeFolderName(setId)) return std::nullopt;
  const std::optional<fs::path> databaseFile = QuorvelPaths::resolveDatabaseFileURL();
  if (!databaseFile) return std::nullopt;
  // The root sits next to the database file. An id refused above yields no path at all, so neither
  // writeBundledFiles nor removeBundledFiles touches the disk for it.
  return databaseFile->parent_path() / kBundledFolderName / setId;
}

std::optional<fs::path> PublicDemoManager::bundledOriginalsRoot(std::string_view setId) const {
  auto root = bundledSetRoot(setId);
  if (!root) return std::nullopt;
  return *root / kOriginalsFolderName;
}

// Maps each trimmed relative path to where its file was written. A file that fails is logged and
// left out while the rest go on, so a missing key means there is no new copy to point an item at.
// If two entries share a path, the later one replaces the file.
std::map<std::string, std::string> PublicDemoManager::writeBundledFiles(const PublicDemoManifest& manifest,
                                                                        std::string_view setId) const {
  std::map<std::string, std::string> written;
  const std::optional<fs::path> originals = bundledOriginalsRoot(setId);
  if (!originals) return written;
  std::error_code ignored;
  // A failure here shows up as one failed write per file below.
  fs::create_directories(*originals, ignored);
  for (const PublicDemoFile& file : manifest.files) {
    std::string relativePath = trimWhitespaceAndNewlines(file.relativePath);
    if (relativePath.empty()) continue;
    const auto failed = [&relativePath](std::string_view reason) {
      LogError("PublicDemo: failed writing bundled file " + relativePath + ": " + std::string(reason),
               LogCategory::startup);
    };
    // Has to come before the join: joining an absolute path with / discards the left side, so the
    // target would no longer lie under the Originals folder.
    if (const auto reason = unsafeRelativePathReason(relativePath)) {
      failed(*reason);
      continue;
    }
    const fs::path target = *originals / relativePath;
    // An error here is ignored because the write below then fails and reports it for this file.
    fs::create_directories(target.parent_path(), ignored);
    try {
      platform::writeFileAtomically(target, file.content, 0644);
    } catch (const std::system_error& error) {
      failed(error.code().message());
      continue;
    } catch (const std::exception& error) {
      failed(error.what());
      continue;
    }
    std::error_code absoluteError;
    const fs::path absolute = fs::absolute(target, absoluteError);
    // This empties relativePath, which the failed helper still refers to, so nothing after this
    // line may report a failure. If the absolute path cannot be worked out, the target is stored
    // as it is.
    written[std::move(relativePath)] = (absoluteError ? target : absolute).string();
  }
  return written;
}

// Removes the Set's whole folder, the Originals included. An id that is not a plain folder name,
// or a folder that does not exist, ends the call quietly.
void PublicDemoManager::removeBundledFiles(std::string_view setId) const {
  const std::optional<fs::path> root = bundledSetRoot(setId);
  if (!root) return;
  std::error_code error;
  // A link at the root is removed itself, never followed.
  if (!fs::exists(fs::symlink_status(*root, error))) return;
  // remove_all sets error afresh, so what the status check left in it is not logged by mistake.
  fs::remove_all(*root, error);
  if (error) {
    LogError(
        "PublicDemo: failed removing bundled files for set " + std::string(setId) + ": " + error.message(),
        LogCategory::startup);
  }
}

// ---- Days -------------------------------------------------------------------------------------------

std::optional<Date> PublicDemoManager::parseDay(std::string_view day, std::string_view timeZoneId) {
  // Turns "2024-05-06" into noon of that day in the given zone. Empty pieces are skipped, so
  // "2024--05-06" reads the same, but there must be exactly three in the order year, month, day.
  std::vector<std::string_view> pieces;
  std::string_view rest = trimmedView(day);
  while (!rest.empty()) {
    const std::size_t hyphen = rest.find('-');
    // Without a further hyphen the count is npos, and substr then returns everything that is left.
    const std::string_view piece = rest.substr(0, hyphen);
    if (!piece.empty()) pieces.push_back(piece);
    if (hyphen == std::string_view::npos) break;
    rest.remove_prefix(hyphen + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  const auto year = calendarField(pieces[0]);
  const auto month = calendarField(pieces[1]);
  const auto dayOfMonth = calendarField(pieces[2]);
  if (!year || !month || !dayOfMonth) return std::nullopt;

  auto calendar = gregorianCalendar(timeZoneId);
  if (!calendar) return std::nullopt;
  // A new calendar holds the current time; without clearing it, its milliseconds would leak in and
  // the same day would give a different instant on each call.
  calendar->clear();
  // ICU months start at 0, so "05" is passed as 4. The calendar is lenient by default: 2024-02-30
  // becomes 1 March instead of being refused. Noon leaves hours on both sides, so a clock change
  // does not push it into a neighbouring day.
  calendar->set(*year, *month - 1, *dayOfMonth, 12, 0, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate noon = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // A day such as 3000-01-01 parses but lies beyond what Date can hold, and so gives nothing.
  return fromUDate(noon);
}

std::string PublicDemoManager::canonicalDemoDayKey(Date date, std::string_view timeZoneId) {
  if (auto calendar = gregorianCalendar(timeZoneId)) {
    // ICU calls do nothing once the status holds a failure, so the single check after the last
    // field covers all four calls.
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(date), status);
    const int32_t year = calendar->get(UCAL_YEAR, status);
    const int32_t month = calendar->get(UCAL_MONTH, status) + 1;
    const int32_t dayOfMonth = calendar->get(UCAL_DATE, status);
    if (U_SUCCESS(status)) {
      // Three 32-bit numbers of up to 11 characters, two hyphens and the final NUL need 36 bytes,
      // so the key is never cut short.
      char key[48];
      std::snprintf(key, sizeof key, "%04d-%02d-%02d", year, month, dayOfMonth);
      return key;
    }
  }
  // The fallback for a calendar that could not be made or read; it is not given timeZoneId.
  return DateStringCache::shared().dayKey(date);
}

// Moves an instant to noon of its day by way of the day key: 00:10 and 23:40 on 2024-05-06 both
// become 12:00 that day. If the key does not parse back, the date is returned unchanged.
Date PublicDemoManager::canonicalDemoCacheDate(Date date, std::string_view timeZoneId) {
  return parseDay(canonicalDemoDayKey(date, timeZoneId), timeZoneId).value_or(date);
}

// ---- Namespaces, roles and words --------------------------------------------------------------------

NamespaceSignature PublicDemoManager::canonicalNamespaceSignature(
    const std::vector<std::string>& namespaces) {
  // Without the leading :: this would call itself, since the member hides the function of the same
  // name.
  return ::quorvel::canonicalNamespaceSignature(namespaces);
}

// A recognised source type wins over the path: " Folder " with "obsidian/x.md" is a folder item.
// Any other type is ignored and the path's first folder decides, so "web" with "Folder/a.md" is a
// folder item too. What matches neither is browser.
PublicDemoManager::DemoSourceRole PublicDemoManager::demoSourceRole(const PublicDemoItem& item) {
  if (item.sourceType) {
    const std::string type = asciiLowercased(trimmedView(*item.sourceType));
    if (type == "obsidian") return DemoSourceRole::obsidian;
    if (type == "folder") return DemoSourceRole::folder;
  }
  const std::string path = asciiLowercased(trimmedView(item.relativeFilePath.value_or(std::string())));
  if (path.starts_with("obsidian/")) return DemoSourceRole::obsidian;
  if (path.starts_with("folder/")) return DemoSourceRole::folder;
  return DemoSourceRole::browser;
}

// The id is appended unchanged, so namespaces match only if the same spelling of the Set id is
// used throughout.
std::string PublicDemoManager::sourceNamespace(DemoSourceRole role, std::string_view setId) {
  std::string_view prefix = SetManager::kBrowserClipsNamespacePrefix;
  if (role == DemoSourceRole::folder) prefix = kFolderNamespacePrefix;
  if (role == DemoSourceRole::obsidian) prefix = kObsidianNamespacePrefix;
  return std::string(prefix).append(setId);
}

// Looks at the prefix alone: the Set id behind it is not checked, and browser namespaces give
// false.
bool PublicDemoManager::isSyntheticFilesystemSourceNamespace(std::string_view sourceNamespace) {
  const std::string_view trimmed = trimmedView(sourceNamespace);
  return trimmed.starts_with(kFolderNamespacePrefix) || trimmed.starts_with(kObsidianNamespacePrefix);
}

// Qualified for the same reason as canonicalNamespaceSignature: the plain name would recurse.
std::int64_t PublicDemoManager::wordCount(std::string_view text) { return ::quorvel::wordCount(text); }

}  // namespace quorvel
