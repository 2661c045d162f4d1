// The deterministic half of the clean reading view: a page's stored text cut into numbered blocks,
// and the two values the labeller, the label cache and the display share. Stored labels name
// blocks only by id and the blocks are rebuilt from the item's text on every display, export and
// labelling run, so the same text must always give the same blocks with the same ids; any change to
// these rules is a new segmenter version.
//
// Every count and position here is in user-perceived characters (extended grapheme clusters).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct HTMLCleanViewBlock {
  // "b" and the 1-based number, zero-padded to at least four digits ("b0001", "b12345").
  std::string id;
  // Trimmed of white space and line breaks; never empty.
  std::string text;

  friend bool operator==(const HTMLCleanViewBlock&, const HTMLCleanViewBlock&) = default;
};

// One block the model judged to be junk.
struct HTMLCleanViewLabel {
  std::string blockId;
  // One of kHTMLCleanViewJunkTypes.
  std::string junkType;
  // 0.85 to 1.0 in every label that is kept.
  double confidence = 0;

  friend bool operator==(const HTMLCleanViewLabel&, const HTMLCleanViewLabel&) = default;
};

// The junk types, in the order the instructions describe them. The type never changes how a block
// is treated: every kept label removes its block.
inline constexpr std::array<std::string_view, 9> kHTMLCleanViewJunkTypes = {
    "nav", "footer", "cookie", "ad", "newsletter_promo", "app_shell", "related", "duplicate", "technical"};

// Labels below this are dropped wherever labels are read: model answers, merges and the cache.
inline constexpr double kHTMLCleanViewMinimumConfidence = 0.85;

bool isHTMLCleanViewJunkType(std::string_view junkType);

// The user-perceived characters of the text. ASCII without carriage returns is counted by its bytes,
// which keeps the counts of block texts, prompts and replies cheap.
std::int64_t htmlCleanViewCharacterCount(std::string_view text);

class HTMLCleanViewSegmenter {
 public:
  HTMLCleanViewSegmenter() = delete;

  // Lines gathered into one block stop growing once they pass this many characters.
  static constexpr std::int64_t kGatherLimit = 800;
  // Blocks longer than this are cut into pieces of at most this size...
  static constexpr std::int64_t kPieceLimit = 1'800;
  // ...at the last sentence end or line feed at or after this position, when there is one.
  static constexpr std::int64_t kPieceBreakFloor = 1'500;

  // The blocks of the text in text order, numbered from "b0001". Linear in the text.
  static std::vector<HTMLCleanViewBlock> segment(std::string_view text);

  // The id of the block with this 1-based number.
  static std::string blockId(std::int64_t number);

 private:
  enum class BlockKind { list, table, quote, paragraph };

  // line: already trimmed of spaces and tabs.
  static BlockKind blockKind(std::string_view line);
  static bool isStandaloneLine(std::string_view line);
  static std::vector<std::string> splitLongBlock(std::string_view block);
};

}  // namespace quorvel
