// Copying without citations: which links and markers go, what stays, how lines are rejoined; and
// the items a rendered page cites, with file links looked up in a real database.
#include "knowledge/chat/CitationCopyFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Formatter = CitationCopyFormatter;
using testing_support::awaitResult;
using testing_support::TestDatabase;

TEST(CitationCopyFormatter, StripsCitationLinksAndMarkers) {
  struct Case {
    std::string name;
    std::string text;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {"plain marker", "Rain fell [#3].", "Rain fell."},
      {"timed marker with hours", "See [#2 @ 1:05:09] there", "See there"},
      {"escaped brackets", "A \\[#4\\] and [\\[#5\\]] b", "A \\[#4\\] and b"},
      {"marker alone on its line takes the line break before it", "Line one\n[#1]\nLine two",
       "Line one\nLine two"},
      {"marker followed by a parenthesis stays", "Keep [#1](x) here", "Keep [#1](x) here"},
      {"linkified marker", "Done [\\[#3\\]](<quorvel-chat-citation://citation/12>).", "Done."},
      {"select-item link", "Go [#1](tessaro://select-item?id=4) now", "Go now"},
      {"item page on any host", "Read [#2](https://host.example:8080/item/9)", "Read"},
      {"server path", "Read [#2](/item/9)", "Read"},
      {"other web page stays", "Read [#2](https://host.example/page/9)",
       "Read [#2](https://host.example/page/9)"},
      {"ordinary link stays", "A [site](https://example.com) b", "A [site](https://example.com) b"},
      {"first time field has at most two digits", "x [#1 @ 123:45]", "x [#1 @ 123:45]"},
      {"trailing blanks of every line", "a [#1]  \nb\t\t\nc ", "a\nb\nc"},
      {"a CR LF pair is one line end",
       "a [#1]\r\nb\rc\xE2\x80\xA8"
       "d",
       "a\nb\nc\nd"},
      {"nothing to strip", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Formatter::stripCitations(c.text), c.stripped) << c.name;
  }
}

TEST(CitationCopyFormatter, RemovableCitationsAreThoseStrippingWouldDrop) {
  EXPECT_FALSE(Formatter::hasRemovableCitations("No markers here.\n"));
  EXPECT_FALSE(Formatter::hasRemovableCitations("[site](https://example.com) and [#1](x)"));
  // Trailing blanks alone do not count: only links and markers are citations.
  EXPECT_FALSE(Formatter::hasRemovableCitations("line  \nline"));
  EXPECT_TRUE(Formatter::hasRemovableCitations("At [#1 @ 1:02:03]"));
  EXPECT_TRUE(Formatter::hasRemovableCitations("[#1](quorvel-chat-citation://citation/1)"));
}

TEST(CitationCopyFormatter, CitedItemsOfALinkifiedPage) {
  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, metadata_json, deleted) VALUES"
        " (21, 1, 'a', 'a.md', '{\"filepath\":\"/notes/a.md\"}', 0);",
        "citation.test");
  });
  const std::string page =
      "One [\\[#1\\]](<quorvel-chat-citation://citation/7>) and [file](file:///notes/a.md), "
      "[#2](quorvel-chat-citation://citation/7), [x](tessaro://select-item?id=9), [y](not a url) "
      "[z](file:///notes/missing.md) [again](quorvel://select-item?id=21)";
  EXPECT_EQ(awaitResult(Formatter::citedItemIds(page, db.db())), (std::vector<std::int64_t>{7, 21, 9}));
  EXPECT_TRUE(awaitResult(Formatter::citedItemIds("", db.db())).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
