// The reasoning tail of the thinking indicator: blank fragments, the line and character limits and
// how a cut lands on a line start.
#include "knowledge/chat/ChatReasoningTextBuffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Buffer = ChatReasoningTextBuffer;

std::string numberedLines(int count) {
  std::string text;
  for (int line = 1; line <= count; ++line) {
    if (line > 1) text += '\n';
    text += "line " + std::to_string(line);
  }
  return text;
}

TEST(ChatReasoningTextBuffer, BlankFragmentsChangeNothingAndOthersAreKeptAsGiven) {
  Buffer buffer(18, 4000);
  EXPECT_EQ(buffer.append("  \n"), std::nullopt);
  EXPECT_EQ(buffer.append(" a"), " a");
  EXPECT_EQ(buffer.append("\t"), std::nullopt);
  EXPECT_EQ(buffer.append("\nb"), " a\nb");
}

TEST(ChatReasoningTextBuffer, KeepsTheLastLinesThenTheLastCharacters) {
  EXPECT_EQ(Buffer::visibleTail(numberedLines(20), 18, 4000),
            numberedLines(20).substr(std::string("line 1\nline 2\n").size()));
  // A final line feed ends in an empty last line.
  EXPECT_EQ(Buffer::visibleTail("a\nb\nc\n", 2, 4000), "c\n");

  const std::string noLineFeed(5000, 'x');
  EXPECT_EQ(Buffer::visibleTail(noLineFeed, 18, 4000), std::string(4000, 'x'));
  // The only line feed is the last character: everything before it is dropped.
  EXPECT_EQ(Buffer::visibleTail(std::string(4500, 'x') + "\n", 18, 4000), "");
  // A tail that starts with a line feed comes back whole.
  const std::string startsWithLineFeed = "\n" + std::string(3999, 'y');
  EXPECT_EQ(Buffer::visibleTail(std::string(10, 'x') + startsWithLineFeed, 18, 4000), startsWithLineFeed);
  // A cut inside a line starts at the next line.
  EXPECT_EQ(Buffer::visibleTail("abcdef\nxy", 18, 5), "xy");

  // CR LF is one character and no line feed; an accented letter is one character.
  EXPECT_EQ(Buffer::visibleTail("a\r\nb\r\nc", 1, 4000), "a\r\nb\r\nc");
  EXPECT_EQ(Buffer::visibleTail("ab\r\nc", 18, 3), "b\r\nc");
  EXPECT_EQ(Buffer::visibleTail("xe\xCC\x81", 18, 1), "e\xCC\x81");

  // Limits of 0 or below act as 1.
  EXPECT_EQ(Buffer::visibleTail("a\nbc", 0, -3), "c");
  EXPECT_EQ(Buffer::visibleTail("short", 18, 4000), "short");
}

TEST(ChatReasoningTextBuffer, StorageNeverHoldsMoreThanItsTail) {
  Buffer buffer(2, 4000);
  buffer.append("one\ntwo\nthree");
  EXPECT_EQ(buffer.append(" four"), "two\nthree four");
  EXPECT_EQ(buffer.append("\nfive"), "three four\nfive");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
