/*
 * Takes the Markdown files of a folder tree one at a time through reading rules, a duplicate
 * lookup and a database write, and counts how each ended. scanFolder does the checking and packs
 * an accepted file into a ClipWrite; writeClip then stores it inside a source mutation guarded by
 * the run's token. Each write is awaited before the next file is read, so later lookups see
 * earlier imports. A bad file is counted and passed over, a database error in a write ends the
 * scan with its counts, and a stale run throws.
 */
#include "sources/clips/BrowserClipsImport.h"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/TagLLMService.h"
#include "platform/Crypto.h"
#include "sources/clips/BrowserClipOutcomes.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

using Rules = BrowserClipReadingRules;
constexpr std::string_view kImportedFromKey = "importedFrom";

// Labels handed to the store calls, one for each step of a clip's write; kUpsert, for instance,
// reads "browser-clips.import.upsert".
const std::string kComposite = std::string(BrowserClipsImport::kOperation) + ".composite";
const std::string kDeleteTombstone = std::string(BrowserClipsImport::kOperation) + ".delete-tombstone";
const std::string kUpsert = std::string(BrowserClipsImport::kOperation) + ".upsert";
const std::string kState = std::string(BrowserClipsImport::kOperation) + ".state";
const std::string kTitle = std::string(BrowserClipsImport::kOperation) + ".title";
const std::string kSummary = std::string(BrowserClipsImport::kOperation) + ".summary";
const std::string kTags = std::string(BrowserClipsImport::kOperation) + ".tags";

// One accepted file, ready for its write.
struct ClipWrite {
  // Everything writeClip needs, so that it does not go back to the file. tombstoneId is set only
  // when a deleted row of the same clip exists; an empty title, summary or tag list means that
  // step is skipped.
  Item item;
  std::optional<std::int64_t> tombstoneId;
  std::string aiTitle;
  std::string summary;
  std::string summaryLang;
  std::vector<std::string> tags;
};

enum class FileOutcome { invalid, duplicate, accepted };

// Row, state and model output of one clip, all or nothing; the row id.
std::int64_t writeClip(SourcesDatabase& db, const ClipWrite& clip) {
  // The steps share one savepoint, so an exception from a later one, say the tags, also undoes the
  // row and its state.
  return db.withStrictMutationSavepoint(kComposite, [&] {
    // The deleted row goes first, with its artifacts, so that the upsert does not meet it. The
    // steps below use the id the upsert returns, not tombstoneId.
    if (clip.tombstoneId) db.items().deleteItemWithArtifactsThrowing(*clip.tombstoneId, kDeleteTombstone);
    const std::int64_t rowId = db.items().upsertItemThrowing(clip.item, kUpsert);
    // A recreated clip has its pipeline reset from the embeddings stage, with old failures and
    // retry state cleared. A clip without a deleted row is simply set to pending.
    if (clip.tombstoneId) {
      db.processing().resetItemPipelineForStageThrowing(rowId, PipelineStage::embeddings,
                                                        PipelineTransitionActor::sourcesCoordinator,
                                                        BrowserClipsImport::kRecreateReason,
                                                        /*clearFailures=*/true, /*clearRetryState=*/true);
    } else {
      db.processing().setItemProcessingStateThrowing(rowId, PipelineProcessingState::pending, kState);
    }
    // Taken once, so title and tags carry the same time.
    const DbDate now = db.clock().wallNow();
    if (!clip.aiTitle.empty()) db.knowledge().setModelTitleThrowing(rowId, clip.aiTitle, now, kTitle);
    if (!clip.summary.empty()) {
      // Can be computed only after the upsert, because the row id is part of the hash.
      const std::string hash =
          BrowserClipsImport::summaryInputsHash(rowId, clip.item.wordCount, clip.item.modifiedAt);
      db.knowledge().upsertItemSummaryThrowing(rowId, clip.summaryLang, hash, clip.summary, std::nullopt,
                                               kSummary);
    }
    if (!clip.tags.empty()) {
      std::vector<KnowledgeStore::TagEntry> entries;
      // Imported tags are stored as model tags, all with the same confidence of 0.8.
      for (const std::string& tag : clip.tags) {
        entries.push_back(
            {tag, std::string(BrowserClipsImport::kTagSource), BrowserClipsImport::kTagConfidence});
      }
      db.knowledge().setNoteTagsWithSourceThrowing(rowId, entries, now, kTags);
    }
    return rowId;
  });
}

}  // namespace

// Row 7 with 120 words, modified 1700000000.9 seconds after the epoch, hashes the text
// "7:120:1700000000". A change in any of the three parts gives another hash, while one within the
// same second does not.
std::string BrowserClipsImport::summaryInputsHash(std::int64_t rowId, std::int64_t wordCount,
                                                  std::chrono::system_clock::time_point timestamp) {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count();
  return platform::sha256Hex(std::to_string(rowId) + ":" + std::to_string(wordCount) + ":" +
                             std::to_string(seconds));
}

// Two kinds of ending need separate handling by the caller: an exception carries no counts,
// whereas a failed write returns normally with scan.failure set. The run is held by value in the
// frame, so the closures below may refer to it.
asio::awaitable<BrowserClipsImportScan> BrowserClipsImport::scanFolder(BrowserClipsTransferRun run,
                                                                       fs::path folder,
                                                                       std::string summaryLang) {
  std::error_code folderError;
  if (folder.empty() || !fs::is_directory(folder, folderError)) {
    throw BrowserClipsTransferError::invalidFolder();
  }
  BrowserClipsImportScan scan;
  // A reference into scan, so that each co_return hands back the counts reached so far.
  BrowserClipsImportResult& counts = scan.result;
  for (const fs::path& file : listBrowserClipMarkdownFiles(folder, /*recursive=*/true)) {
    const std::optional<std::string> text = readBrowserClipMarkdownFileText(file);
    // A file that cannot be read and one that cannot be parsed both end as nullopt and are counted
    // alike.
    const std::optional<BrowserClipMarkdownFile> parsed =
        text ? parseMarkdownWithFrontmatter(*text) : std::nullopt;
    if (!parsed) {
      ++counts.skippedInvalid;
      continue;
    }
    const BrowserClipFrontmatter& frontmatter = parsed->frontmatter;
    std::optional<CanonicalURL::Result> canonical;
    // The address is worked out only after the schema and source rules have passed. A failure of
    // either leaves canonical empty, so the single test below covers them along with a bad address
    // or a stable id that does not match it.
    if (Rules::hasReadableSchemaVersion(frontmatter) && Rules::hasAcceptableSource(frontmatter)) {
      canonical = Rules::canonicalResult(frontmatter);
    }
    if (!canonical || !Rules::hasMatchingStableId(frontmatter, *canonical)) {
      ++counts.skippedInvalid;
      continue;
    }

    const std::int64_t sourceId = run.sourceId;
    const std::string stableId = canonical->stableId;
    auto lookup = [sourceId, stableId](SourcesDatabase& db) {
      return db.items().getItemSyncInfoBySourceAndId(sourceId, stableId);
    };
    // Asked anew for each file: when two files hold the same clip, the second finds the row
    // written for the first and counts as a duplicate.
    const std::optional<ItemStore::ItemSyncInfo> existing =
        co_await run.database.performRead(std::move(lookup));
    // Before the time and body rules: a file of a clip already here is a duplicate whatever else.
    if (existing && !existing->isDeleted) {
      ++counts.skippedDuplicates;
      continue;
    }
    const std::optional<std::chrono::system_clock::time_point> timestamp = Rules::timestamp(frontmatter);
    // The body is looked at only when the timestamp was readable, so an empty body stands for
    // either failure and the file is counted once.
    std::optional<std::string> body = timestamp ? Rules::body(*parsed) : std::nullopt;
    if (!body) {
      ++counts.skippedInvalid;
      continue;
    }

    // The canonical result is moved from here on; stableId was copied out of it earlier for the
    // lookup.
    TransferredClip clip{.canonical = std::move(*canonical)};
    clip.originalTitle = Rules::originalTitle(frontmatter);
    // at() and get() throw on a missing or non-text value, so this line must stay behind the check
    // that Rules::timestamp gave a result.
    clip.timestampText = frontmatter.at("timestamp").get<std::string>();
    clip.timestamp = *timestamp;
    clip.body = std::move(*body);
    ClipWrite write{.item = transferredClipItem(clip, frontmatter, run, kImportedFromKey, file)};
    // Live rows have already left the loop as duplicates, so an existing row is a deleted one
    // here.
    if (existing) write.tombstoneId = existing->id;
    write.aiTitle = Rules::aiTitle(frontmatter);
    write.summary = Rules::summary(frontmatter);
    write.summaryLang = Rules::summaryLang(frontmatter, summaryLang);
    write.tags = TagLLMService::sanitize(Rules::tags(frontmatter));

    // The closure owns the clip but refers to run, which is sound because the write is awaited
    // before the frame can end.
    auto mutation = [&run, write = std::move(write)] {
      SourcesDatabase& db = run.database;
      return db.performSourceMutation(run.token, run.registry, std::nullopt, /*requireActive=*/true,
                                      kOperation, [&] { return writeClip(db, write); });
    };
    // Declared outside the try block so that the result can be examined after it; emplace fills it
    // once the write has returned.
    std::optional<SourceMutationResult<std::int64_t>> outcome;
    try {
      outcome.emplace(co_await run.database.performWriteThrowing(std::move(mutation)));
    } catch (...) {
      // Stored, not rethrown, because an exception would lose the counts of the clips already
      // imported.
      scan.failure = std::current_exception();
      co_return scan;
    }
    // The mutation reports an ended source run as a result, not as an exception, so it has to be
    // tested before the clip is counted. Throwing stops the scan, since the same token serves the
    // remaining files too.
    if (outcome->isStale()) throw BrowserClipsTransferError::lifecycleStale();
    ++counts.imported;
  }
  co_return scan;
}

}  // namespace quorvel
