// The preview's descriptor, read from a real database file: the adapter's answers, the trimmed
// reveal path, the summary in the language or any valid one, and demo items that never open.
#include "ui/preview/OriginalPreviewContent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TestDatabase;

// Items are written with plain SQL and read back through the functions under test, so the real
// schema and the metadata parsing both take part.
class OriginalPreviewDescriptorTest : public ::testing::Test {
 protected:
  // Creates source 1, which `addItem` refers to by its fixed id; without it the items would belong
  // to no source.
  OriginalPreviewDescriptorTest() {
    sql("INSERT INTO sources(id, type, namespace, display_name, is_active, is_internal) VALUES (1, 'folder', "
        "'/notes', 'Notes', 1, "
        "0);");
  }
  // Writes go through the write queue and `read` through the read queue, each waiting for its
  // result, so a write is visible to the next read.
  void sql(const std::string& statements) {
    db.onWriteQueue([&] { db->executeSQLThrowing(statements, "descriptor.setup"); });
  }
  // The metadata is pasted into the statement as it is, so it must not contain a single quote,
  // which would end the SQL literal.
  void addItem(std::int64_t id, const std::string& metadata) {
    sql("INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count, "
        "metadata_json) VALUES (" +
        std::to_string(id) + ", 1, 'item-" + std::to_string(id) + "', 'a.md', 'A', 'stored', 0, 1, '" +
        metadata + "');");
  }
  std::optional<OriginalItemDescriptor> read(std::int64_t id, const std::string& lang = "en") {
    return db.onReadQueue([&] { return readOriginalItemDescriptor(db.db(), id, lang); });
  }

  TestDatabase db;
};

TEST_F(OriginalPreviewDescriptorTest, FolderItem) {
  // In the raw string, `\n` stays a backslash and an "n" until the JSON parser turns it into a
  // line break. The path therefore has a space in front and a space and line break behind, all
  // trimmed away.
  addItem(1, R"({"filepath":" /notes/a.md \n"})");
  db.onWriteQueue([&] { db->knowledge().upsertItemSummary(1, "de", "h", "  Kurz.  ", 0.8); });

  const std::optional<OriginalItemDescriptor> d = read(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->itemId, 1);
  EXPECT_EQ(d->content, "stored");
  EXPECT_EQ(d->sourceType, "folder");
  EXPECT_EQ(d->finderRevealFilePath, "/notes/a.md");
  EXPECT_FALSE(d->isHTMLDerived);
  EXPECT_EQ(d->htmlDisplayMode, HTMLOriginalViewMode::full);
  // No summary in English: a valid one in another language stands in.
  EXPECT_EQ(d->summaryText, "Kurz.");
  EXPECT_FALSE(d->openDisabledReason);

  // An error message stored as a summary doesn't count as valid, so the German one is still
  // preferred although English was asked for.
  db.onWriteQueue(
      [&] { db->knowledge().upsertItemSummary(1, "en", "h", "Error: Unable to create summary.", 0.8); });
  EXPECT_EQ(read(1)->summaryText, "Kurz.");
  // Replaces the error text under the same item and language; a valid summary in the language
  // asked for now comes first.
  db.onWriteQueue([&] { db->knowledge().upsertItemSummary(1, "en", "h", "Short.", 0.8); });
  EXPECT_EQ(read(1)->summaryText, "Short.");
}

TEST_F(OriginalPreviewDescriptorTest, MissingItemAndDemoItem) {
  EXPECT_EQ(read(99), std::nullopt);

  // The demo flag is the number 1, not a JSON boolean. Item 3 lacks it and serves as the
  // counterpart that can be opened.
  addItem(2, R"({"filepath":"/notes/b.md","bundled_demo_item":1})");
  addItem(3, R"({"filepath":"/notes/c.md"})");
  const std::optional<OriginalItemDescriptor> demo = read(2);
  ASSERT_TRUE(demo);
  EXPECT_FALSE(demo->canOpen);
  EXPECT_EQ(demo->openDisabledReason, "Original opening is disabled for bundled demo content.");
  const std::optional<OriginalItemDescriptor> plain = read(3);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->canOpen);
  EXPECT_EQ(plain->summaryText, std::nullopt);
}

TEST_F(OriginalPreviewDescriptorTest, SourceNamespaceOfNonInternalSourcesOnly) {
  sql("INSERT INTO sources(id, type, namespace, display_name, is_active, is_internal) VALUES (2, 'helpdocs', "
      "'helpdocs:', 'Help', "
      "1, 1);");
  addItem(4, "{}");
  // Inserted by hand because `addItem` always uses source 1, and this item must belong to the
  // internal source 2.
  sql("INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, word_count) "
      "VALUES (5, 2, 'help-1', 'h.md', 'H', 'help', 0, 1);");
  const auto ns = [&](std::int64_t id) {
    return db.onReadQueue([&] { return readOriginalItemSourceNamespace(db.db(), id); });
  };
  EXPECT_EQ(ns(4), "/notes");
  // An internal source and an unknown item give the same empty answer, so a caller can't tell them
  // apart and must treat empty as no namespace.
  EXPECT_EQ(ns(5), "");
  EXPECT_EQ(ns(99), "");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
