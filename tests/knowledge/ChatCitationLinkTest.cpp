// Chat citation links: building and reading them back with their source URL, the encoded item
// references (citation and select-item links) that need no database, and the resolver that looks
// file, Obsidian, Mail and web links up in a real store, in its fixed order.
#include "knowledge/ChatCitationLink.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/net/Url.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::ReadQueueStatementTrace;
using testing_support::TestDatabase;

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinId = std::numeric_limits<std::int64_t>::min();

Url urlOf(std::string_view text) {
  const std::optional<Url> url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(*Url::parse("invalid:"));
}

std::string linkText(std::int64_t itemId, std::optional<std::string_view> source) {
  const std::optional<Url> link =
      ChatCitationLink::url(itemId, source ? std::optional<Url>(urlOf(*source)) : std::nullopt);
  EXPECT_TRUE(link);
  return link ? link->absoluteString() : std::string();
}

// ---- Building and reading back ------------------------------------------------------------------

TEST(ChatCitationLinkTest, BuildsTheLinkOfAnItemWithAndWithoutSource) {
  EXPECT_EQ(linkText(42, std::nullopt), "quorvel-chat-citation://citation/42");
  const auto parsed = ChatCitationLink::parse(urlOf("quorvel-chat-citation://citation/42"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->itemId, 42);
  EXPECT_EQ(parsed->sourceURL, std::nullopt);

  // Colons and slashes are legal in a query and stay as they are.
  EXPECT_EQ(linkText(42, "https://a.example/p"),
            "quorvel-chat-citation://citation/42?source=https://a.example/p");
  // "&" and "#" would end the value or the query early; both are escaped, "=" and "+" are not.
  EXPECT_EQ(linkText(7, "https://a.example/p?x=1&y=2#frag"),
            "quorvel-chat-citation://citation/7?source=https://a.example/p?x=1%26y=2%23frag");
  EXPECT_EQ(linkText(-3, std::nullopt), "quorvel-chat-citation://citation/-3");
}

TEST(ChatCitationLinkTest, TheSourceAndTheIdRoundTripExactly) {
  struct Case {
    std::int64_t itemId;
    const char* source;
  };
  const std::vector<Case> cases = {
      {42, "https://a.example/p"},
      {42, "https://a.example/p?x=1&y=2#frag"},
      {42, "https://a.example/?q=a+b"},               // a "+" is never read as a space
      {1, "https://a.example/a%20b?c=%26d&e=f%3Dg"},  // existing escapes stay escapes
      {2, "https://www.youtube.com/watch?v=abc&t=42s#t=1"},
      {3, "https://a.example/p?"},
      {4, "https://a.example/p#"},
      {5, "mailto:someone@a.example?subject=Hi%20there"},
      {6, "file:///Users/x/My%20Notes/a.md"},
      {7, "https://user:pw@[::1]:8080/x;y?a=%E2%82%AC"},
      {0, "https://a.example/"},
      {kMaxId, "https://a.example/max"},
      {kMinId, "https://a.example/min"},
  };
  for (const Case& c : cases) {
    const std::optional<Url> link = ChatCitationLink::url(c.itemId, urlOf(c.source));
    ASSERT_TRUE(link) << c.source;
    // Read back from the link's text, as a click hands it over.
    const auto parsed = ChatCitationLink::parse(urlOf(link->absoluteString()));
    ASSERT_TRUE(parsed) << link->absoluteString();
    EXPECT_EQ(parsed->itemId, c.itemId) << c.source;
    ASSERT_TRUE(parsed->sourceURL) << c.source;
    EXPECT_EQ(parsed->sourceURL->absoluteString(), c.source);
    EXPECT_EQ(ChatCitationLink::resolveItemIdIfEncoded(*link), c.itemId) << c.source;
  }
}

TEST(ChatCitationLinkTest, ParsesTheIdOfTheTrimmedPathAndNothingElse) {
  struct Case {
    const char* link;
    std::optional<std::int64_t> itemId;
  };
  const std::vector<Case> cases = {
      {"quorvel-chat-citation://citation/42", 42},
      {"quorvel-chat-citation://citation//42/", 42},
      {"quorvel-chat-citation://other/42", 42},  // the host is not examined
      {"quorvel-chat-citation:42", 42},
      {"quorvel-chat-citation://citation/%34%32", 42},  // the path is read decoded
      {"quorvel-chat-citation://citation/+7", 7},
      {"quorvel-chat-citation://citation/-3", -3},
      {"quorvel-chat-citation://citation/0", 0},
      {"quorvel-chat-citation://citation/-9223372036854775808", kMinId},
      {"quorvel-chat-citation://citation/9223372036854775807", kMaxId},
      {"quorvel-chat-citation://citation/9223372036854775808", std::nullopt},
      {"quorvel-chat-citation://citation/-9223372036854775809", std::nullopt},
      {"quorvel-chat-citation://citation/4a", std::nullopt},
      {"quorvel-chat-citation://citation/", std::nullopt},
      {"quorvel-chat-citation://citation", std::nullopt},
      {"quorvel-chat-citation://citation///", std::nullopt},
      {"quorvel-chat-citation://citation/+", std::nullopt},
      {"quorvel-chat-citation://citation/-", std::nullopt},
      {"quorvel-chat-citation://citation/+-3", std::nullopt},
      {"quorvel-chat-citation://citation/--3", std::nullopt},
      {"quorvel-chat-citation://citation/4/2", std::nullopt},
      {"quorvel-chat-citation://citation/%2042", std::nullopt},
      {"quorvel-chat-citation://citation/0x2A", std::nullopt},
      {"quorvel-chat-citation://citation/4.0", std::nullopt},
      // The scheme compares as written.
      {"QUORVEL-CHAT-CITATION://citation/42", std::nullopt},
      {"Quorvel-Chat-Citation://citation/42", std::nullopt},
      {"quorvel://citation/42", std::nullopt},
      {"//citation/42", std::nullopt},
      {"https://citation/42", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ChatCitationLink::parse(urlOf(c.link));
    EXPECT_EQ(parsed ? std::optional<std::int64_t>(parsed->itemId) : std::nullopt, c.itemId) << c.link;
  }
}

TEST(ChatCitationLinkTest, TakesTheFirstUsableSourceItem) {
  struct Case {
    const char* link;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {"quorvel-chat-citation://citation/42?source=", std::nullopt},
      {"quorvel-chat-citation://citation/42?source", std::nullopt},
      {"quorvel-chat-citation://citation/42?", std::nullopt},
      {"quorvel-chat-citation://citation/42?Source=https://a.example/", std::nullopt},
      {"quorvel-chat-citation://citation/42?other=1&source=https://a.example/", "https://a.example/"},
      {"quorvel-chat-citation://citation/42?source=https://a.example/&source=https://b.example/",
       "https://a.example/"},
      // The value is decoded once: escapes of the source itself survive.
      {"quorvel-chat-citation://citation/42?source=https://a.example/%2541", "https://a.example/%41"},
      // A value that forms no URL leaves the source empty but keeps the item.
      {"quorvel-chat-citation://citation/42?source=https://a.example/a%20b", std::nullopt},
      {"quorvel-chat-citation://citation/42?source=http://%5B", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ChatCitationLink::parse(urlOf(c.link));
    ASSERT_TRUE(parsed) << c.link;
    EXPECT_EQ(parsed->itemId, 42) << c.link;
    EXPECT_EQ(
        parsed->sourceURL ? std::optional<std::string>(parsed->sourceURL->absoluteString()) : std::nullopt,
        c.source)
        << c.link;
  }
}

// ---- Encoded references ---------------------------------------------------------------------------

TEST(ChatCitationLinkTest, EncodedReferencesAreCitationAndSelectItemLinksOnly) {
  struct Case {
    const char* link;
    std::optional<std::int64_t> itemId;
  };
  const std::vector<Case> cases = {
      {"quorvel-chat-citation://citation/42?source=https://a.example/", 42},
      {"quorvel://select-item?id=17", 17},
      {"tessaro://select-item?id=17", 17},
      {"TESSARO://SELECT-ITEM?id=17", 17},
      {"zel-qiv://select-item?id=+5", 5},  // "+" stays a "+" in a query value
      {"Quorvel://Select-Item?id=-8", -8},
      {"quorvel://select-item?x=1&id=9&id=10", 9},
      {"quorvel://select-item/?id=17", 17},
      {"quorvel://select-item?ID=17", std::nullopt},
      {"quorvel://item?id=17", std::nullopt},
      {"quorvel:select-item?id=17", std::nullopt},  // no host
      {"quorvel://select-item", std::nullopt},
      {"quorvel://select-item?id", std::nullopt},
      {"quorvel://select-item?id=", std::nullopt},
      {"quorvel://select-item?id=1%202", std::nullopt},
      {"quorvel://select-item?id=9223372036854775808", std::nullopt},
      {"other://select-item?id=17", std::nullopt},
      {"https://select-item?id=17", std::nullopt},
      {"QUORVEL-CHAT-CITATION://citation/42", std::nullopt},
      {"file:///notes/a.md", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChatCitationLink::resolveItemIdIfEncoded(urlOf(c.link)), c.itemId) << c.link;
  }
}

// ---- Citations of the chat engine -------------------------------------------------------------------

TEST(ChatCitationLinkTest, SemanticCitationsCompareAndHashMemberwise) {
  const ChatSemanticCitation a{1, 2};
  EXPECT_EQ(a, (ChatSemanticCitation{1, 2}));
  EXPECT_NE(a, (ChatSemanticCitation{1, 3}));
  EXPECT_NE(a, (ChatSemanticCitation{2, 2}));
  EXPECT_NE(a, (ChatSemanticCitation{2, 1}));
  const std::hash<ChatSemanticCitation> hash;
  EXPECT_EQ(hash(a), hash(ChatSemanticCitation{1, 2}));

  const std::unordered_set<ChatSemanticCitation> set = {{1, 2}, {2, 1}, {1, 2}, {kMinId, kMaxId}, {0, 0}};
  EXPECT_EQ(set.size(), 4U);
  EXPECT_TRUE(set.contains(ChatSemanticCitation{2, 1}));
  EXPECT_FALSE(set.contains(ChatSemanticCitation{2, 2}));
}

// ---- Resolving through the store ----------------------------------------------------------------------

// One lookup as the resolver made it: "file", "mail" or "url" and its argument.
struct Lookup {
  std::string kind;
  std::string key;
  bool operator==(const Lookup&) const = default;
};

void PrintTo(const Lookup& lookup, std::ostream* out) { *out << lookup.kind << "(" << lookup.key << ")"; }

// The store's own lookups, with every call written down.
class CountingLookups final : public ChatCitationLink::ItemLookups {
 public:
  explicit CountingLookups(ItemStore& items) : store_(items) {}

  std::optional<std::int64_t> itemIdForFile(std::string_view filepath) override {
    calls.push_back({"file", std::string(filepath)});
    return store_.itemIdForFile(filepath);
  }
  std::optional<std::int64_t> itemIdForMailMessageId(std::string_view messageId) override {
    calls.push_back({"mail", std::string(messageId)});
    return store_.itemIdForMailMessageId(messageId);
  }
  std::optional<std::int64_t> itemIdForURLString(std::string_view urlString) override {
    calls.push_back({"url", std::string(urlString)});
    return store_.itemIdForURLString(urlString);
  }

  std::vector<Lookup> calls;

 private:
  ChatCitationLink::StoreItemLookups store_;
};

// Items 1-2 are files, 3 a mail message, 4 a web page whose address a test moves, 5 a short video
// link stored as its display name, 6 a soft-deleted file.
class ChatCitationResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'ns', 1, 0);"
        "INSERT INTO items(id, source_id, item_id, display_name, metadata_json, deleted) VALUES"
        " (1, 1, 'a', 'a.md', '{\"filepath\":\"/notes/a.md\"}', 0),"
        " (2, 1, 'b', 'a.md', '{\"filepath\":\"/v/a.md\"}', 0),"
        " (3, 1, 'c', 'Mail', '{\"message_id\":\"abc@example.com\"}', 0),"
        " (4, 1, 'd', 'Page', '{\"url\":\"https://nowhere.example/\"}', 0),"
        " (5, 1, 'e', 'https://youtu.be/abc', NULL, 0),"
        " (6, 1, 'f', 'gone.md', '{\"filepath\":\"/notes/gone.md\"}', 1);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "citation.test"); });
  }
  void storeAddressOfItem4(const std::string& address) {
    db.onWriteQueue([&] {
      db->executeUpdate("UPDATE items SET metadata_json = json_object('url', ?) WHERE id = 4",
                        [&](sqlite3_stmt* statement) { db->bindText(address, statement, 1); });
    });
  }

  // Resolves through the counting lookups; what they were asked lands in lookups.calls.
  std::optional<std::int64_t> resolve(std::string_view link) {
    lookups.calls.clear();
    return awaitResult(ChatCitationLink::resolveItemId(urlOf(link), db.db(), lookups));
  }

  TestDatabase db;
  CountingLookups lookups{db->items()};
};

TEST_F(ChatCitationResolve, EncodedReferencesAndForeignSchemesNeedNoLookup) {
  for (const char* link :
       {"quorvel-chat-citation://citation/42", "quorvel://select-item?id=17", "TESSARO://SELECT-ITEM?id=9"}) {
    EXPECT_TRUE(resolve(link)) << link;
    EXPECT_TRUE(lookups.calls.empty()) << link;
  }
  // Nothing of these can name a stored item: another scheme, an empty message id, an Obsidian link
  // without a usable path, a file URL without a path, a bad select-item link.
  for (const char* link : {"ftp://a.example/x", "message://%3C%3E", "message://", "message:x",
                           "obsidian://open?vault=v", "obsidian://open?path=%25zz", "obsidian://open?path=",
                           "obsidian://open?path=%25FF", "file:", "quorvel://select-item?ID=17",
                           "QUORVEL-CHAT-CITATION://citation/42", "mailto:a@example.com", "urn:isbn:1"}) {
    EXPECT_EQ(resolve(link), std::nullopt) << link;
    EXPECT_TRUE(lookups.calls.empty()) << link;
  }
}

TEST_F(ChatCitationResolve, TheStoreIsNotReadForEncodedOrForeignLinks) {
  ReadQueueStatementTrace trace(db);
  EXPECT_EQ(awaitResult(ChatCitationLink::resolveItemId(urlOf("quorvel://select-item?id=17"), db.db())), 17);
  EXPECT_EQ(awaitResult(ChatCitationLink::resolveItemId(urlOf("ftp://a.example/x"), db.db())), std::nullopt);
  EXPECT_EQ(trace.runCount(), 0U);
  // The default lookups are the store's: one statement, on the read queue.
  EXPECT_EQ(awaitResult(ChatCitationLink::resolveItemId(urlOf("file:///notes/a.md"), db.db())), 1);
  EXPECT_EQ(trace.parameterCounts("'$.filepath'"), std::vector<int>{1});
}

TEST_F(ChatCitationResolve, FileObsidianAndMailLinksMakeTheirOneLookup) {
  struct Case {
    const char* link;
    Lookup lookup;
    std::optional<std::int64_t> itemId;
  };
  const std::vector<Case> cases = {
      {"file:///notes/a.md", {"file", "/notes/a.md"}, 1},
      {"FILE:///notes/a.md", {"file", "/notes/a.md"}, 1},
      {"file://localhost/notes/a.md", {"file", "/notes/a.md"}, 1},
      {"file:///n%6Ftes/a.md", {"file", "/notes/a.md"}, 1},  // the path is read decoded
      // Found or not, a file URL is answered by its path alone.
      {"file:///notes/missing.md", {"file", "/notes/missing.md"}, std::nullopt},
      {"file:///notes/gone.md", {"file", "/notes/gone.md"}, std::nullopt},
      // The vault path is encoded twice: once as a query value and once more inside it.
      {"obsidian://open?path=%252Fv%252Fa.md", {"file", "/v/a.md"}, 2},
      {"obsidian://open?vault=x&path=%2Fv%2Fa.md", {"file", "/v/a.md"}, 2},
      {"obsidian://open?path=%252Fv%252Fmissing.md", {"file", "/v/missing.md"}, std::nullopt},
      {"message://%3Cabc%40example.com%3E", {"mail", "abc@example.com"}, 3},
      {"message://%3C%3Cabc%40example.com%3E%3E", {"mail", "abc@example.com"}, 3},
      {"message://abc%40example.com", {"mail", "abc@example.com"}, 3},
      {"message://%3Cother%40example.com%3E", {"mail", "other@example.com"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.link), c.itemId) << c.link;
    EXPECT_EQ(lookups.calls, std::vector<Lookup>{c.lookup}) << c.link;
  }
}

TEST_F(ChatCitationResolve, WebLinksTryTheirCandidatesInOrderAndTheFirstStoredWins) {
  const std::vector<std::string> candidates = {
      "https://www.youtube.com/watch?v=abc&t=42#frag",
      "https://www.youtube.com/watch?v=abc&t=42",
      "https://www.youtube.com/watch?v=abc",
      "https://www.youtube.com/watch",
  };
  std::vector<Lookup> all;
  for (const std::string& candidate : candidates) all.push_back({"url", candidate});

  EXPECT_EQ(resolve(candidates[0]), std::nullopt);
  EXPECT_EQ(lookups.calls, all);

  for (std::size_t stored = 0; stored < candidates.size(); ++stored) {
    storeAddressOfItem4(candidates[stored]);
    EXPECT_EQ(resolve(candidates[0]), 4) << candidates[stored];
    EXPECT_EQ(lookups.calls,
              std::vector<Lookup>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stored) + 1))
        << candidates[stored];
  }
}

TEST_F(ChatCitationResolve, WebCandidatesOfOtherShapes) {
  struct Case {
    const char* link;
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      // "t" is dropped wherever it stands and however often; the other items keep their order.
      {"https://m.youtube.com/watch?t=1&v=abc&list=L&t=2",
       {"https://m.youtube.com/watch?t=1&v=abc&list=L&t=2", "https://m.youtube.com/watch?v=abc&list=L",
        "https://m.youtube.com/watch"}},
      // Outside YouTube a "t" is an ordinary item.
      {"https://a.example/p?t=5&x=1", {"https://a.example/p?t=5&x=1", "https://a.example/p"}},
      // Only an item named exactly "t" is a time.
      {"https://www.youtube.com/watch?v=abc&T=5",
       {"https://www.youtube.com/watch?v=abc&T=5", "https://www.youtube.com/watch"}},
      // The items that stay keep their escapes.
      {"https://www.youtube.com/watch?v=a%26b&t=5",
       {"https://www.youtube.com/watch?v=a%26b&t=5", "https://www.youtube.com/watch?v=a%26b",
        "https://www.youtube.com/watch"}},
      // An empty fragment counts as a fragment; an empty query holds no item.
      {"https://a.example/p#", {"https://a.example/p#", "https://a.example/p"}},
      {"https://a.example/p?", {"https://a.example/p?"}},
      {"https://a.example/p", {"https://a.example/p"}},
      {"HTTP://a.example/p?x#y", {"HTTP://a.example/p?x#y", "HTTP://a.example/p?x", "HTTP://a.example/p"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.link), std::nullopt) << c.link;
    std::vector<Lookup> expected;
    for (const std::string& candidate : c.tried) expected.push_back({"url", candidate});
    EXPECT_EQ(lookups.calls, expected) << c.link;
  }
}

TEST_F(ChatCitationResolve, AShortVideoLinkWithOnlyATimeFindsTheLinkWithoutQuery) {
  EXPECT_EQ(resolve("https://youtu.be/abc?t=5"), 5);
  EXPECT_EQ(lookups.calls,
            (std::vector<Lookup>{{"url", "https://youtu.be/abc?t=5"}, {"url", "https://youtu.be/abc"}}));
  // Through the store's own lookups as well.
  EXPECT_EQ(awaitResult(ChatCitationLink::resolveItemId(urlOf("https://youtu.be/abc?t=5#x"), db.db())), 5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
