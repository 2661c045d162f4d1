/*
 * Installs the built-in documentation as one chain of coroutines on the actor's serial queue. The
 * source row is ensured and registered first, then the manifest is decoded and the stored pages
 * are brought in line with it, and after that the pipeline and the readiness display are told. A
 * source that cannot be ensured or registered ends the run, while an absent manifest skips just
 * the synchronisation. Pages are matched to rows by relative path, and a difference in content
 * hash is what sends a page through processing again.
 */
#include "database/sources/HelpDocsManager.h"

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/ProductWebsite.h"
#include "core/text/TextUtils.h"
#include "database/DBWriteError.h"
#include "database/HelpDocsReadinessSnapshot.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineKick.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/Resources.h"
#include "platform/SerialQueue.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

constexpr std::string_view kCreateFailedMessage = "HelpDocsManager: failed to create helpdocs source";
// Logged for two outcomes: a row whose identity is absent or not global, and a registry that
// refuses the identity.
constexpr std::string_view kRegisterFailedMessage =
    "HelpDocsManager: failed to register global Help source lifecycle";
constexpr std::string_view kManifestMissingMessage =
    "\u26A0\uFE0F HelpDocsManager: manifest missing; retaining installed Help corpus";

// The item a published page becomes, with the metadata the help timeline groups pages by and the
// documentation adapter opens them from.
Item makeItem(const HelpDocsDoc& doc, std::int64_t sourceId) {
  // The relative path is the item's key, so a page that moves to another path arrives as a new
  // item and its former row is deleted as stale.
  Item item;
  item.sourceId = sourceId;
  item.itemId = doc.relativePath;
  item.displayName = doc.relativePath;
  item.title = doc.title;
  item.content = doc.content;
  // The manifest carries one time per page, so creation and modification share it.
  item.createdAt = dateFromSecondsSince1970(doc.modifiedAt);
  item.modifiedAt = item.createdAt;
  item.wordCount = wordCount(doc.content);
  // Absent navigation fields still get a key: "" for text and -1 for an index, because 0 is the
  // real position of the first section or page. The navigation title falls back to the page title.
  item.metadata = nlohmann::json{
      {"filepath", doc.relativePath},
      {"url", doc.url},
      {"url_path", doc.urlPath},
      {"permalink", doc.permalink},
      {"description", doc.description},
      {"publish", doc.publish},
      {"nav_section_title", doc.navSectionTitle.value_or("")},
      {"nav_section_slug", doc.navSectionSlug.value_or("")},
      {"nav_section_index", doc.navSectionIndex.value_or(-1)},
      {"nav_page_index", doc.navPageIndex.value_or(-1)},
      {"nav_title", doc.navTitle.value_or(doc.title)},
  };
  return item;
}

}  // namespace

// ---- The actor ------------------------------------------------------------------------------------

HelpDocsManager& HelpDocsManager::shared() {
  // Never destroyed: a run may still be going on the global queue at exit.
  static auto* const manager = new HelpDocsManager(SourcesDatabase::shared(), Options{});
  return *manager;
}

// The database, registry and main queue are borrowed and have to outlive the installer; the serial
// queue is its own. An option left null or empty is replaced here, so the run itself never tests
// for one.
HelpDocsManager::HelpDocsManager(SourcesDatabase& database, Options options)
    : database_(database),
      resourcesDirectory_(std::move(options.resourcesDirectory)),
      lifecycleRegistry_(options.lifecycleRegistry != nullptr ? options.lifecycleRegistry
                                                              : &SourceLifecycleRegistry::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      refreshReadiness_(
          options.refreshReadiness
              ? std::move(options.refreshReadiness)
              : [] { HelpDocsReadinessController::shared().refresh(std::chrono::nanoseconds::zero()); }),
      kick_(options.kick ? std::move(options.kick) : [] { PipelineKick::kick(); }),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {}

// Defined here because the header only forward-declares SerialQueue, and the unique_ptr needs the
// complete type to delete it.
HelpDocsManager::~HelpDocsManager() = default;

// hasBootstrapped_ has no lock and relies on the serial queue alone, so running elsewhere ends the
// program instead of racing on it.
void HelpDocsManager::assertOnQueue(std::string_view operation) const {
  if (!queue_->isCurrent()) {
    platform::fatalError("HelpDocsManager." + std::string(operation) + " ran off the help-docs queue");
  }
}

asio::awaitable<void> HelpDocsManager::bootstrapFromBundleIfNeeded() {
  // Detached: the help pages are written as one set with their version, never halfway.
  return platform::detachedFromCancellation(
      platform::awaitOn(queue_->executor(), bootstrapFromBundleIfNeededOnQueue()));
}

asio::awaitable<void> HelpDocsManager::bootstrapFromBundleIfNeededOnQueue() {
  assertOnQueue("bootstrapFromBundleIfNeeded()");
  // A caller turned away here does not wait for the run in progress, so a return does not mean
  // that the pages are installed.
  if (hasBootstrapped_) co_return;
  // Set before the first wait, so a concurrent call finds it; never cleared, so a failed run is
  // not repeated before the next launch.
  hasBootstrapped_ = true;
  co_await bootstrapFromBundle();
}

asio::awaitable<void> HelpDocsManager::bootstrapFromBundle() {
  assertOnQueue("bootstrapFromBundle()");
  const std::optional<std::int64_t> sourceId =
      co_await ensureAndRegisterHelpSource(database_, *lifecycleRegistry_);
  // This also skips the readiness refresh at the end of the run.
  if (!sourceId) co_return;

  if (std::optional<HelpDocsManifest> manifest = loadManifest()) {
    co_await synchronize(std::move(*manifest), *sourceId, database_);
  } else {
    Log(kManifestMissingMessage, LogCategory::startup);
  }

  auto readSnapshot = [](SourcesDatabase& db) {
    return db.items().helpDocsReadinessSnapshot(helpDocsNamespace);
  };
  // Read after the synchronisation, so the count reflects the rows as this run left them. It is
  // read without a manifest too, so pages left waiting earlier can still wake the pipeline.
  const HelpDocsReadinessSnapshot snapshot = co_await database_.performRead(std::move(readSnapshot));
  if (snapshot.retryableIncomplete >= 1) kick_();

  auto refresh = [this] { refreshReadiness_(); };
  // The callback uses this, and the run is not over until the main queue has executed it; the
  // installer has to live that long.
  co_await platform::runOn(mainQueue_->executor(), std::move(refresh));
}

// Static and handed both collaborators, so it touches no actor state. The id is returned only
// after the row exists, its identity reads back as global and the registry accepts it.
asio::awaitable<std::optional<std::int64_t>> HelpDocsManager::ensureAndRegisterHelpSource(
    SourcesDatabase& database, SourceLifecycleRegistry& lifecycleRegistry) {
  auto ensure = [&database] {
    return database.sources().ensureHelpDocsSource(helpDocsNamespace, kDisplayName);
  };
  const std::optional<std::int64_t> sourceId = co_await database.performWrite(std::move(ensure));
  if (!sourceId) {
    LogError(kCreateFailedMessage, LogCategory::database);
    co_return std::nullopt;
  }

  auto readIdentity = [id = *sourceId](SourcesDatabase& db) {
    return db.sources().getSourceLifecycleIdentity(id);
  };
  const std::optional<SourceIdentity> identity = co_await database.performRead(std::move(readIdentity));
  // Stopping here keeps pages from being written into a row with any other ownership.
  if (!identity || !identity->ownership.isGlobalInternal()) {
    LogError(kRegisterFailedMessage, LogCategory::database);
    co_return std::nullopt;
  }
  // The tokens are not kept: the registration is what makes the source's work current.
  if (!lifecycleRegistry.registerIdentity(*identity)) {
    LogError(kRegisterFailedMessage, LogCategory::database);
    co_return std::nullopt;
  }
  co_return sourceId;
}

std::optional<HelpDocsManifest> HelpDocsManager::loadManifest() const {
  // A directory given in the options replaces the platform's entirely; the latter is not tried
  // when the former holds no manifest.
  const std::optional<std::filesystem::path> resources =
      resourcesDirectory_ ? resourcesDirectory_ : platform::resourcesDirectory();
  if (!resources) return std::nullopt;
  // A fixed relative path: nothing from the manifest ever becomes part of a path.
  const std::optional<std::string> text = platform::readWholeFileIfPresent(
      *resources / std::string(kManifestFolder) / std::string(kManifestFileName));
  if (!text) return std::nullopt;
  // A manifest that does not decode looks to the caller like an absent one, so the installed pages
  // stay instead of being deleted.
  return HelpDocsManifest::decode(*text);
}

// Takes the manifest by value so that the coroutine frame owns the pages across its waits. With a
// and b stored, and a manifest that publishes a and c, b is deleted first, then a and c are
// written. A manifest that publishes nothing empties the source.
asio::awaitable<void> HelpDocsManager::synchronize(HelpDocsManifest manifest, std::int64_t sourceId,
                                                   SourcesDatabase& database) {
  // These pointers stay valid because manifest.docs is not changed after this.
  std::vector<const HelpDocsDoc*> published;
  // Keyed as the store keys rows (the stable id trimmed), so that a path with surrounding blanks
  // finds its own row instead of having it deleted and recreated, unprocessed, at every launch.
  std::set<std::string, std::less<>> manifestPaths;
  for (const HelpDocsDoc& doc : manifest.docs) {
    // An unpublished page enters neither collection, which is what makes its stored row stale
    // below.
    if (!doc.publish) continue;
    published.push_back(&doc);
    manifestPaths.insert(trimWhitespaceAndNewlines(doc.relativePath));
  }

  auto readStoredIds = [sourceId](SourcesDatabase& db) {
    return db.items().getAllItemIdsForSource(sourceId);
  };
  const std::vector<std::string> storedIds = co_await database.performRead(std::move(readStoredIds));
  std::vector<std::string> staleIds;
  // The temporary set drops repeated ids, so each row is deleted once.
  for (const std::string& storedId : std::set<std::string>(storedIds.begin(), storedIds.end())) {
    if (!manifestPaths.contains(storedId)) staleIds.push_back(storedId);
  }
  if (!staleIds.empty()) {
    // The references lead into this coroutine's frame, which stays suspended until the write has
    // run.
    auto deleteStale = [&database, sourceId, &staleIds] {
      for (const std::string& staleId : staleIds) database.items().deleteItem(sourceId, staleId);
    };
    co_await database.performWrite(std::move(deleteStale));
  }

  for (const HelpDocsDoc* doc : published) {
    // Read before the upsert, because the hash has to describe the text about to be replaced.
    auto readHash = [sourceId, doc](SourcesDatabase& db) {
      return db.items().getItemContentHash(sourceId, doc->relativePath);
    };
    const std::optional<std::string> storedHash = co_await database.performRead(std::move(readHash));
    // A page without a stored hash counts as changed. An unchanged one is still upserted, so a new
    // title, link or navigation position reaches its row without a reset.
    const bool changed = !storedHash || *storedHash != doc->contentHash;
    const Item item = makeItem(*doc, sourceId);

    // One write job: the upsert and, for a changed page, its reset, so the pipeline never sees the
    // new text with the old text's results.
    auto write = [&database, &item, changed]() -> std::optional<DBWriteError> {
      const UpsertItemResult result = database.items().upsertItem(item);
      // Leaving here keeps a failed upsert from resetting the row, and rowId() is read only on
      // success.
      if (!result.isSuccess()) return result.error();
      if (changed) {
        database.processing().resetItemPipelineForStage(*result.rowId(), PipelineStage::embeddings,
                                                        PipelineTransitionActor::maintenance,
                                                        kContentChangedReason, /*clearFailures=*/true,
                                                        /*clearRetryState=*/true);
      }
      return std::nullopt;
    };
    const std::optional<DBWriteError> failure = co_await database.performWrite(std::move(write));
    // The loop goes on after a failure, so one page that cannot be written does not hold back the
    // rest.
    if (failure) LogError(formatWriteFailure("HelpDocs upsert", *failure), LogCategory::database);
  }
}

}  // namespace quorvel
