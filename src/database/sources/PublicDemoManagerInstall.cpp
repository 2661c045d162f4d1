// Installation of the demo Set: the decision between keeping, replacing and installing, the Set and
// its settings and files before the transaction, the one transaction that seeds sources, items,
// knowledge and the demo record, and the clean-up of a Set whose installation failed.
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/WriteUnits.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/PublicDemoManager.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SetNotifications.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using Role = PublicDemoManager::DemoSourceRole;

// Seeded items and summaries carry this tag, in line with the English output language the Set is
// created with.
constexpr std::string_view kLanguage = "en";
// Item summaries get these fixed confidences, while daily and daypart summaries bring their own
// from the manifest entry.
constexpr double kShortSummaryConfidence = 0.92;
constexpr double kFullSummaryConfidence = 0.88;
constexpr double kTagConfidence = 0.9;
constexpr std::string_view kTagSource = "llm";
// Matches Set, kind and content version together, so a record left at another version counts as 0
// and fails the check at the end of the seed.
constexpr std::string_view kDemoRecordCountSql =
    "SELECT COUNT(*) FROM demo_sets WHERE set_id = ? AND kind = ? AND content_version = ?";
constexpr std::string_view kDemoRecordCheckOperation = "publicDemo.installSeed.demoRecord";

// Gives the seed and the clean-up one error shape: this manager's domain plus one of the codes
// declared in the class.
PlatformError demoError(std::int64_t code, std::string message) {
  return PlatformError(std::string(PublicDemoManager::kErrorDomain), code, message);
}

// A failed rollback leaves the connection in doubt, which matters more than what the seed tripped on.
bool isRollbackFailure(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's type is found. An operation named "seed.rollback"
  // gives true; any other DBWriteError, and any error of another type, gives false.
  try {
    std::rethrow_exception(error);
  } catch (const DBWriteError& writeError) {
    return writeError.operation.ends_with(".rollback");
  } catch (...) {
    return false;
  }
}

}  // namespace

// One installation and the callers that arrived while it ran; lives on the actor's queue.
struct PublicDemoManager::InstallInFlight {
  // Stays empty until the installation has produced a Set id, and so also after a failure. Waiters
  // read it after they are resumed.
  std::optional<std::string> result;
  // One entry per parked caller; calling it resumes that caller's coroutine.
  std::vector<std::function<void()>> waiters;
};

// What the install transaction seeds, decided before it starts.
struct PublicDemoManager::SeedPlan {
  // The plan is filled on the actor's queue and then handed on as const, so the write queue can
  // read it without a lock.
  std::string setId;
  // Empty when no clip folder could be resolved; the plan then has no browser role.
  std::optional<fs::path> clipFolder;
  std::vector<DemoSourceRole> roles;    // declared order
  std::vector<std::string> namespaces;  // one per role, same order
  // Computed over all the namespaces above; it identifies the combined summaries when the Set has
  // two or more sources.
  NamespaceSignature signature;
  std::map<std::string, std::string> writtenFiles;  // trimmed relative path -> absolute path
};

// ---- Entry points on the actor's queue ------------------------------------------------------------

asio::awaitable<void> PublicDemoManager::installIfMissingOnQueue(bool onFirstLaunch) {
  assertOnQueue("installIfMissing(onFirstLaunch:)");
  // Returns before any database read, so a start that is not the first costs nothing here.
  if (!onFirstLaunch) co_return;
  // Another call may begin installing while this read is awaited. That is harmless:
  // installDemoSetOnQueue joins a running installation, and a new one looks for an existing demo
  // Set again.
  const std::optional<std::string> existing = co_await publicDemoSetId();
  if (existing) co_return;
  const std::optional<std::string> installed = co_await installDemoSetOnQueue();
  (void)installed;
}

asio::awaitable<std::optional<std::string>> PublicDemoManager::installDemoSetOnQueue() {
  assertOnQueue("installDemoSet()");
  if (installInFlight_) {
    // Parked without holding the actor: the running installation goes on while this caller waits,
    // and both end with the same Set instead of two demo Sets.
    const std::shared_ptr<InstallInFlight> running = installInFlight_;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&running](auto handler) { running->waiters.push_back(platform::resumptionOf(std::move(handler))); },
        asio::use_awaitable);
    // The local shared pointer keeps the record alive although the member has been reset by now,
    // and the result was stored before any waiter was resumed.
    co_return running->result;
  }

  // Nothing suspends between the test above and the assignment below, so on the serial queue two
  // callers cannot both become the installer.
  const auto running = std::make_shared<InstallInFlight>();
  installInFlight_ = running;
  std::exception_ptr failure;
  try {
    auto install = runInstallation();
    running->result = co_await std::move(install);
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged, never rethrown: the waiters must be resumed whatever happened.
  if (failure) LogError("PublicDemo: install failed: " + describeException(failure), LogCategory::startup);
  // The result is already stored. Clearing the member before resuming anyone means a later call
  // starts a fresh installation instead of parking on a finished one, where nobody would wake it.
  installInFlight_.reset();
  // Resumes from a local list, so the loop does not depend on the shared record while the callers
  // continue.
  std::vector<std::function<void()>> waiters = std::move(running->waiters);
  running->waiters.clear();
  for (const std::function<void()>& resume : waiters) resume();
  co_return running->result;
}

// ---- Installation -----------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> PublicDemoManager::runInstallation() {
  // Read before the existing Set is looked at: without a manifest there is nothing to replace a
  // Set with, so an existing one is neither repaired nor deleted and the result is empty.
  std::optional<PublicDemoManifest> manifest = loadManifest();
  if (!manifest) {
    LogError("PublicDemo: bundled manifest missing", LogCategory::startup);
    co_return std::nullopt;
  }
  // Shared and const because the manifest has to survive several suspensions and is also captured
  // by the closure that runs on the write queue.
  const auto shared = std::make_shared<const PublicDemoManifest>(std::move(*manifest));
  auto examine = examineExistingDemoSet(shared);
  const ExistingDemoSet existing = co_await std::move(examine);
  // A kept Set is returned without the data-sets notice; seedNewDemoSet posts that one for a new
  // Set.
  if (existing.decision == ExistingDemoSet::Decision::keep) co_return existing.setId;
  if (existing.decision == ExistingDemoSet::Decision::abort) co_return std::nullopt;
  auto install = installNewDemoSet(shared);
  const std::optional<std::string> installed = co_await std::move(install);
  co_return installed;
}

// Health is tested first and the version second; failing either leads to the same deletion. The
// Set is kept only when both pass, and the repair then runs before its id is returned.
asio::awaitable<PublicDemoManager::ExistingDemoSet> PublicDemoManager::examineExistingDemoSet(
    std::shared_ptr<const PublicDemoManifest> manifest) {
  const std::optional<std::string> existing = co_await publicDemoSetId();
  if (!existing) co_return ExistingDemoSet{ExistingDemoSet::Decision::install, {}};
  const std::string& existingId = *existing;

  std::string reason;
  auto healthCheck = isDemoInstallationHealthy(existingId);
  if (co_await std::move(healthCheck)) {
    // Captures the id by value, so the closure does not depend on a reference into this coroutine.
    auto readVersion = [existingId](SourcesDatabase& database) {
      return database.sources().demoSetContentVersion(existingId);
    };
    const std::optional<std::int64_t> stored = co_await database_.performRead(std::move(readVersion));
    // Tests for equality, not for age: stored 2 against bundled 3 reinstalls, and so does stored 4
    // against bundled 3. An empty stored version equals no number and reinstalls too.
    if (stored == manifest->contentVersion) {
      auto repair = repairDemoSetOnQueue(existingId);
      co_await std::move(repair);
      co_return ExistingDemoSet{ExistingDemoSet::Decision::keep, existingId};
    }
    LogInfo("PublicDemo: existing demo set " + existingId + " has content version " +
                (stored ? std::to_string(*stored) : std::string("<nil>")) + ", bundled version is " +
                std::to_string(manifest->contentVersion) + "; reinstalling.",
            LogCategory::startup);
    reason = "content version mismatch";
  } else {
    LogWarning("PublicDemo: existing demo set " + existingId +
                   " failed health checks; attempting cleanup and reinstall.",
               LogCategory::startup);
    reason = "failed health check";
  }

  std::exception_ptr cleanupFailure;
  try {
    // Passes false because this Set may have been used and its sources started, so the direct
    // deletion of an unstarted Set must not be applied to it.
    auto cleanup = cleanupDemoInstallation(existingId, reason, false);
    co_await std::move(cleanup);
  } catch (...) {
    cleanupFailure = std::current_exception();
  }
  if (cleanupFailure) {
    LogError("PublicDemo: coordinated Set cleanup failed for " + existingId + " [" + reason +
                 "]; replacement aborted: " + describeException(cleanupFailure),
             LogCategory::startup);
    // Giving up keeps the rule of one demo Set: installing now would put a second one beside the
    // Set that could not be deleted.
    co_return ExistingDemoSet{ExistingDemoSet::Decision::abort, {}};
  }
  co_return ExistingDemoSet{ExistingDemoSet::Decision::install, {}};
}

asio::awaitable<std::optional<std::string>> PublicDemoManager::installNewDemoSet(
    std::shared_ptr<const PublicDemoManifest> manifest) {
  auto plan = std::make_shared<SeedPlan>();
  // Resolved before the Set exists, since the answer decides whether the Set gets a browser source
  // at all.
  plan->clipFolder = resolveClipsDirectoryURLIfAvailable();

  std::optional<SetManager::DataSet> created;
  std::exception_ptr createFailure;
  try {
    auto create = setService_.createSet(manifest->setName, AILanguage::en, AIOperationalMode::online);
    created = co_await std::move(create);
  } catch (...) {
    createFailure = std::current_exception();
  }
  // No Set id is known at this point and no files or settings have been written, so there is
  // nothing to clean up.
  if (createFailure) {
    LogError("PublicDemo: failed creating demo set: " + describeException(createFailure),
             LogCategory::startup);
    co_return std::nullopt;
  }
  plan->setId = created->id;
  // Refers into the heap-allocated plan, which stays alive for the rest of this coroutine.
  const std::string& setId = plan->setId;

  // Stored before any row of the Set, so the Set never runs under other settings.
  defaults_.setString(LanguageSettings::userDefaultsKey(setId), ::quorvel::rawValue(AILanguage::en));
  defaults_.setString(AIOperationalModeSettings::userDefaultsKey(setId),
                      ::quorvel::rawValue(AIOperationalMode::online));
  defaults_.synchronize();

  // Happens outside the transaction, because the items store the absolute paths returned here. A
  // rollback does not remove these files; cleanupDemoInstallation does.
  plan->writtenFiles = writeBundledFiles(*manifest, setId);

  std::set<DemoSourceRole> roles;
  for (const PublicDemoItem& item : manifest->items) roles.insert(demoSourceRole(item));
  // The clip folder alone decides about the browser role, whatever the items say. Folder items
  // only, with a clip folder, give browser and folder; without one they give folder alone.
  if (plan->clipFolder) {
    roles.insert(DemoSourceRole::browser);
  } else {
    roles.erase(DemoSourceRole::browser);
  }
  // Reached without a clip folder when the manifest has only browser items or none. The Set still
  // needs one source, and the browser items are then attached to this folder source.
  if (roles.empty()) roles.insert(DemoSourceRole::folder);
  // Walking the declared order and appending to both lists together keeps roles and namespaces
  // parallel; seedInstallation pairs them by index.
  for (DemoSourceRole role : kAllDemoSourceRoles) {
    if (!roles.contains(role)) continue;
    plan->roles.push_back(role);
    // For the folder role and Set id "S1" this gives "public-demo-folder:S1", so each Set has
    // namespaces of its own.
    plan->namespaces.push_back(sourceNamespace(role, setId));
  }
  plan->signature = canonicalNamespaceSignature(plan->namespaces);

  auto seed = seedNewDemoSet(manifest, plan);
  const std::optional<std::string> installed = co_await std::move(seed);
  co_return installed;
}

asio::awaitable<std::optional<std::string>> PublicDemoManager::seedNewDemoSet(
    std::shared_ptr<const PublicDemoManifest> manifest, std::shared_ptr<const SeedPlan> plan) {
  const std::string& setId = plan->setId;
  // The seed's own error, before the transaction scope wraps it into a generic one.
  auto seedFailure = std::make_shared<std::exception_ptr>();
  // Manifest, plan and error slot are captured as shared pointers because the closure runs on the
  // write queue, outside this coroutine.
  auto seed = [this, manifest, plan, seedFailure] {
    database_.withTransaction(TransactionMode::immediate, writeunit::kPublicDemoInstallSeed, [&] {
      try {
        seedInstallation(*manifest, *plan);
      } catch (...) {
        *seedFailure = std::current_exception();
        // Rethrown so that the transaction scope learns of the failure; swallowing it here would
        // let a partial seed be committed.
        throw;
      }
    });
  };
  // The error is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the clean-up below has to be awaited.
  std::exception_ptr installFailure;
  try {
    co_await database_.performWriteThrowing(std::move(seed));
  } catch (...) {
    installFailure = std::current_exception();
  }
  if (!installFailure) {
    // Posted only after the write has returned without an error, so listeners that reload find the
    // seeded Set.
    co_await postOnMainQueue(quorvelDataSetsChanged);
    co_return setId;
  }

  // Three cases: a seed error replaces the wrapper around it; a rollback failure is kept as it is;
  // and when the seed itself succeeded but the write failed, the slot is empty and the write's
  // error stays.
  if (*seedFailure && !isRollbackFailure(installFailure)) installFailure = *seedFailure;
  const std::string installError = describeException(installFailure);
  LogError("PublicDemo: install failed for set " + setId + ": " + installError, LogCategory::startup);
  std::exception_ptr cleanupFailure;
  try {
    // The Set and its files were made before the transaction, so rolling back does not undo them.
    // True allows the direct deletion when no source coordinator is there.
    auto cleanup = cleanupDemoInstallation(setId, "install failure", true);
    co_await std::move(cleanup);
  } catch (...) {
    cleanupFailure = std::current_exception();
  }
  // A failed clean-up is logged together with the first error and does not change the outcome: the
  // caller gets no Set either way.
  if (cleanupFailure) {
    LogError("PublicDemo: coordinated Set cleanup also failed for " + setId + " after install error " +
                 installError + ": " + describeException(cleanupFailure),
             LogCategory::startup);
  }
  co_return std::nullopt;
}

// Turns any exception into an empty result, so a missing clip folder costs the demo its browser
// source and not the whole installation.
std::optional<fs::path> PublicDemoManager::resolveClipsDirectoryURLIfAvailable() const {
  try {
    return resolveClipsDirectoryURL();
  } catch (const std::exception& error) {
    LogWarning(
        std::string("PublicDemo: browser clips folder unavailable; continuing without browser source (") +
            error.what() + ").",
        LogCategory::startup);
  } catch (...) {
    LogWarning(
        "PublicDemo: browser clips folder unavailable; continuing without browser source (unknown error).",
        LogCategory::startup);
  }
  return std::nullopt;
}

fs::path PublicDemoManager::resolveClipsDirectoryURL() const { return options_.clipsDirectory(); }

// ---- The install transaction --------------------------------------------------------------------------

void PublicDemoManager::seedInstallation(const PublicDemoManifest& manifest, const SeedPlan& plan) {
  // The order matters: items need the ids of the sources, and the demo record comes after
  // everything else. Any exception leaves through the enclosing transaction, so no step has to
  // undo an earlier one.
  SourceStore& sources = database_.sources();
  const std::string& setId = plan.setId;

  for (std::size_t index = 0; index < plan.roles.size(); ++index) {
    const DemoSourceRole role = plan.roles[index];
    const std::string& sourceNamespace = plan.namespaces[index];
    if (role == DemoSourceRole::browser) {
      if (plan.clipFolder) {
        // Its outcome is not examined here; if no row came of it, the id lookup further down
        // throws code 1001.
        sources.ensureBrowserSourcePreservingExistingActivation(displayName(role), sourceNamespace, setId,
                                                                *plan.clipFolder);
      }
      continue;
    }
    SourceRegistrationRequest request;
    request.type = std::string(rawValue(role));
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = std::string(displayName(role));
    request.isActive = true;
    request.isInternal = false;
    // The namespace contains the id of the Set just created, so a row already holding it is
    // treated as an error instead of being reused.
    if (sources.registerSource(request).isDuplicate()) {
      if (role == DemoSourceRole::folder)
        throw demoError(kDemoFolderExistsCode, "Demo folder source already exists.");
      throw demoError(kDemoObsidianExistsCode, "Demo Obsidian source already exists.");
    }
  }

  std::map<DemoSourceRole, std::int64_t> sourceIds;
  for (std::size_t index = 0; index < plan.roles.size(); ++index) {
    const DemoSourceRole role = plan.roles[index];
    // Looked up by namespace for every role alike, which also confirms that each planned source
    // really has a row before any item refers to it.
    const std::optional<std::int64_t> sourceId = sources.getSourceIdByNamespace(plan.namespaces[index]);
    if (!sourceId) {
      throw demoError(kMissingSeededSourceCode, "Missing seeded source id for role " +
                                                    std::string(rawValue(role)) + " in set " + setId + ".");
    }
    sourceIds[role] = *sourceId;
  }
  // The first source present in declared order. Items need it when their role has no source, which
  // happens to browser items without a clip folder: with folder and obsidian planned, they go to
  // the folder source.
  std::optional<std::int64_t> fallbackSourceId;
  for (DemoSourceRole role : kAllDemoSourceRoles) {
    if (const auto found = sourceIds.find(role); found != sourceIds.end()) {
      fallbackSourceId = found->second;
      break;
    }
  }
  // Each planned role has an id by now or has thrown, so this can only be reached with a plan that
  // has no roles.
  if (!fallbackSourceId)
    throw demoError(kNoSeededSourceCode, "No seeded source available for set " + setId + ".");

  const std::string version = std::to_string(manifest.contentVersion);
  // Taken once, so all items without a creation date share the same one.
  const DbDate installedAt = clock_->wallNow();
  KnowledgeStore& knowledge = database_.knowledge();
  ProcessingStateStore& processing = database_.processing();

  for (const PublicDemoItem& entry : manifest.items) {
    const DemoSourceRole role = demoSourceRole(entry);
    const auto roleSource = sourceIds.find(role);

    Item item;
    item.sourceId = roleSource != sourceIds.end() ? roleSource->second : *fallbackSourceId;
    item.itemId = entry.itemId;
    item.displayName = entry.displayName;
    item.title = entry.title;
    item.content = entry.content;
    // Creation falls back to the installation time and modification falls back to creation. An
    // item with only a creation epoch of 1700000000 gets that value for both; one with neither
    // epoch gets the installation time twice.
    item.createdAt = entry.createdAtEpoch ? dateFromSecondsSince1970(*entry.createdAtEpoch) : installedAt;
    item.modifiedAt =
        entry.modifiedAtEpoch ? dateFromSecondsSince1970(*entry.modifiedAtEpoch) : item.createdAt;
    item.wordCount = wordCount(entry.content);
    // These entries mark the row as demo content and record its role and version. A "filepath" is
    // added below only if the file was written; a skipped or failed file leaves the item without
    // one.
    nlohmann::json metadata = {
        {"url", entry.url},        {"original_url", entry.url},
        {"source", "public_demo"}, {"bundled_demo_source_role", rawValue(role)},
        {"bundled_demo_item", 1},  {"bundled_demo_content_version", manifest.contentVersion},
    };
    if (entry.relativeFilePath) {
      if (const auto written = plan.writtenFiles.find(*entry.relativeFilePath);
          written != plan.writtenFiles.end()) {
        metadata["filepath"] = written->second;
      }
    }
    item.metadata = std::move(metadata);

    const UpsertItemResult stored = database_.items().upsertItem(item);
    // The store reports failure in its result and not by throwing, so it is turned into an
    // exception here; otherwise the transaction would commit without the item.
    if (!stored.isSuccess()) {
      if (stored.error()) throw *stored.error();
      throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(writeunit::kPublicDemoInstallSeed),
                           std::nullopt, "the item " + entry.itemId + " was not stored");
    }
    // Read only after the success test; everything below for this item hangs on this row id.
    const std::int64_t rowId = *stored.rowId();

    if (entry.aiTitle) {
      const std::string title = trimWhitespaceAndNewlines(*entry.aiTitle);
      // A title of blanks only is treated like a missing one, and the item keeps just its own
      // title. The summaries below follow the same rule.
      if (!title.empty()) knowledge.setModelTitle(rowId, title, item.modifiedAt);
    }
    if (const std::string summary = trimWhitespaceAndNewlines(entry.microSummary); !summary.empty()) {
      // With content version 3 and item id "a1" the string is "demo-item-3-a1", so it differs for
      // each item and changes when the content version does.
      knowledge.upsertItemSummary(rowId, kLanguage, "demo-item-" + version + "-" + entry.itemId, summary,
                                  kShortSummaryConfidence);
    }
    if (entry.fullSummary) {
      const std::string summary = trimWhitespaceAndNewlines(*entry.fullSummary);
      if (!summary.empty()) {
        knowledge.upsertItemFullSummary(rowId, kLanguage, "demo-item-full-" + version + "-" + entry.itemId,
                                        summary, kFullSummaryConfidence);
      }
    }
    if (!entry.tags.empty()) {
      std::vector<KnowledgeStore::TagEntry> tags;
      tags.reserve(entry.tags.size());
      for (const std::string& tag : entry.tags)
        tags.push_back({tag, std::string(kTagSource), kTagConfidence});
      // This call hands its failure back as a value; dropping it would commit the item without its
      // tags.
      if (std::optional<DBWriteError> failure = knowledge.setNoteTagsWithSource(rowId, tags)) throw *failure;
    }
    // One legal move after the other, as the pipeline itself would have made them.
    for (PipelineProcessingState state :
         {PipelineProcessingState::embeddingInProgress, PipelineProcessingState::embeddingsComplete,
          PipelineProcessingState::summaryInProgress, PipelineProcessingState::summaryComplete,
          PipelineProcessingState::titleInProgress, PipelineProcessingState::titleComplete,
          PipelineProcessingState::tagsInProgress, PipelineProcessingState::complete}) {
      // The moves are made even for an item without title, summary or tags, so it still ends at
      // complete and is not left as unfinished work.
      processing.setItemProcessingState(rowId, state);
    }
  }

  // Combined rows make sense only for two or more sources; with one, the row under its own
  // namespace already says everything.
  const bool multiSource = plan.namespaces.size() >= 2;
  for (const PublicDemoDailySummary& entry : manifest.dailySummaries) {
    // The empty zone id means the process's zone, so the summary lies at local noon of that day
    // wherever the program runs.
    const std::optional<Date> day = parseDay(entry.day, "");
    // A day that cannot be parsed drops just this summary; the rest of the installation goes on.
    if (!day) continue;
    // The same text is stored once per namespace, so it is found whichever source is asked for.
    // Five valid, distinct days and two namespaces give ten rows here, plus five combined ones
    // below.
    for (const std::string& sourceNamespace : plan.namespaces) {
      knowledge.upsertDailySummary(sourceNamespace, *day, kLanguage,
                                   "demo-daily-" + version + "-" + entry.day, entry.summary, entry.confidence,
                                   false);
    }
    if (multiSource) {
      knowledge.upsertMultiSourceDailySummary(plan.signature.hash, plan.signature.serialized, *day, kLanguage,
                                              "demo-multi-daily-" + version + "-" + entry.day, entry.summary,
                                              entry.confidence, false);
    }
  }
  for (const PublicDemoDaypartSummary& entry : manifest.daypartSummaries) {
    const std::optional<Date> day = parseDay(entry.day, "");
    if (!day) continue;
    // Shared by the single and combined strings: version 3, day "2025-01-02" and part "p1" give
    // "3-2025-01-02-p1". It uses the day as the manifest writes it, not the parsed date.
    const std::string suffix = version + "-" + entry.day + "-" + entry.part;
    for (const std::string& sourceNamespace : plan.namespaces) {
      knowledge.upsertDaypartSummary(sourceNamespace, *day, entry.part, kLanguage, "demo-daypart-" + suffix,
                                     entry.summary, entry.confidence, false);
    }
    if (multiSource) {
      knowledge.upsertMultiSourceDaypartSummary(plan.signature.hash, plan.signature.serialized, *day,
                                                entry.part, kLanguage, "demo-multi-daypart-" + suffix,
                                                entry.summary, entry.confidence, false);
    }
  }

  // Last, so that only a complete seed marks the Set as a demo Set.
  sources.upsertDemoSet(setId, SourceStore::kPublicDemoKind, manifest.contentVersion);
  // The record is what makes the Set the demo Set. The upsert reports no failure, and a seed
  // committed without it would be returned as the demo Set yet never found again, so every later
  // installation would add one more Set.
  const std::int64_t recorded = database_.executeReturningInt64Throwing(
      kDemoRecordCountSql, kDemoRecordCheckOperation, [&](sqlite3_stmt* statement) {
        database_.bindText(trimWhitespaceAndNewlines(setId), statement, 1);
        database_.bindText(SourceStore::kPublicDemoKind, statement, 2);
        sqlite3_bind_int64(statement, 3, manifest.contentVersion);
      });
  // Throwing here, still inside the transaction, takes back the sources, items and summaries as
  // well.
  if (recorded == 0) {
    throw makeWriteError(DBWriteErrorKind::noRowReturned, std::string(kDemoRecordCheckOperation),
                         std::nullopt, "the demo record of set " + setId + " was not stored");
  }
}

// ---- Clean-up -------------------------------------------------------------------------------------------

asio::awaitable<void> PublicDemoManager::cleanupDemoInstallation(std::string setId, std::string reason,
                                                                 bool createdHere) {
  const std::string trimmed = trimWhitespaceAndNewlines(setId);
  // Refused before anything is deleted, so neither the Set service nor the file removal is ever
  // handed a blank id.
  if (trimmed.empty()) {
    throw demoError(kEmptyCleanupSetIdCode,
                    "Cannot clean up a Demo installation with an empty Set ID [" + reason + "].");
  }
  std::exception_ptr coordinatedFailure;
  try {
    auto deletion = setService_.deleteSet(trimmed);
    co_await std::move(deletion);
  } catch (const SetDeletionCoordinator::Error& error) {
    // Nothing of a Set this installation just created was ever started, so there is nothing for a
    // source coordinator to stop; without this every failed first-launch installation would leave
    // one more stray Set behind.
    const bool unstarted = createdHere &&
                           error.errorCase() == SetDeletionCoordinator::Error::Case::sourcesUnavailable &&
                           static_cast<bool>(setService_.deleteUnstartedSet);
    // Rethrows unless all three hold: the Set was created by this installation, the coordinated
    // deletion reported unavailable sources, and a direct deletion is provided. Errors of other
    // types are not caught at all.
    if (!unstarted) throw;
    // Kept for two reasons: the fallback must be awaited outside the handler, and this is the
    // error to report if the fallback declines.
    coordinatedFailure = std::current_exception();
  }
  if (coordinatedFailure) {
    LogInfo("PublicDemo: no source coordinator for set " + trimmed + "; deleting the unstarted Set directly",
            LogCategory::startup);
    auto deletion = setService_.deleteUnstartedSet(trimmed);
    // False means the Set was not deleted, for instance because it is the current one. The
    // coordinated deletion's error is then thrown and the files below stay in place.
    if (!co_await std::move(deletion)) std::rethrow_exception(coordinatedFailure);
  }
  // Reached only once one of the two deletions has succeeded, so a Set that survives keeps the
  // files its items point to.
  removeBundledFiles(trimmed);
}

}  // namespace quorvel
