// Dense retrieval: a brute-force scan of the stored vectors of a scope, scored by dot product with
// the normalised query and kept in a bounded min-heap, then one read of the winners' texts; and the
// load of chunks by id. Everything runs on the user-interface read queue through performRead.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diagnostics/PlatformError.h"
#include "core/models/AIOperationalMode.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/knowledge/ChunkMinHeap.h"
#include "database/knowledge/ChunkStore.h"

namespace quorvel {

namespace {

using detail::bindInt64s;
using detail::bindTexts;
using detail::placeholders;
using detail::slicesOf;
using DenseChunkHit = ChunkStore::DenseChunkHit;
using Hits = std::vector<DenseChunkHit>;

constexpr std::int64_t kHandleUnavailableCode = 2;
constexpr std::string_view kHandleUnavailableMessage = "Database handle unavailable";
constexpr std::int64_t kScanPrepareFailedCode = 3;
constexpr std::string_view kUnknownModelId = "(unknown)";
// Reserved up front for the heap; a larger limit grows the array only as candidates arrive, so a
// caller's huge limit never allocates for rows that do not exist.
constexpr std::int64_t kMaxReservedCandidates = 1024;

// Only what scoring needs; the chunk's text is read for the winners alone.
constexpr std::string_view kScanColumns =
    "SELECT chunks.id, chunks.item_id, chunks.embedding_dimensions, chunks.embedding_model_id, "
    "chunks.embedding, COALESCE(items.title, '') FROM chunks JOIN items ON chunks.item_id = items.id";
// A deleted item's old chunks may come from another embedding space; scanned, one of them would
// fail every search of the scope, so they are not scanned at all.
constexpr std::string_view kScanLiveRowsWithVectors =
    " AND chunks.embedding IS NOT NULL AND COALESCE(items.deleted, 0) = 0";

struct DenseChunkCandidate {
  std::int64_t chunkId = 0;
  std::int64_t itemId = 0;
  std::string title;
  double score = 0;
};

struct ScoreIsLower {
  bool operator()(const DenseChunkCandidate& first, const DenseChunkCandidate& second) const {
    return first.score < second.score;
  }
};

using CandidateHeap = detail::MinHeap<DenseChunkCandidate, ScoreIsLower>;

// The embedding space every scanned row must belong to: the model of the current Set's mode and
// the length of the query.
struct ExpectedSpace {
  std::string modelId;
  std::int64_t dimensions = 0;
};

// The present bounds of a modified-at window, as stored: seconds since 1970.
struct ScanWindow {
  std::optional<double> start;
  std::optional<double> endExclusive;
};

PlatformError databaseError(std::int64_t code, std::string_view message) {
  return PlatformError(std::string(ChunkStore::kErrorDomain), code, std::string(message));
}

PlatformError scanPrepareFailed(sqlite3* handle) {
  return databaseError(kScanPrepareFailedCode, SourcesDatabase::sqliteMessage(handle));
}

bool isInExpectedSpace(std::string_view modelId, bool hasModelId, std::int64_t dimensions,
                       const ExpectedSpace& expected) {
  return hasModelId && modelId == expected.modelId && dimensions == expected.dimensions;
}

// The text of a column as a view into the row; absent for NULL. Valid until the next step.
std::optional<std::string_view> columnTextView(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The single-precision dot product of a stored vector, read in place from its little-endian
// bytes (the row's blob need not be aligned for floats), with the query: the same products
// summed in the same order as ChunkStore::dotProduct.
float dotProductOfStored(const unsigned char* bytes, std::span<const float> query) {
  float sum = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    float element = 0;
    std::memcpy(&element, bytes + i * sizeof(float), sizeof(float));
    sum += element * query[i];
  }
  return sum;
}

// Scores every row of a scan statement into the heap. A row of another embedding space ends the
// whole search; a row whose vector is empty or of another length is skipped. The scan stops at the
// first step that gives no row: an error while stepping is not reported.
void scoreRows(Statement& statement, std::span<const float> query, const ExpectedSpace& expected,
               std::int64_t limit, CandidateHeap& heap) {
  const ConnectionHold hold(sqlite3_db_handle(statement));
  while (statement.step() == SQLITE_ROW) {
    const std::int64_t dimensions =
        sqlite3_column_type(statement, 2) == SQLITE_NULL ? -1 : sqlite3_column_int64(statement, 2);
    const std::optional<std::string_view> modelId = columnTextView(statement, 3);
    if (!isInExpectedSpace(modelId.value_or(std::string_view()), modelId.has_value(), dimensions, expected)) {
      throw ChunkStore::EmbeddingSpaceMismatchError(
          expected.modelId, expected.dimensions,
          modelId && !modelId->empty() ? std::string(*modelId) : std::string(kUnknownModelId), dimensions);
    }
    const void* blob = sqlite3_column_blob(statement, 4);
    const auto byteCount = static_cast<std::size_t>(sqlite3_column_bytes(statement, 4));
    if (blob == nullptr || byteCount == 0) continue;
    if (byteCount / sizeof(float) != query.size()) continue;
    const double score = dotProductOfStored(static_cast<const unsigned char*>(blob), query);
    // A vector with a NaN element is stored as received (it cannot be normalised) and has no
    // similarity to rank by; kept, its score would break the heap's order and the final sort's.
    if (std::isnan(score)) continue;

    // Equal to the lowest kept score is not better: among ties at the cut-off the row met first
    // stays.
    const bool hasRoom = static_cast<std::int64_t>(heap.count()) < limit;
    if (!hasRoom && (heap.empty() || !(score > heap.peek()->score))) continue;
    if (!hasRoom) heap.removeMin();
    heap.insert(DenseChunkCandidate{sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                                    columnText(statement, 5), score});
  }
}

std::vector<DenseChunkCandidate> ranked(const CandidateHeap& heap) {
  return heap.sortedDescending([](const DenseChunkCandidate& first, const DenseChunkCandidate& second) {
    return first.score > second.score;
  });
}

// The winners' texts, read 900 ids to a statement. A chunk whose text cannot be read (its slice did
// not prepare, or the row went away) keeps its place with an empty text and the title it was
// scanned with.
Hits hydrateTopChunks(const std::vector<DenseChunkCandidate>& candidates, sqlite3* handle) {
  if (candidates.empty()) return {};
  struct Text {
    std::string content;
    std::string title;
  };
  std::vector<std::int64_t> chunkIds;
  chunkIds.reserve(candidates.size());
  for (const DenseChunkCandidate& candidate : candidates) chunkIds.push_back(candidate.chunkId);
  chunkIds = detail::distinctIds(chunkIds);

  std::unordered_map<std::int64_t, Text> texts;
  for (const auto& slice : slicesOf(chunkIds)) {
    Statement statement(handle,
                        "SELECT chunks.id, chunks.content, COALESCE(items.title, '') FROM chunks JOIN "
                        "items ON items.id = chunks.item_id WHERE chunks.id IN (" +
                            placeholders(slice.size()) + ")");
    if (!statement.ok()) continue;
    bindInt64s(statement, 1, slice);
    while (statement.step() == SQLITE_ROW) {
      texts[sqlite3_column_int64(statement, 0)] = Text{columnText(statement, 1), columnText(statement, 2)};
    }
  }

  Hits hits;
  hits.reserve(candidates.size());
  for (const DenseChunkCandidate& candidate : candidates) {
    const auto found = texts.find(candidate.chunkId);
    DenseChunkHit hit{candidate.chunkId, candidate.itemId, {}, candidate.score, candidate.title};
    if (found != texts.end()) {
      hit.content = found->second.content;
      hit.title = found->second.title;
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

CandidateHeap emptyHeap(std::int64_t limit) {
  CandidateHeap heap{ScoreIsLower{}};
  heap.reserveCapacity(std::min(limit, kMaxReservedCandidates));
  return heap;
}

// The model id is read now, in the calling task, so every row of the scan is held to the space
// that was current when the search was asked for.
ExpectedSpace expectedSpace(const SourcesDatabase& database, std::size_t dimensions) {
  const AIOperationalMode mode = AIOperationalModeSettings::current(database.defaults());
  return ExpectedSpace{std::string(ChunkStore::embeddingModelId(mode)),
                       static_cast<std::int64_t>(dimensions)};
}

}  // namespace

asio::awaitable<Hits> ChunkStore::denseChunkSearch(std::vector<std::string> namespaces,
                                                   std::vector<float> queryEmbedding, std::int64_t limit,
                                                   std::optional<ModifiedAtWindow> modifiedAtWindow) {
  if (namespaces.empty() || queryEmbedding.empty() || limit <= 0) return detail::readyValue(Hits{});
  std::optional<std::vector<float>> query = normalizeEmbeddingVector(queryEmbedding);
  if (!query) return detail::readyValue(Hits{});
  ExpectedSpace expected = expectedSpace(database_, query->size());
  ScanWindow window;
  if (modifiedAtWindow && modifiedAtWindow->start) window.start = secondsSince1970(*modifiedAtWindow->start);
  if (modifiedAtWindow && modifiedAtWindow->endExclusive) {
    window.endExclusive = secondsSince1970(*modifiedAtWindow->endExclusive);
  }

  // Each namespace once: a source has one namespace, so the slices scan disjoint rows and no chunk
  // is scored twice.
  auto block = [this, names = detail::distinctTexts(namespaces), query = std::move(*query),
                expected = std::move(expected), window, limit] {
    ReadLease lease = database_.internals().readLease();
    if (!lease) throw databaseError(kHandleUnavailableCode, kHandleUnavailableMessage);
    CandidateHeap heap = emptyHeap(limit);
    for (const auto& slice : slicesOf(names)) {
      std::string sql = std::string(kScanColumns) +
                        " JOIN sources ON items.source_id = sources.id WHERE sources.namespace IN (" +
                        placeholders(slice.size()) + ")" + std::string(kScanLiveRowsWithVectors);
      if (window.start) sql += " AND items.modified_at >= ?";
      if (window.endExclusive) sql += " AND items.modified_at < ?";
      Statement statement(lease.get(), sql);
      if (!statement.ok()) throw scanPrepareFailed(lease.get());
      bindTexts(statement, 1, slice);
      int index = static_cast<int>(slice.size()) + 1;
      if (window.start) sqlite3_bind_double(statement, index++, *window.start);
      if (window.endExclusive) sqlite3_bind_double(statement, index++, *window.endExclusive);
      scoreRows(statement, query, expected, limit, heap);
    }
    return hydrateTopChunks(ranked(heap), lease.get());
  };
  return database_.performRead(std::move(block));
}

asio::awaitable<Hits> ChunkStore::denseChunkSearch(std::vector<std::int64_t> itemIds,
                                                   std::vector<float> queryEmbedding, std::int64_t limit) {
  std::erase_if(itemIds, [](std::int64_t id) { return id < 1; });
  if (itemIds.empty() || queryEmbedding.empty() || limit <= 0) return detail::readyValue(Hits{});
  std::optional<std::vector<float>> query = normalizeEmbeddingVector(queryEmbedding);
  if (!query) return detail::readyValue(Hits{});
  ExpectedSpace expected = expectedSpace(database_, query->size());

  auto block = [this, ids = detail::distinctIds(itemIds), query = std::move(*query),
                expected = std::move(expected), limit] {
    ReadLease lease = database_.internals().readLease();
    if (!lease) throw databaseError(kHandleUnavailableCode, kHandleUnavailableMessage);
    // One heap over every slice, so the limit applies to the whole id list.
    CandidateHeap heap = emptyHeap(limit);
    for (const auto& slice : slicesOf(ids)) {
      Statement statement(lease.get(), std::string(kScanColumns) + " WHERE chunks.item_id IN (" +
                                           placeholders(slice.size()) + ")" +
                                           std::string(kScanLiveRowsWithVectors));
      // Ends the call at this slice: the candidates of earlier slices are not a ranking of the
      // ids asked for.
      if (!statement.ok()) throw scanPrepareFailed(lease.get());
      bindInt64s(statement, 1, slice);
      scoreRows(statement, query, expected, limit, heap);
    }
    return hydrateTopChunks(ranked(heap), lease.get());
  };
  return database_.performRead(std::move(block));
}

asio::awaitable<Hits> ChunkStore::loadChunks(std::vector<std::int64_t> chunkIds) {
  if (chunkIds.empty()) return detail::readyValue(Hits{});
  auto block = [this, chunkIds = std::move(chunkIds)] {
    ReadLease lease = database_.internals().readLease();
    if (!lease) return Hits{};
    std::unordered_map<std::int64_t, DenseChunkHit> byId;
    const std::vector<std::int64_t> distinct = detail::distinctIds(chunkIds);
    for (const auto& slice : slicesOf(distinct)) {
      Statement statement(lease.get(),
                          "SELECT chunks.id, chunks.item_id, chunks.content, COALESCE(items.title, '') "
                          "FROM chunks JOIN items ON chunks.item_id = items.id WHERE chunks.id IN (" +
                              placeholders(slice.size()) + ")");
      // A partial answer would silently drop chunks the caller holds as context.
      if (!statement.ok()) return Hits{};
      bindInt64s(statement, 1, slice);
      while (statement.step() == SQLITE_ROW) {
        std::optional<std::string> content = columnNullableText(statement, 2);
        if (!content) continue;
        const std::int64_t chunkId = sqlite3_column_int64(statement, 0);
        byId[chunkId] = DenseChunkHit{chunkId, sqlite3_column_int64(statement, 1), std::move(*content), 1.0,
                                      columnText(statement, 3)};
      }
    }
    Hits hits;
    for (const std::int64_t chunkId : chunkIds) {
      const auto found = byId.find(chunkId);
      if (found != byId.end()) hits.push_back(found->second);
    }
    return hits;
  };
  return database_.performRead(std::move(block));
}

}  // namespace quorvel
