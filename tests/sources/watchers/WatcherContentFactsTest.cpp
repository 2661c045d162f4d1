// The pure pieces the batch upserts use per file: the front-matter title, the stored content hash
// and the path extension.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/files/PathExtension.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "sources/indexing/StoredContentHash.h"
#include "sources/watchers/MarkdownFrontmatter.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::queryText;
using testing_support::TestDatabase;

// Each row pairs a whole file content with the title expected from it, nullopt meaning no usable
// title. The block counts only if the very first line opens it and a later line closes it, so a
// title followed by no closing line is ignored. Quotes come off only as a matching pair around the
// value: "X" in single quotes gives X, while a value that is one lone quote stays as it is.
TEST(MarkdownFrontmatterTitle, ReadsTheTitleFieldOfTheFrontMatter) {
  struct Row {
    std::string name;
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"double quotes", "---\ntitle: \"My Note\"\n---\nBody", "My Note"},
      {"single quotes, spaced name in any case", "---\nTitle : 'X'\n---", "X"},
      {"CRLF line ends", "---\r\ntitle: \"My Note\"\r\n---\r\nBody", "My Note"},
      {"lone CR line ends", "---\rtitle: Plain\r---", "Plain"},
      {"unicode line separators", "---\u2028title: Sep\u2029---", "Sep"},
      {"unquoted, trimmed", "---\ntitle:   Spaced out  \n---", "Spaced out"},
      {"colon in the value", "---\ntitle: A: B\n---", "A: B"},
      {"other fields, comments and blank lines first",
       "---\n# title: no\n\nauthor: me\nnocolon\ntitle: Yes\n---", "Yes"},
      {"the first title line counts", "---\ntitle: One\ntitle: Two\n---", "One"},
      {"mismatched quotes stay", "---\ntitle: \"X'\n---", "\"X'"},
      {"a lone double quote", "---\ntitle: \"\n---", "\""},
      {"a lone single quote", "---\ntitle: '\n---", "'"},
      {"empty value", "---\ntitle:\n---", std::nullopt},
      {"empty quoted value", "---\ntitle: \"\"\n---", std::nullopt},
      {"an empty first title line ends the search", "---\ntitle:  \ntitle: Later\n---", std::nullopt},
      {"title after the closing line", "---\nauthor: me\n---\ntitle: X", std::nullopt},
      {"empty first line", "\n---\ntitle: X\n---", std::nullopt},
      {"indented opening line", " ---\ntitle: X\n---", std::nullopt},
      {"no closing line", "---\ntitle: X\nmore", std::nullopt},
      {"empty front matter", "---\n---\ntitle: X", std::nullopt},
      {"fewer than three lines", "---\ntitle: X", std::nullopt},
      {"empty content", "", std::nullopt},
  };
  // The row name is streamed so that a failure tells which content broke, and EXPECT lets the
  // remaining rows still run.
  for (const Row& row : rows) EXPECT_EQ(markdownFrontmatterTitle(row.content), row.expected) << row.name;
}

TEST(StoredContentHash, HashesWhatTheItemStoreStores) {
  EXPECT_EQ(computeStoredContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Embedded image data is replaced by [image] before hashing, so contents that differ only in
  // those bytes hash alike. The HTML form below matches in upper case and with another attribute
  // before src.
  EXPECT_EQ(computeStoredContentHash("A ![x](data:image/png;base64,AAA) B"),
            computeStoredContentHash("A [image] B"));
  EXPECT_EQ(computeStoredContentHash("A <IMG alt='' src=\"data:image/gif;base64,R0\"> B"),
            computeStoredContentHash("A [image] B"));
  // A linked image is kept as text, so its address does count towards the hash.
  EXPECT_NE(computeStoredContentHash("A ![x](https://example.com/x.png) B"),
            computeStoredContentHash("A [image] B"));

  TestDatabase db;
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "INSERT INTO sources (id, type, namespace, is_active) VALUES (1, 'folder', 'n', 1)", "test.sources");
  });
  // The id comes from the byte length, here 35, 0 and 9 in UTF-8, so each content gets a row of
  // its own. A new content of equal length would reuse an id.
  for (const std::string content : {"A ![x](data:image/png;base64,AAA) B", "", "Grüße\r\n"}) {
    Item item;
    item.sourceId = 1;
    item.itemId = "file-" + std::to_string(content.size());
    item.displayName = "doc";
    item.content = content;
    ASSERT_TRUE(db.onWriteQueue([&] { return db->items().upsertItem(item); }).isSuccess());
    // Ties the function to the column the store writes: if either changes its way of hashing
    // alone, this comparison fails.
    EXPECT_EQ(queryText(db.file(), "SELECT content_hash FROM items WHERE item_id = '" + item.itemId + "'"),
              computeStoredContentHash(content))
        << content;
  }
}

// A dot counts only with text on both sides of it within the last component. So .md and name. have
// no extension and keep their dot in the stem, and the dot in the directory v.d is ignored. A
// trailing slash is skipped, and letter case is kept.
TEST(PathExtension, TakesTheTextAfterTheLastDotOfTheLastComponent) {
  struct Row {
    std::string path;
    std::string extension;
    std::string stem;
  };
  const std::vector<Row> rows = {
      {"/v/note.md", "md", "note"},
      {"/v/x.tar.gz", "gz", "x.tar"},
      {"/v/.md", "", ".md"},
      {"/v/name.", "", "name."},
      {"/v/README", "", "README"},
      {"/v.d/README", "", "README"},
      {"/v/Report.PDF", "PDF", "Report"},
      {"/v/a.md/", "md", "a"},
      {"a.b.c", "c", "a.b"},
      {"/", "", ""},
      {"", "", ""},
      {"/v/..", "", ".."},
  };
  // Both functions are checked on one row because they must split at the same dot: x.tar.gz gives
  // gz and x.tar.
  for (const Row& row : rows) {
    EXPECT_EQ(pathExtension(row.path), row.extension) << row.path;
    EXPECT_EQ(lastPathComponentWithoutExtension(row.path), row.stem) << row.path;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
