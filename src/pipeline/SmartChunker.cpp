#include "pipeline/SmartChunker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr std::string_view kDataURIScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

char asciiLower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

// The first occurrence of the lower-case ASCII needle at or after from, in any letter case.
std::size_t findIgnoringCase(std::string_view text, std::size_t from, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t at = from; at <= last; ++at) {
    if (asciiLower(text[at]) != needle[0]) continue;
    std::size_t matched = 1;
    while (matched < needle.size() && asciiLower(text[at + matched]) == needle[matched]) ++matched;
    if (matched == needle.size()) return at;
  }
  return std::string_view::npos;
}

// The scalar starting at offset; a malformed sequence reads as U+FFFD. Decoded from a window of at
// most four bytes, so that offsets of any size stay within ICU's 32-bit indices.
char32_t scalarAt(std::string_view text, std::size_t offset, std::size_t& next) {
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - offset));
  std::int32_t index = 0;
  UChar32 c = 0;
  U8_NEXT(text.data() + offset, index, window, c);
  next = offset + static_cast<std::size_t>(index);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t previousScalarStart(std::string_view text, std::size_t offset) {
  std::size_t at = offset - 1;
  while (at > 0 && isUtf8Continuation(text[at])) --at;
  return at;
}

// Whether the scalar belongs to the user-perceived character before it: a combining mark, a
// spacing mark or a zero-width joiner.
bool extendsCharacter(char32_t scalar) {
  const auto property = u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return property == U_GCB_EXTEND || property == U_GCB_ZWJ || property == U_GCB_SPACING_MARK;
}

// The end of the payload that starts at from: characters whose first scalar may belong to base64,
// each with the marks that extend it; from itself when there is none.
std::size_t base64PayloadEnd(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    std::size_t next = end;
    if (!SmartChunker::isBase64PayloadScalar(scalarAt(text, end, next))) break;
    end = next;
    while (end < text.size()) {
      std::size_t afterMark = end;
      if (!extendsCharacter(scalarAt(text, end, afterMark))) break;
      end = afterMark;
    }
  }
  return end;
}

// Whether [from, to) holds at most limit scalars.
bool withinScalars(std::string_view text, std::size_t from, std::size_t to, std::size_t limit) {
  if (to - from <= limit) return true;
  // A scalar takes at most four bytes.
  if (to - from > 4 * limit) return false;
  std::size_t scalars = 0;
  for (std::size_t at = from; at < to; ++at) scalars += isUtf8Continuation(text[at]) ? 0 : 1;
  return scalars <= limit;
}

// White space (the Unicode property, line ends included) or ".", "!" or "?"; ASCII without a look-up.
bool isSpaceOrSentenceEnd(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80)
    return lead == ' ' || (lead >= '\t' && lead <= '\r') || lead == '.' || lead == '!' || lead == '?';
  std::size_t next = offset;
  return u_isUWhiteSpace(static_cast<UChar32>(scalarAt(text, offset, next)));
}

}  // namespace

bool SmartChunker::isBase64PayloadScalar(char32_t scalar) {
  return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z') ||
         (scalar >= U'0' && scalar <= U'9') || scalar == U'+' || scalar == U'/' || scalar == U'-' ||
         scalar == U'_' || scalar == U'=';
}

std::string SmartChunker::embeddingProjection(std::string_view text) {
  if (text.empty()) return std::string();
  std::string projected;
  projected.reserve(std::min(text.size(), kProjectionReserveLimit));
  // The first ";base64," at or after the current "data:", kept between "data:"s so that a text full
  // of "data:" without base64 is still searched once.
  std::size_t marker = std::string_view::npos;
  bool markerSearched = false;
  std::size_t position = 0;
  for (;;) {
    const std::size_t data = findIgnoringCase(text, position, kDataURIScheme);
    if (data == std::string_view::npos) {
      projected.append(text.substr(position));
      return projected;
    }
    if (!markerSearched || (marker != std::string_view::npos && marker < data)) {
      marker = findIgnoringCase(text, data, kBase64Marker);
      markerSearched = true;
    }
    // Where the payload of this URI ends; none when it has no payload to replace.
    std::optional<std::size_t> payloadEnd;
    if (marker != std::string_view::npos) {
      const std::size_t payloadStart = marker + kBase64Marker.size();
      if (withinScalars(text, data, payloadStart, kBase64MarkerSearchScalars)) {
        const std::size_t end = base64PayloadEnd(text, payloadStart);
        if (end > payloadStart) payloadEnd = end;
      }
    }
    if (payloadEnd) {
      projected.append(text.substr(position, data - position));
      projected.append(kBinaryDataMarker);
      position = *payloadEnd;
    } else {
      projected.append(text.substr(position, data + 1 - position));
      position = data + 1;
    }
  }
}

std::size_t SmartChunker::scalarIndex(std::string_view text, std::size_t utf8Offset, bool roundingDown) {
  std::size_t offset = std::min(utf8Offset, text.size());
  while (offset > 0 && offset < text.size() && isUtf8Continuation(text[offset])) {
    if (roundingDown) {
      --offset;
    } else {
      ++offset;
    }
  }
  return offset;
}

std::size_t SmartChunker::preferredBoundary(std::string_view text, std::size_t start,
                                            std::size_t desiredEnd) {
  if (desiredEnd >= text.size()) return text.size();
  const std::size_t minimumCut = scalarIndex(text, start + kMinimumPreferredCutBytes, false);
  if (minimumCut >= desiredEnd) return desiredEnd;

  // A blank line: its second line feed starts after the minimum cut.
  for (std::size_t p = desiredEnd;;) {
    const std::size_t before = previousScalarStart(text, p);
    if (before <= minimumCut) break;
    if (text[before] == '\n' && text[before - 1] == '\n') return p;
    p = before;
  }
  // A line end, which may start at the minimum cut itself.
  for (std::size_t p = desiredEnd;;) {
    const std::size_t before = previousScalarStart(text, p);
    if (before < minimumCut) break;
    if (text[before] == '\n') return p;
    p = before;
  }
  // White space, a line end of another kind or the end of a sentence.
  for (std::size_t p = desiredEnd;;) {
    const std::size_t before = previousScalarStart(text, p);
    if (before < minimumCut) break;
    if (isSpaceOrSentenceEnd(text, before)) return p;
    p = before;
  }
  return desiredEnd;
}

std::vector<Chunk> SmartChunker::chunkWithOverlap(std::string_view text, std::int64_t noteId) const {
  const std::string projected = embeddingProjection(text);
  const std::size_t length = projected.size();
  std::vector<Chunk> chunks;
  if (length == 0) return chunks;

  std::size_t start = 0;
  for (;;) {
    const std::size_t desired = start + std::min(length - start, chunkSize);
    const std::size_t desiredEnd = scalarIndex(projected, desired, true);
    const std::size_t startPosition = scalarIndex(projected, start, false);
    std::size_t cut = preferredBoundary(projected, startPosition, desiredEnd);
    if (cut <= startPosition) cut = desiredEnd;
    if (cut <= start) cut = scalarIndex(projected, std::min(desired, length), true);

    std::string content =
        trimWhitespaceAndNewlines(std::string_view(projected).substr(startPosition, cut - startPosition));
    if (!content.empty()) {
      const auto span = static_cast<std::int64_t>(cut - start);
      const auto overlap = std::min(span, static_cast<std::int64_t>(overlapSize));
      Chunk chunk;
      chunk.noteId = noteId;
      chunk.index = static_cast<std::int64_t>(chunks.size());
      chunk.content = std::move(content);
      chunk.startToken = static_cast<std::int64_t>(start);
      chunk.endToken = static_cast<std::int64_t>(cut);
      chunk.overlapPrev = chunks.empty() ? 0 : overlap;
      chunk.overlapNext = cut >= length ? 0 : overlap;
      chunks.push_back(std::move(chunk));
    }
    if (cut >= length) return chunks;

    const std::size_t reachBack = cut > overlapSize ? cut - overlapSize : 0;
    std::size_t next = scalarIndex(projected, std::max(reachBack, start + 1), false);
    if (next <= start) next = cut;
    if (next >= length) return chunks;
    start = next;
  }
}

}  // namespace quorvel
