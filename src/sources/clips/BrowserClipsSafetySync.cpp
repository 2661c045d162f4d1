#include "sources/clips/BrowserClipsSafetySync.h"

#include <optional>
#include <system_error>
#include <utility>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "sources/clips/BrowserClipOutcomes.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using Rules = BrowserClipReadingRules;
constexpr std::string_view kSyncedFromSafetyKey = "syncedFromSafety";

const std::string kComposite = std::string(BrowserClipsSafetySync::kOperation) + ".composite";
const std::string kDeleteTombstone = std::string(BrowserClipsSafetySync::kOperation) + ".delete-tombstone";
const std::string kUpsert = std::string(BrowserClipsSafetySync::kOperation) + ".upsert";

// The usable clip of a file, by the sync's rules in its order; nothing for an invalid file.
std::optional<TransferredClip> readClip(const BrowserClipMarkdownFile& file) {
  const BrowserClipFrontmatter& frontmatter = file.frontmatter;
  if (!Rules::hasReadableSchemaVersion(frontmatter) || !Rules::hasAcceptableSource(frontmatter)) {
    return std::nullopt;
  }
  std::optional<CanonicalURL::Result> canonical = Rules::canonicalResult(frontmatter);
  if (!canonical || !Rules::hasMatchingStableId(frontmatter, *canonical)) return std::nullopt;
  const std::optional<std::chrono::system_clock::time_point> timestamp = Rules::timestamp(frontmatter);
  if (!timestamp) return std::nullopt;
  std::optional<std::string> body = Rules::body(file);
  if (!body) return std::nullopt;
  TransferredClip clip{.canonical = std::move(*canonical)};
  clip.originalTitle = Rules::originalTitle(frontmatter);
  clip.timestampText = frontmatter.at("timestamp").get<std::string>();
  clip.timestamp = *timestamp;
  clip.body = std::move(*body);
  return clip;
}

// Replaces the clip's row (a deleted one first goes with its artefacts) and sends it back to the
// pipeline's first stage, all or nothing; the row id.
std::int64_t writeClip(SourcesDatabase& db, const Item& item, std::optional<std::int64_t> tombstoneId) {
  return db.withStrictMutationSavepoint(kComposite, [&] {
    if (tombstoneId) {
      db.withStrictMutationSavepoint(kDeleteTombstone, [&] {
        db.items().deleteItemWithArtifactsThrowing(*tombstoneId, kDeleteTombstone);
      });
    }
    const std::int64_t rowId = db.items().upsertItemThrowing(item, kUpsert);
    db.processing().resetItemPipelineForStageThrowing(rowId, PipelineStage::embeddings,
                                                      PipelineTransitionActor::sourcesCoordinator,
                                                      BrowserClipsSafetySync::kResetReason,
                                                      /*clearFailures=*/true, /*clearRetryState=*/true);
    return rowId;
  });
}

}  // namespace

bool BrowserClipsSafetySync::isUpToDate(std::chrono::system_clock::time_point fileTimestamp,
                                        std::chrono::system_clock::time_point itemModifiedAt) {
  // The stored date went through a double of seconds and back: compared to the microsecond, the
  // round trip's error (well below one) cannot make an equal time look later.
  using std::chrono::microseconds;
  return std::chrono::round<microseconds>(fileTimestamp) <= std::chrono::round<microseconds>(itemModifiedAt);
}

asio::awaitable<BrowserClipsSafetySyncScan> BrowserClipsSafetySync::scanFolder(BrowserClipsTransferRun run,
                                                                               fs::path folder) {
  BrowserClipsSafetySyncScan scan;
  BrowserClipsSafetySyncResult& counts = scan.result;
  std::error_code folderError;
  if (folder.empty() || !fs::is_directory(folder, folderError)) co_return scan;

  for (const fs::path& file : listBrowserClipMarkdownFiles(folder, /*recursive=*/false)) {
    const std::optional<std::string> text = readBrowserClipMarkdownFileText(file);
    const std::optional<BrowserClipMarkdownFile> parsed =
        text ? parseMarkdownWithFrontmatter(*text) : std::nullopt;
    std::optional<TransferredClip> clip = parsed ? readClip(*parsed) : std::nullopt;
    if (!clip) {
      ++counts.skippedInvalid;
      continue;
    }

    const std::int64_t sourceId = run.sourceId;
    const std::string stableId = clip->canonical.stableId;
    auto lookup = [sourceId, stableId](SourcesDatabase& db) {
      return db.items().getItemSyncInfoBySourceAndId(sourceId, stableId);
    };
    const std::optional<ItemStore::ItemSyncInfo> existing =
        co_await run.database.performRead(std::move(lookup));
    const bool live = existing && !existing->isDeleted;
    if (live && isUpToDate(clip->timestamp, existing->modifiedAt)) {
      ++counts.skippedUpToDate;
      continue;
    }

    const std::optional<std::int64_t> tombstoneId =
        existing && existing->isDeleted ? std::optional(existing->id) : std::nullopt;
    auto mutation = [&run,
                     item = transferredClipItem(*clip, parsed->frontmatter, run, kSyncedFromSafetyKey, file),
                     tombstoneId] {
      SourcesDatabase& db = run.database;
      return db.performSourceMutation(run.token, run.registry, std::nullopt, /*requireActive=*/true,
                                      kOperation, [&] { return writeClip(db, item, tombstoneId); });
    };
    std::optional<SourceMutationResult<std::int64_t>> outcome;
    try {
      outcome.emplace(co_await run.database.performWriteThrowing(std::move(mutation)));
    } catch (...) {
      scan.failure = std::current_exception();
      co_return scan;
    }
    if (outcome->isStale()) throw BrowserClipsTransferError::lifecycleStale();
    if (live) {
      ++counts.updated;
    } else {
      ++counts.imported;
    }
  }
  co_return scan;
}

}  // namespace quorvel
