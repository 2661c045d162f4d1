// The text chunks of every item with their embedding vectors: the stored vector format, the
// pipeline's guarded chunk writes and presence reads, and the brute-force dense retrieval that chat
// and semantic search rank by. Owned by the knowledge store: SourcesDatabase::knowledge().chunks().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/models/AIOperationalMode.h"
#include "database/ItemReadRecords.h"
#include "database/processing/PipelineProcessingState.h"

struct sqlite3;

namespace quorvel {

class SourcesDatabase;

class ChunkStore {
 public:
  explicit ChunkStore(SourcesDatabase& database) : database_(database) {}
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // ---- Stored vector format -----------------------------------------------------------------------

  // The embedding space a Set's mode writes and expects; a stored row of another space cannot be
  // compared with a query of this one.
  static constexpr std::string_view kOnlineEmbeddingModelId = "qwen/qwen3-embedding-8b";
  static constexpr std::string_view kMixedEmbeddingModelId = "mxbai-embed-large-v1";
  static std::string_view embeddingModelId(AIOperationalMode mode);

  // What one vector becomes in a chunk row: little-endian single-precision elements with no
  // header, their count, the model id as given and whether the elements were scaled to unit
  // length.
  struct PreparedEmbedding {
    std::int32_t embeddingNormalized = 0;
    std::int32_t embeddingDimensions = 0;
    std::vector<std::uint8_t> embeddingData;
    std::string embeddingModelId;
    bool operator==(const PreparedEmbedding&) const = default;
  };

  // The vector divided by its single-precision L2 norm; nothing for an empty vector and when the
  // sum of squares is zero or NaN. Pure; any thread.
  static std::optional<std::vector<float>> normalizeEmbeddingVector(std::span<const float> vector);
  // The normalised vector with flag 1, or the input unchanged with flag 0 when it cannot be
  // normalised. Pure; any thread.
  static PreparedEmbedding prepareEmbeddingForStorage(std::span<const float> embedding,
                                                      std::string_view embeddingModelId);
  // floor(byteCount / 4) little-endian floats; trailing bytes are ignored, so a NULL, empty or
  // shorter-than-4-byte blob yields no element.
  static std::vector<float> decodeEmbeddingBlob(const void* bytes, std::size_t byteCount);
  // Single-precision dot product of two vectors of the same length.
  static float dotProduct(std::span<const float> first, std::span<const float> second);

  // ---- Chunk rows -------------------------------------------------------------------------------------

  // One chunk as the embedding stage reads it back.
  struct ChunkRow {
    std::int64_t itemId = 0;
    std::string content;
    std::vector<float> embedding;
    bool operator==(const ChunkRow&) const = default;
  };

  // Stored vectors and a query vector come from different embedding spaces; what() is the
  // user-facing description.
  class EmbeddingSpaceMismatchError : public std::runtime_error {
   public:
    EmbeddingSpaceMismatchError(std::string expectedModelId, std::int64_t expectedDimensions,
                                std::string foundModelId, std::int64_t foundDimensions);
    std::string expectedModelId;
    std::int64_t expectedDimensions;
    std::string foundModelId;
    std::int64_t foundDimensions;
  };

  // The item as the embedding stage read it when the stage began; a chunk is stored only while
  // the row still matches all of it.
  struct ExpectedItem {
    std::int64_t itemId = 0;
    std::string_view content;
    std::int64_t sourceId = 0;
    PipelineProcessingState state = PipelineProcessingState::embeddingInProgress;
    // ItemStore::computeContentHash(content), which a stage storing many chunks of one text works
    // out once; empty: worked out for each insert.
    std::string_view contentHash = {};
  };
  // One chunk to store, with the vector as the model returned it.
  struct NewChunk {
    std::int64_t chunkIndex = 0;
    std::string_view content;
    std::int64_t startToken = 0;
    std::int64_t endToken = 0;
    std::int64_t overlapPrev = 0;
    std::int64_t overlapNext = 0;
    std::span<const float> embedding;
  };

  // Write queue. Stores the chunk's row in the embedding space of the mode of the Set that owns the
  // expected source (the current Set's mode for a source of no Set), so tokens of a Set that was
  // switched away from still write vectors their own Set can search. The check and the write are
  // one statement: true when the row was stored; false, with nothing written, when the item has
  // gone, is marked deleted, moved to another source, changed text or left the expected state.
  // The text is checked by the hash every write of it keeps beside it, read from an index with the
  // other columns, so the check costs the same whatever the text's length; a row whose hash is
  // missing or not its text's (a file of an older version) gets its text's hash once, when the
  // text is the expected one. Throws DBWriteError under sub-names of the operation.
  bool insertItemChunkIfCurrentThrowing(const ExpectedItem& item, const NewChunk& chunk,
                                        std::string_view operation);
  // Write queue. Every chunk row of the item; deleting none is no error. The strict form throws
  // DBWriteError under the operation, the lenient one logs.
  void deleteChunksForItemThrowing(std::int64_t itemId, std::string_view operation);
  void deleteChunksForItem(std::int64_t itemId);
  // Read queues. The item's first chunks by chunk_index with decoded vectors; empty on failure.
  std::vector<ChunkRow> getChunksForItem(std::int64_t itemId, std::int64_t limit);
  // Any of the three queues (the write queue on its own connection). Whether the item has a chunk
  // row; false after a refused start-up and on any failure.
  bool hasChunksForItem(std::int64_t itemId);
  // Read queues. The chunk positions the item already has stored; empty on failure.
  std::set<std::int64_t> getChunkIndicesForItem(std::int64_t itemId);

  // ---- Dense retrieval --------------------------------------------------------------------------------

  // One chunk found by dense retrieval or loaded by id.
  struct DenseChunkHit {
    std::int64_t chunkId = 0;
    std::int64_t itemId = 0;
    std::string content;
    double score = 0;  // 1.0 for chunks loaded by id
    std::string title;
    bool operator==(const DenseChunkHit&) const = default;
  };

  // The domain of the database errors of the searches (PlatformError): code 2 when no connection
  // is open, code 3 when a scan statement cannot be prepared.
  static constexpr std::string_view kErrorDomain = "SourcesDatabase";

  // The best chunks by dot product with the normalised query, best first, at most limit; the
  // scope's chunks are scanned on the user-interface read queue and only the winners' texts are
  // read. Empty for an empty scope or query, a limit below 1 or a query that cannot be
  // normalised. A scanned chunk of another embedding space than the current Set's mode and the
  // query's length fails the whole search with EmbeddingSpaceMismatchError; database failures
  // throw PlatformError. Chunks of items marked deleted are not scanned.
  asio::awaitable<std::vector<DenseChunkHit>> denseChunkSearch(
      std::vector<std::string> namespaces, std::vector<float> queryEmbedding, std::int64_t limit,
      std::optional<ModifiedAtWindow> modifiedAtWindow = std::nullopt);
  // The same over the chunks of the given items (ids below 1 dropped, duplicates ignored).
  asio::awaitable<std::vector<DenseChunkHit>> denseChunkSearch(std::vector<std::int64_t> itemIds,
                                                               std::vector<float> queryEmbedding,
                                                               std::int64_t limit);
  // The chunks of the given ids in the order given (an id given twice comes twice, a missing one
  // not at all), each with score 1.0; empty on any failure. Never throws.
  asio::awaitable<std::vector<DenseChunkHit>> loadChunks(std::vector<std::int64_t> chunkIds);

 private:
  // Gives the row the expected text's hash when that is its text and its hash is another (or
  // none); whether it did.
  bool repairContentHash(sqlite3* db, const ExpectedItem& item, std::string_view contentHash,
                         const std::string& operation);

  SourcesDatabase& database_;
};

}  // namespace quorvel
