// Whether a text holds something the full-text indexes keep, asked of every character of the Basic
// Multilingual Plane and of the emoji blocks, against the two index tables made from the schema's own
// statements in a real SQLite file.
#include "search/SearchIndexTokens.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "database/Schema.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Encodes one code point by hand: the lead byte carries the length and the top bits, each later
// byte six more bits. U+2013 takes the three-byte branch and gives E2 80 93. Surrogates are not
// refused here, so the caller has to leave them out.
std::string utf8(char32_t c) {
  std::string text;
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

// Gives each test a database file of its own with both full-text tables. A text goes into both
// under the same row number, and the vocabulary tables then tell which rows produced tokens, so
// the tokenizers themselves supply the expected answer.
class SearchIndexTokensTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open((dir.path() / "index.db").c_str(), &connection), SQLITE_OK);
    exec(std::string(schema::kCreateSearchIndex));
    exec(std::string(schema::kCreateContentIndex));
    // An instance vocabulary has one row per occurrence of a token, with the row number of its
    // text in doc. A text that yielded no token has no row there at all, which is what
    // rowsWithTokens relies on.
    exec("CREATE VIRTUAL TABLE title_terms USING fts5vocab(search_index, 'instance')");
    exec("CREATE VIRTUAL TABLE content_terms USING fts5vocab(content_index, 'instance')");
  }
  // The connection closes here, before the fixture's destruction takes dir with it.
  void TearDown() override { sqlite3_close(connection); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    // A failed ASSERT leaves only exec, not the method that called it.
    ASSERT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }

  // Each text as the title of search_index row n and the content of content_index row n.
  void index(const std::vector<std::string>& texts) {
    // One transaction spans all rows; without it each insert would commit to the file separately,
    // and the test over all characters makes more than 130,000 of them.
    exec("BEGIN");
    sqlite3_stmt* title = nullptr;
    sqlite3_stmt* content = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection, "INSERT INTO search_index(rowid, title) VALUES (?, ?)", -1,
                                 &title, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(connection, "INSERT INTO content_index(rowid, content) VALUES (?, ?)", -1,
                                 &content, nullptr),
              SQLITE_OK);
    for (std::size_t n = 0; n < texts.size(); ++n) {
      for (sqlite3_stmt* statement : {title, content}) {
        sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(n));
        // SQLITE_STATIC makes SQLite read the bytes in place, so texts must stay unchanged until
        // the statement has run.
        sqlite3_bind_text(statement, 2, texts[n].data(), static_cast<int>(texts[n].size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        // A stepped statement must be reset before values can be bound for the next text.
        sqlite3_reset(statement);
      }
    }
    sqlite3_finalize(title);
    sqlite3_finalize(content);
    exec("COMMIT");
  }

  // The rows of the index that hold at least one token.
  std::set<std::int64_t> rowsWithTokens(const char* vocabulary) {
    std::set<std::int64_t> rows;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT DISTINCT doc FROM ") + vocabulary;
    EXPECT_EQ(sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) rows.insert(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return rows;
  }

  TempDir dir;
  sqlite3* connection = nullptr;
};

TEST_F(SearchIndexTokensTest, EveryCharacterHoldsATokenExactlyWhenBothIndexesKeepOne) {
  std::vector<char32_t> characters;
  for (char32_t c = 1; c < 0x10000; ++c) {
    // D800 to DFFF are surrogates, which have no valid UTF-8 form.
    if (c < 0xD800 || c > 0xDFFF) characters.push_back(c);
  }
  for (char32_t c = 0x1F000; c < 0x1FB00; ++c) characters.push_back(c);
  std::vector<std::string> texts;
  for (char32_t c : characters) texts.push_back(utf8(c));
  index(texts);
  const std::set<std::int64_t> titles = rowsWithTokens("title_terms");
  const std::set<std::int64_t> contents = rowsWithTokens("content_terms");
  // Equal sets let titles alone stand for both indexes in the comparison below.
  EXPECT_EQ(titles, contents);

  int disagreements = 0;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const bool kept = titles.count(static_cast<std::int64_t>(n)) > 0;
    if (holdsIndexedToken(texts[n]) == kept) continue;
    // Ten failures at most are spelled out, since one wrong range could hit thousands of
    // characters; the full count is still checked after the loop.
    if (++disagreements <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(characters[n]) << ": the index "
                    << (kept ? "keeps" : "drops") << " it";
    }
  }
  EXPECT_EQ(disagreements, 0);
  // What the index drops is the punctuation, symbols and spaces of a query.
  EXPECT_GT(texts.size() - titles.size(), 1000u);
}

// The characters count one by one: "_" alone holds no token, while "Pepper_notes" does through its
// letters.
TEST(SearchIndexTokens, ATextHoldsATokenWhenAnyOfItsCharactersIsKept) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"&", false},
      {"+ / \u2013 \u2014", false},
      {"\U0001F389\U0001F3B8", false},
      {"\u00a0\t\n", false},
      {"", false},
      {"_", false},
      {"**", false},
      {"x&y", true},
      {"Pepper_notes", true},
      {"\u2013a", true},
      {"caf\u00e9", true},
      {"\u65e5\u672c", true},
      {"\u0663", true},
      {"e\u0301", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(holdsIndexedToken(text), expected) << text;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
