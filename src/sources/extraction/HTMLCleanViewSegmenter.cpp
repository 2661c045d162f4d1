#include "sources/extraction/HTMLCleanViewSegmenter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// Every ASCII character but the carriage return is a character of its own (a carriage return
// followed by a line feed is one), so such text needs no boundary analysis.
bool isPlainAscii(std::string_view text) {
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0x80) != 0 || byte == '\r') return false;
  }
  return true;
}

// Walks the character boundaries of UTF-8 text, one after the other. Two ASCII code points are
// always separate characters (but for a carriage return before a line feed), so the walk steps over
// those itself and asks ICU only from a known boundary before other text; the ICU iterator is made
// on first need and kept for later texts. A UTF-8 UText reports byte offsets, so boundaries cut the
// text without conversion.
class CharacterWalker {
 public:
  CharacterWalker() = default;
  ~CharacterWalker() {
    // The iterator refers to the UText, so it goes first.
    iterator_.reset();
    if (utext_ != nullptr) utext_close(utext_);
  }
  CharacterWalker(const CharacterWalker&) = delete;
  CharacterWalker& operator=(const CharacterWalker&) = delete;

  // Starts over at the beginning of text, which must outlive the walk.
  void reset(std::string_view text) {
    text_ = text;
    position_ = 0;
    limit_ = text.size();
    attached_ = false;
  }

  // The byte offset where the next character ends; nothing after the last.
  std::optional<std::size_t> next() {
    const std::size_t size = limit_;
    if (position_ >= size) return std::nullopt;
    const auto current = static_cast<unsigned char>(text_[position_]);
    if (current < 0x80) {
      if (position_ + 1 == size) return position_ = size;
      const auto following = static_cast<unsigned char>(text_[position_ + 1]);
      if (following < 0x80 && !(current == '\r' && following == '\n')) return ++position_;
    }
    if (attach()) {
      position_ = icuBoundaryAfter(static_cast<std::int32_t>(position_));
      return position_;
    }
    // Without ICU, code points stand in for characters.
    auto offset = static_cast<std::int32_t>(position_);
    U8_FWD_1(text_.data(), offset, static_cast<std::int32_t>(size));
    position_ = static_cast<std::size_t>(offset);
    return position_;
  }

  // The characters of text, counting no further than cap. Starts over with text.
  std::int64_t countUpTo(std::string_view text, std::int64_t cap) {
    if (isPlainAscii(text)) return std::min<std::int64_t>(static_cast<std::int64_t>(text.size()), cap);
    reset(text);
    std::int64_t count = 0;
    while (count < cap && next()) ++count;
    return count;
  }

 private:
  // The iterator's next boundary after at, itself a boundary. Stepping on from where the iterator
  // stands is cheap; moving it elsewhere costs a search, worth it only past a long ASCII stretch.
  std::size_t icuBoundaryAfter(std::int32_t at) {
    constexpr std::int32_t kCatchUpBytes = 64;
    std::int32_t current = iterator_->current();
    if (current > at || at - current > kCatchUpBytes) {
      current = iterator_->following(at);
    } else {
      while (current != icu::BreakIterator::DONE && current <= at) current = iterator_->next();
    }
    return current == icu::BreakIterator::DONE ? limit_ : static_cast<std::size_t>(current);
  }

  bool attach() {
    if (attached_) return usable_;
    attached_ = true;
    usable_ = false;
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(utext_, text_.data(), static_cast<std::int64_t>(text_.size()), &status);
    if (U_FAILURE(status)) return false;
    if (!iterator_) {
      iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status) || !iterator_) {
        iterator_.reset();
        return false;
      }
    }
    iterator_->setText(utext_, status);
    usable_ = U_SUCCESS(status);
    return usable_;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t limit_ = 0;
  bool attached_ = false;
  bool usable_ = false;
  UText* utext_ = nullptr;
  std::unique_ptr<icu::BreakIterator> iterator_;
};

bool isSpaceOrTab(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

// Spaces (every space separator) and tabs cut from both ends; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (!isSpaceOrTab(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(text.data(), begin, previous, c);
    if (!isSpaceOrTab(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// "^\d+\.\s+": decimal digits of any script, a full stop, then at least one white-space character.
// Written out because it is asked of nearly every line of texts of up to a million characters.
bool startsWithNumberedItem(std::string_view line) {
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t offset = 0;
  int digits = 0;
  UChar32 c = 0;
  while (offset < length) {
    std::int32_t next = offset;
    U8_NEXT(line.data(), next, length, c);
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) break;
    ++digits;
    offset = next;
  }
  if (digits == 0 || offset >= length || line[static_cast<std::size_t>(offset)] != '.') return false;
  ++offset;
  if (offset >= length) return false;
  U8_NEXT(line.data(), offset, length, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string normalizeLineEnds(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normalized.push_back(text[i]);
      continue;
    }
    normalized.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return normalized;
}

bool isPieceBreak(std::string_view character) {
  return character == "." || character == "!" || character == "?" || character == "\n";
}

}  // namespace

bool isHTMLCleanViewJunkType(std::string_view junkType) {
  return std::find(kHTMLCleanViewJunkTypes.begin(), kHTMLCleanViewJunkTypes.end(), junkType) !=
         kHTMLCleanViewJunkTypes.end();
}

std::int64_t htmlCleanViewCharacterCount(std::string_view text) {
  // The labeller counts every block and message; one iterator per thread serves them all.
  thread_local CharacterWalker walker;
  return walker.countUpTo(text, std::numeric_limits<std::int64_t>::max());
}

std::string HTMLCleanViewSegmenter::blockId(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "b" + digits;
}

HTMLCleanViewSegmenter::BlockKind HTMLCleanViewSegmenter::blockKind(std::string_view line) {
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ") ||
      startsWithNumberedItem(line)) {
    return BlockKind::list;
  }
  if (line.find('|') != std::string_view::npos) return BlockKind::table;
  if (line.starts_with('>')) return BlockKind::quote;
  return BlockKind::paragraph;
}

bool HTMLCleanViewSegmenter::isStandaloneLine(std::string_view line) {
  return line.starts_with('#') || line.starts_with('>') || line.find('|') != std::string_view::npos;
}

std::vector<std::string> HTMLCleanViewSegmenter::splitLongBlock(std::string_view block) {
  const auto limit = static_cast<std::size_t>(kPieceLimit);
  // Every character takes at least one byte.
  if (block.size() <= limit) return {std::string(block)};

  // One walk over the block's characters. The rest r is block[start, block.size()); ends holds the
  // ends of its first characters, as many as the next cut needs (plain ASCII needs no list: its
  // characters are its bytes). Only r's first character may begin inside a character of the walk
  // (where trimming cut one apart); every later boundary is the block's own, because white space
  // never joins the characters that follow it.
  const bool ascii = isPlainAscii(block);
  CharacterWalker walker;
  walker.reset(block);
  std::deque<std::size_t> ends;
  std::size_t start = 0;
  const auto gather = [&](std::size_t wanted) {
    if (ascii) return block.size() - start >= wanted;
    while (ends.size() < wanted) {
      const std::optional<std::size_t> end = walker.next();
      if (!end) return false;
      if (*end > start) ends.push_back(*end);
    }
    return true;
  };
  const auto endOf = [&](std::size_t i) { return ascii ? start + i + 1 : ends[i]; };
  const auto characterAt = [&](std::size_t i) {
    const std::size_t from = i == 0 ? start : endOf(i - 1);
    return block.substr(from, endOf(i) - from);
  };

  std::vector<std::string> pieces;
  // While r has more than limit characters.
  while (gather(limit + 1)) {
    std::size_t pieceLength = limit;
    for (std::size_t p = limit - 1; p >= static_cast<std::size_t>(kPieceBreakFloor); --p) {
      if (isPieceBreak(characterAt(p))) {
        pieceLength = p + 1;
        break;
      }
    }
    const std::size_t pieceEnd = endOf(pieceLength - 1);
    const std::string_view piece = trimmedView(block.substr(start, pieceEnd - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    const std::string_view rest = trimmedView(block.substr(pieceEnd));
    if (rest.empty()) return pieces;
    start = static_cast<std::size_t>(rest.data() - block.data());
    while (!ends.empty() && ends.front() <= start) ends.pop_front();
  }
  pieces.emplace_back(block.substr(start));
  return pieces;
}

std::vector<HTMLCleanViewBlock> HTMLCleanViewSegmenter::segment(std::string_view text) {
  std::string normalizedStorage;
  std::string_view normalized = text;
  if (text.find('\r') != std::string_view::npos) {
    normalizedStorage = normalizeLineEnds(text);
    normalized = normalizedStorage;
  }

  CharacterWalker walker;
  // Ranges of the normalised text.
  std::vector<std::string_view> gathered;
  // The lines being gathered always follow one another in the text, so they are one range of it.
  bool gathering = false;
  std::size_t currentStart = 0;
  std::size_t currentEnd = 0;
  BlockKind currentKind = BlockKind::paragraph;
  // The characters of the gathered lines joined by line feeds, counted no further than just past
  // the limit (a line feed always separates characters, so the counts add up).
  std::int64_t currentCharacters = 0;
  bool insideFence = false;

  const auto flush = [&] {
    if (!gathering) return;
    const std::string_view joined = trimmedView(normalized.substr(currentStart, currentEnd - currentStart));
    if (!joined.empty()) gathered.push_back(joined);
    gathering = false;
  };
  const auto append = [&](std::size_t start, std::size_t end) {
    if (!gathering) {
      gathering = true;
      currentStart = start;
    }
    currentEnd = end;
  };

  const auto takeLine = [&](std::size_t start, std::size_t end) {
    const std::string_view line = normalized.substr(start, end - start);
    const std::string_view t = trimSpacesAndTabs(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      append(start, end);
      if (insideFence) flush();
      insideFence = !insideFence;
      return;
    }
    if (insideFence) {
      append(start, end);
      return;
    }
    if (t.empty()) {
      flush();
      return;
    }
    if (isStandaloneLine(t)) {
      flush();
      gathered.push_back(trimmedView(t));
      return;
    }
    // Fenced lines are always flushed before a line reaches this point, so the gathered lines here
    // were all taken by this rule and currentKind is the kind of the first of them.
    const BlockKind kind = blockKind(t);
    if (gathering && (kind != currentKind || currentCharacters > kGatherLimit)) flush();
    if (!gathering) {
      currentKind = kind;
      currentCharacters = walker.countUpTo(line, kGatherLimit + 1);
    } else {
      currentCharacters += 1 + walker.countUpTo(line, kGatherLimit - currentCharacters);
    }
    append(start, end);
  };

  std::size_t position = 0;
  while (true) {
    const std::size_t lineFeed = normalized.find('\n', position);
    const std::size_t end = lineFeed == std::string_view::npos ? normalized.size() : lineFeed;
    takeLine(position, end);
    if (lineFeed == std::string_view::npos) break;
    position = lineFeed + 1;
  }
  flush();

  std::vector<HTMLCleanViewBlock> blocks;
  blocks.reserve(gathered.size());
  for (const std::string_view gatheredText : gathered) {
    for (std::string& piece : splitLongBlock(gatheredText)) {
      blocks.push_back({blockId(static_cast<std::int64_t>(blocks.size()) + 1), std::move(piece)});
    }
  }
  return blocks;
}

}  // namespace quorvel
