// The text chunker: where pieces are cut (the size limit, scalar boundaries, the preferred blank
// line, line end and space after the first 1024 bytes of a piece), their overlap and trimming, and
// the projection that replaces inline base64 data before cutting.
#include "pipeline/SmartChunker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/text/TextUtils.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The room is reserved once for the final size. Zero repetitions or an empty piece give an empty
// text.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The 42 is the item id handed to the chunker; it comes back as the second field of the expected
// chunks.
std::vector<Chunk> chunk(std::string_view text) { return SmartChunker().chunkWithOverlap(text, 42); }

// In UTF-8 a continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80: 0x9F gives
// 0x80 and is inside a scalar, 0xF0 gives 0xC0 and starts one. The end of the text is tested
// before the byte is read because there is no byte at that offset.
bool isScalarBoundary(std::string_view text, std::int64_t offset) {
  return offset == 0 || offset == static_cast<std::int64_t>(text.size()) ||
         (static_cast<unsigned char>(text[static_cast<std::size_t>(offset)]) & 0xC0) != 0x80;
}

// The first piece covers bytes 0 to 2048. The second starts 256 bytes before that end, at 1792,
// and runs to 3000, which makes 1208 bytes. The last two fields are the overlaps with the previous
// and the next piece, so the outer ones are 0.
TEST(SmartChunkerTest, AnUnbrokenTextIsCutAtTheSizeLimitWithTheOverlap) {
  const std::vector<Chunk> chunks = chunk(repeat("a", 3000));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Chunk{std::nullopt, 42, 0, repeat("a", 2048), 0, 2048, 0, 256}));
  EXPECT_EQ(chunks[1], (Chunk{std::nullopt, 42, 1, repeat("a", 1208), 1792, 3000, 256, 0}));
}

// Trimming touches the content only. The offsets keep describing the untrimmed piece: 0 to 29
// here, while the content has 25 bytes.
TEST(SmartChunkerTest, AShortTextIsOneTrimmedChunk) {
  const std::string text = "  Hello world.\n\nSecond line\t\n";
  const std::vector<Chunk> chunks = chunk(text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (Chunk{std::nullopt, 42, 0, "Hello world.\n\nSecond line", 0,
                              static_cast<std::int64_t>(text.size()), 0, 0}));
}

TEST(SmartChunkerTest, EmptyAndBlankTextsGiveNoChunk) {
  EXPECT_TRUE(chunk("").empty());
  EXPECT_TRUE(chunk(" \n\t ").empty());
  // These 6000 bytes are longer than one piece, so the rule for blank text also has to hold when
  // the text is cut several times.
  EXPECT_TRUE(chunk(repeat(" \n", 3000)).empty());
}

// The emoji takes bytes 2046 to 2049, across the limit of 2048. The cut moves back to 2046, and
// the overlap is counted from that real end: 2046 - 256 = 1790.
TEST(SmartChunkerTest, AScalarAcrossTheLimitStaysWholeInTheNextPiece) {
  const std::string text = repeat("a", 2046) + "😀" + repeat("b", 1000);
  const std::vector<Chunk> chunks = chunk(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].endToken, 2046);
  EXPECT_EQ(chunks[0].content, repeat("a", 2046));
  EXPECT_EQ(chunks[1].startToken, 1790);
  EXPECT_EQ(chunks[1].content, repeat("a", 256) + "😀" + repeat("b", 1000));
}

// The expected end is the offset just after the break. With 1499 letters and two line feeds the
// piece ends at 1501, although line ends at 1799 and 1999 would also fit below 2048. The no-break
// space has two bytes, so 1500 letters and that space end at 1502. Where no break qualifies, the
// limit of 2048 decides.
TEST(SmartChunkerTest, TheCutPrefersABlankLineThenALineEndThenASpaceAfterTheFirstKilobyte) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t firstEnd;
  };
  const std::vector<Case> cases = {
      {"a blank line wins over later line ends",
       repeat("a", 1499) + "\n\n" + repeat("b", 298) + "\n" + repeat("c", 199) + "\n" + repeat("d", 500),
       1501},
      {"a line end wins over later spaces",
       repeat("a", 1200) + "\n" + repeat("b", 300) + " " + repeat("c", 900), 1201},
      {"a line end before the first kilobyte is ignored",
       repeat("a", 500) + "\n" + repeat("b", 600) + " " + repeat("c", 2000), 1102},
      {"a sentence end counts like a space", repeat("a", 1500) + "!" + repeat("b", 1000), 1501},
      {"a no-break space is white space", repeat("a", 1500) + "\u00A0" + repeat("b", 1000), 1502},
      {"a blank line before the first kilobyte is ignored", repeat("a", 1000) + "\n\n" + repeat("b", 1500),
       2048},
      // The line feed at byte 1024 itself may end a piece; the blank line it closes does not count.
      {"a line end at the minimum cut", repeat("a", 1023) + "\n\n" + repeat("b", 1500), 1025},
  };
  for (const Case& c : cases) {
    const std::vector<Chunk> chunks = chunk(c.text);
    ASSERT_FALSE(chunks.empty()) << c.name;
    EXPECT_EQ(chunks[0].endToken, c.firstEnd) << c.name;
    // The shortest text of the table has 2402 bytes, more than one piece can hold, so there is a
    // second chunk to look at.
    EXPECT_EQ(chunks[1].startToken, c.firstEnd - 256) << c.name;
  }
}

TEST(SmartChunkerTest, ABlankPieceMakesNoChunkAndIndicesStayWithoutGaps) {
  const std::string text = repeat("a", 2000) + repeat(" ", 3000) + repeat("b", 2000);
  const std::vector<Chunk> chunks = chunk(text);
  // Five pieces are cut but four chunks remain: 0 to 2048, 1792 to 3840, the blank 3584 to 5000,
  // then 4744 to 6792 and 6536 to 7000. An index is given out only with a chunk, so the blank
  // piece uses none up.
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].index, static_cast<std::int64_t>(i));
  // The second piece starts at 1792, and the letters end at 2000: 208 of them are left once the
  // spaces behind are trimmed.
  EXPECT_EQ(chunks[1].content, repeat("a", 208));
  // The piece of spaces from 3584 to 5000 left no chunk: the next one starts 256 bytes before its end.
  EXPECT_EQ(chunks[2].startToken, 4744);
  // The piece 4744 to 6792 begins with 256 spaces. They lie before its first 1024 bytes are over,
  // so they offer no cut, and trimming leaves 2048 - 256 = 1792 letters.
  EXPECT_EQ(chunks[2].content, repeat("b", 1792));
  EXPECT_EQ(chunks[3].endToken, 7000);
  EXPECT_EQ(chunks[3].overlapNext, 0);
}

TEST(SmartChunkerTest, EveryPieceIsBoundedOverlapsItsPredecessorAndKeepsScalarsWhole) {
  // Words of one to four bytes a scalar, with every kind of break now and then.
  const std::vector<std::string> words = {"alpha", "Zürich", "日本語", "😀🎉",   "naïve", "x",
                                          "end.",  "what?",  "\n",     "\n\n", "\t",    "ok!"};
  // The seed is fixed and the standard prescribes the engine's number sequence, so the text is the
  // same in every run. Plain remainders are used because the results of the library's
  // distributions may differ between implementations.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 60'000) {
    text += words[random() % words.size()];
    // One separator in fifty, by chance, is 1500 letters long. Such a run can cover the whole
    // stretch between 1024 and 2048 where breaks are looked for, so cuts at the bare limit can
    // occur among the others.
    if (random() % 3 != 0) text += random() % 50 == 0 ? repeat("q", 1500) : " ";
  }
  const std::vector<Chunk> chunks = chunk(text);
  // Each further piece gains at most 2048 - 256 = 1792 bytes, so 60,000 bytes need at least 34
  // pieces.
  ASSERT_GT(chunks.size(), 30u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    EXPECT_EQ(c.index, static_cast<std::int64_t>(i));
    // The offsets may be checked against the original text because no word contains "data:", so
    // the projection changes nothing.
    EXPECT_TRUE(isScalarBoundary(text, c.startToken) && isScalarBoundary(text, c.endToken)) << i;
    EXPECT_LE(c.endToken - c.startToken, 2048) << i;
    EXPECT_EQ(c.content, trimWhitespaceAndNewlines(std::string_view(text).substr(
                             static_cast<std::size_t>(c.startToken),
                             static_cast<std::size_t>(c.endToken - c.startToken))))
        << i;
    if (i == 0) continue;
    const Chunk& previous = chunks[i - 1];
    // The starts must grow, or cutting would not end; the overlap is at most 256 bytes; and there
    // is no gap. The overlap may be shorter than 256 when the start has to avoid the middle of a
    // scalar. The gap check relies on there being no blank piece, after which a chunk may start
    // beyond its predecessor's end.
    EXPECT_GT(c.startToken, previous.startToken) << i;
    EXPECT_GE(c.startToken, previous.endToken - 256) << i;
    EXPECT_LT(c.startToken, previous.endToken) << i;
  }
  EXPECT_EQ(chunks.back().endToken, static_cast<std::int64_t>(text.size()));
}

// The 100,000 payload bytes would otherwise fill more than fifty pieces. The end offset of 36 adds
// up from 10 letters, 21 bytes of replacement text and 5 bytes of " tail".
TEST(SmartChunkerTest, InlineBase64DataIsReplacedBeforeCutting) {
  const std::string text = repeat("x", 10) + "data:image/png;base64," + repeat("A", 100'000) + " tail";
  const std::vector<Chunk> chunks = chunk(text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "xxxxxxxxxx[binary data omitted] tail");
  EXPECT_EQ(chunks[0].startToken, 0);
  // Offsets count the projected text.
  EXPECT_EQ(chunks[0].endToken, 36);
}

TEST(SmartChunkerTest, TheProjectionReplacesOnlyDataURIsWithAPayloadInReach) {
  // The marker ending at the 1024th scalar after "data:", with a two-byte filler.
  const std::string inReach = "data:" + repeat("é", 1024 - 5 - 8) + ";base64,QUJD";
  // The 5 scalars of "data:", the 8 of ";base64," and 1011 fillers make exactly 1024; one filler
  // more puts the marker out of reach. Since each filler takes two bytes, a count in bytes would
  // miss the marker in both texts.
  const std::string outOfReach = "data:" + repeat("é", 1024 - 5 - 8 + 1) + ";base64,QUJD";
  struct Case {
    const char* name;
    std::string text;
    std::string projected;
  };
  const std::vector<Case> cases = {
      {"upper case", "DATA:IMAGE/PNG;BASE64,QUJD end", "[binary data omitted] end"},
      {"no payload after the marker", "data:x;base64, y", "data:x;base64, y"},
      {"no marker at all", "see data: here", "see data: here"},
      {"marker in reach", inReach, "[binary data omitted]"},
      {"marker out of reach", outOfReach, outOfReach},
      {"payload of every base64 kind", "a data:;base64,Az09+/-_= b", "a [binary data omitted] b"},
      {"a mark rides with its payload character", "data:;base64,A\u0301B rest", "[binary data omitted] rest"},
      {"two URIs", "1 data:a;base64,QQ== 2 data:b;base64,Qg 3",
       "1 [binary data omitted] 2 [binary data omitted] 3"},
      // The marker in reach of the first "data:" ends that URI.
      {"a later data: inside the reach", "data:x data:;base64,QQ", "[binary data omitted]"},
      {"a later data: beyond the reach", "data:" + repeat("x", 1100) + " data:;base64,QQ",
       "data:" + repeat("x", 1100) + " [binary data omitted]"},
      {"empty", "", ""},
  };
  // Text that is not replaced has to come back byte for byte, hence the cases whose expected value
  // equals the input.
  for (const Case& c : cases) EXPECT_EQ(SmartChunker::embeddingProjection(c.text), c.projected) << c.name;
}

TEST(SmartChunkerTest, AnIllFormedRunOfBytesDoesNotStopTheCutting) {
  // Continuation bytes without a lead byte: no scalar boundary inside them.
  const std::string text = "a" + std::string(3000, '\x80') + repeat("b", 3000);
  // Going back from byte 2048 to a scalar boundary leads to 0 here, the start of the piece itself.
  // A cut there would be empty and make no progress. The test asks for no particular cut, only
  // that the chunker gets past the run and reaches the end of the text.
  const std::vector<Chunk> chunks = chunk(text);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().endToken, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(chunks.back().content.back(), 'b');
}

// The flag chooses the direction: true goes back to the start of the scalar, false goes on to its
// end. Offset 3 lies inside the emoji and gives 1 or 5. An offset on a boundary stays, and one
// past the end becomes the text's size, 6.
TEST(SmartChunkerTest, ScalarIndexMovesToTheNearestBoundaryAndClamps) {
  const std::string text = "a😀b";  // the emoji takes bytes 1 to 4
  EXPECT_EQ(SmartChunker::scalarIndex(text, 1, true), 1u);
  EXPECT_EQ(SmartChunker::scalarIndex(text, 3, true), 1u);
  EXPECT_EQ(SmartChunker::scalarIndex(text, 3, false), 5u);
  EXPECT_EQ(SmartChunker::scalarIndex(text, 99, true), 6u);
  EXPECT_EQ(SmartChunker::scalarIndex(text, 0, false), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
