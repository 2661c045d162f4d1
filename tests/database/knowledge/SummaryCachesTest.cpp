#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"

namespace quorvel {
namespace {

using testing_support::queryText;
using testing_support::TestDatabase;

// Rows keyed by their namespace lists, in both multi-source tables.
void seedLists(TestDatabase& db, const std::vector<std::string>& lists) {
  db.onWriteQueue([&] {
    int key = 0;
    for (const std::string& list : lists) {
      const std::string hash = "h" + std::to_string(key++);
      db->executeUpdate(
          "INSERT INTO multi_source_daily_summaries (source_namespaces_hash, source_namespaces, day, lang, "
          "inputs_hash, summary) VALUES (?, ?, '2024-01-01', 'en', 'i', 's')",
          [&](sqlite3_stmt* statement) {
            db->bindText(hash, statement, 1);
            db->bindText(list, statement, 2);
          });
      db->executeUpdate(
          "INSERT INTO multi_source_daypart_summaries (source_namespaces_hash, source_namespaces, day, part, "
          "lang, inputs_hash, summary) VALUES (?, ?, '2024-01-01', 'morning', 'en', 'i', 's')",
          [&](sqlite3_stmt* statement) {
            db->bindText(hash, statement, 1);
            db->bindText(list, statement, 2);
          });
    }
  });
}

std::string remaining(TestDatabase& db, const std::string& table) {
  return queryText(
      db.file(), "SELECT group_concat(source_namespaces, ' ') FROM (SELECT source_namespaces FROM " + table +
                     " ORDER BY source_namespaces)");
}

TEST(SummaryCaches, DeletingByNamespaceRemovesOnlyListsHoldingItAsAWholeEntry) {
  struct Case {
    std::string sourceNamespace;
    std::string left;
  };
  // Listed in byte order: "|ab|c|" sorts before "|a|b|".
  for (const Case& c : {Case{"a", "|ab|c| |b| ||"}, Case{"ab", "|a|b| |b| ||"},
                        Case{"A", "|ab|c| |a|b| |b| ||"}, Case{"", "|ab|c| |a|b| |b|"}}) {
    TestDatabase db;
    seedLists(db, {"|a|b|", "|ab|c|", "|b|", "||"});
    db.onWriteQueue([&] {
      db->knowledge().deleteAllMultiSourceDailySummaries(c.sourceNamespace);
      db->knowledge().deleteAllMultiSourceDaypartSummaries(c.sourceNamespace);
    });
    EXPECT_EQ(remaining(db, "multi_source_daily_summaries"), c.left)
        << "namespace '" << c.sourceNamespace << "'";
    EXPECT_EQ(remaining(db, "multi_source_daypart_summaries"), c.left)
        << "namespace '" << c.sourceNamespace << "'";
  }
}

TEST(SummaryCaches, AFailedDeleteIsLoggedWithSQLitesMessage) {
  TestDatabase db;
  seedLists(db, {"|a|"});
  db.onWriteQueue([&] {
    db->executeSQL(
        "CREATE TRIGGER keep_daily BEFORE DELETE ON multi_source_daily_summaries BEGIN SELECT RAISE(ABORT, "
        "'kept'); END;");
  });
  testing::internal::CaptureStdout();
  db.onWriteQueue([&] { db->knowledge().deleteAllMultiSourceDailySummaries("a"); });
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Error deleting all multi_source_daily_summaries for namespace: kept"),
            std::string::npos)
      << output;
  EXPECT_EQ(remaining(db, "multi_source_daily_summaries"), "|a|");
}

}  // namespace
}  // namespace quorvel
