// Cuts an item's text into overlapping pieces of bounded size for the embedding stage. Inline base64
// data (data URIs) is first replaced by a short marker, so a pasted image does not become hundreds
// of meaningless chunks. Sizes and offsets are UTF-8 bytes of that projected text; no cut falls
// inside a scalar, and within the size limit a cut prefers a blank line, then a line end, then white
// space or a sentence end, never within the first 1024 bytes of a piece. Pure: no state between
// calls, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One overlapping piece of an item's text.
struct Chunk {
  // The row id in the store; the chunker never sets it.
  std::optional<std::int64_t> id;
  std::int64_t noteId = 0;
  // Position among the chunks of the text, from 0, without gaps.
  std::int64_t index = 0;
  // The piece, trimmed of white space and line ends at both ends.
  std::string content;
  // UTF-8 byte offsets of the untrimmed piece in the projected text (not token counts), end
  // exclusive.
  std::int64_t startToken = 0;
  std::int64_t endToken = 0;
  // 0 for the first chunk, else min(endToken - startToken, 256).
  std::int64_t overlapPrev = 0;
  // 0 for the piece that reaches the end of the text, else min(endToken - startToken, 256).
  std::int64_t overlapNext = 0;

  bool operator==(const Chunk&) const = default;
};

class SmartChunker {
 public:
  static constexpr std::string_view kBinaryDataMarker = "[binary data omitted]";
  // A preferred cut lies at least this far after the piece's start.
  static constexpr std::size_t kMinimumPreferredCutBytes = 1024;
  // How far after "data:" its ";base64," may end, in Unicode scalars.
  static constexpr std::size_t kBase64MarkerSearchScalars = 1024;
  // The projection's output capacity reserved up front, at most.
  static constexpr std::size_t kProjectionReserveLimit = 1'048'576;

  // Largest piece in bytes before trimming, and how far the next piece reaches back.
  const std::size_t chunkSize = 2048;
  const std::size_t overlapSize = 256;

  // The chunks of the text, in order; none for an empty or blank text.
  std::vector<Chunk> chunkWithOverlap(std::string_view text, std::int64_t noteId) const;

  // The text with each data URI whose ";base64," follows "data:" (either in any letter case) within
  // the search window and is followed by payload replaced, URI and payload, by the marker.
  static std::string embeddingProjection(std::string_view text);
  // The offset clamped to the text, moved to the nearest scalar boundary in the given direction.
  static std::size_t scalarIndex(std::string_view text, std::size_t utf8Offset, bool roundingDown);
  // Where a piece starting at start should end, at or before desiredEnd (both scalar boundaries).
  static std::size_t preferredBoundary(std::string_view text, std::size_t start, std::size_t desiredEnd);
  // A-Z, a-z, 0-9, "+", "/", "-", "_" and "=".
  static bool isBase64PayloadScalar(char32_t scalar);
};

}  // namespace quorvel
