// What the pipeline judges an item's text and file kind by, the classification of items that will
// never yield usable text with the per-item write that finishes them, the path an item is known by,
// the pruning of the once-only fallback log and the per-state counts. The predicates and the
// classifier are pure and callable from any thread; the finishing write runs on the database's
// write queue; the rest on the orchestrator's queue. Internal to src/pipeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingCounts.h"
#include "database/sources/SourceLifecycle.h"
#include "pipeline/NoContentFinalization.h"
#include "pipeline/StrictPipelineOrchestrator.h"

namespace quorvel {

class SourcesDatabase;

class StrictPipelineOrchestrator::PredicateSteps {
 public:
  using Date = std::chrono::system_clock::time_point;

  // The content of a video whose transcript could not be had; the one placeholder beside the
  // extraction placeholders of the store.
  static constexpr std::string_view kYouTubeTranscriptUnavailable = "[YouTube transcript unavailable]";
  // Page extraction counts as exhausted after this many attempts, whatever the stage retry limit.
  static constexpr std::int64_t kHTMLExtractionRetryLimit = 3;

  PredicateSteps() = delete;

  // ---- Content predicates -----------------------------------------------------------------------
  // Placeholders compare exactly: no trimming, letter case kept.

  // Holds no letter, mark or digit (Unicode general categories L, M, N): blank, or only
  // punctuation and symbols.
  static bool isGenuinelyContentlessValue(std::string_view text);
  // One of the five placeholders, or any text beginning with "[YouTube".
  static bool isPlaceholderContentValue(std::string_view text);
  // One of the three page placeholders (those beginning with "[HTML").
  static bool isHTMLPlaceholder(std::string_view text);
  // The file kinds, by the extension of the metadata "filepath" (the text after the last dot of its
  // last component, lower-cased); mail by a lower-cased path ending ".emlx".
  static bool isLikelyHTMLItem(const Item& item);
  static bool isLikelyImageItem(const Item& item);
  static bool isLikelyMailItem(const Item& item);
  // A video item whose text is not (or not yet) a transcript, unless its text is its description.
  static bool isYouTubeItemWithoutTranscript(const Item& item);
  // A video item without text yet whose transcript may still come.
  static bool isYouTubeAwaitingTranscript(const Item& item);
  // The item's metadata or content says no transcript exists; does not ask whether it is a video.
  static bool isYouTubeTranscriptUnavailable(const Item& item);

  // The key visibility boosts and notices name an item by: the metadata "filepath" when it is a
  // string (even an empty one), else the display name.
  static std::string path(const Item& item);

  // ---- Classification ---------------------------------------------------------------------------

  // The disposition of an item without usable text, or none when the normal stages must handle
  // it. Chunks or a state past embeddingsComplete always give none. Video, image, page and mail
  // are tested in that order; a video is never judged by its file kind.
  static std::optional<NoContentDisposition> noContentDispositionForBookkeeping(
      const NoContentEvidenceSnapshot& evidence, std::int64_t maximumEmbeddingRetries);
  // The same from the snapshot's parts, without copying the item.
  static std::optional<NoContentDisposition> noContentDispositionForBookkeeping(
      const Item& item, PipelineProcessingState processingState, std::int64_t embeddingRetryCount,
      bool hasChunks, std::int64_t maximumEmbeddingRetries);

  // The finishing write of one request, inside the caller's transaction on the write queue: the
  // evidence read there, classified with the limit, then, when it is still a no-content item of the
  // expected family, its fixed texts, tag, failure mark, retry reset and state walk to complete.
  // None, with nothing written, when the item is gone or no longer such an item. Every error is a
  // DBWriteError, thrown for the caller's transaction to roll the whole item back.
  static std::optional<NoContentFinalizationResult> finalizeNoContentInTransaction(
      SourcesDatabase& db, const NoContentFinalizationRequest& request, std::int64_t maximumEmbeddingRetries,
      std::string_view languageCode, const SourceRunToken& runToken);

  // ---- On the orchestrator's queue --------------------------------------------------------------

  // Empties loggedFallbacks once a day or once it holds 50,000 keys, or whenever forced, logging
  // how many keys went (nothing when there were none); the reset date becomes now in every case.
  static void pruneLoggedFallbacksIfNeeded(StrictPipelineOrchestrator& self, Date now,
                                           std::string_view reason, bool force);
  // The items per processing state the user interface shows, read on its read queue; empty when
  // the read fails.
  static asio::awaitable<ProcessingStateCounts> processingStateCountsSnapshot(
      StrictPipelineOrchestrator& self);
};

}  // namespace quorvel
