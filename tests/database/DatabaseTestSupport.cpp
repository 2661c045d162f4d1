/*
 * Lets database tests look at a database file from outside and run calls on a chosen queue or
 * thread. The file helpers open a connection of their own for each call and close it again, so
 * they see only what the database under test has committed. The queue helpers go through the
 * queues of a TestDatabase.
 */
#include "database/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/DeathTests.h"

namespace quorvel::testing_support {

// Runs only the first statement in sql and takes only its first row. An error, no row and NULL all
// give an empty string.
std::string queryText(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Also needed after a failed open, which can still leave a handle; a null one is accepted.
  sqlite3_close_v2(db);
  return result;
}

std::vector<std::string> queryPlanLines(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* connection = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> lines;
  sqlite3_stmt* statement = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  EXPECT_EQ(sqlite3_prepare_v2(connection, explain.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(connection);
  // The expectation above does not stop the function, so a failed prepare arrives here with a null
  // statement.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return lines;
}

bool execOnAnotherConnection(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without the create flag, a missing file gives false instead of a new database.
  const bool opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return ran;
}

std::string tagAssignments(const std::filesystem::path& file, std::int64_t itemId) {
  // A tag x with neither source nor confidence gives x:NULL:NULL.
  return queryText(
      file,
      "SELECT group_concat(x, ',') FROM (SELECT t.name || ':' || COALESCE(it.source, 'NULL') || ':' || "
      "COALESCE(it.confidence, 'NULL') AS x FROM item_tags it JOIN tags t ON t.id = it.tag_id "
      "WHERE it.item_id = " +
          std::to_string(itemId) + " ORDER BY t.name)");
}

void callOnFreshDatabase(CallSite site, const std::function<void(SourcesDatabase&)>& call) {
  platform::ManualExecutor manual;
  platform::MainQueue main(manual);
  SourcesDatabase::Options options;
  options.mainQueue = &main;
  TestDatabase db(std::move(options));
  switch (site) {
    case CallSite::writeQueue:
      db.onWriteQueue([&] { call(db.db()); });
      break;
    case CallSite::readQueue:
      db.onReadQueue([&] { call(db.db()); });
      break;
    case CallSite::pipelineQueue:
      db.onPipelineQueue([&] { call(db.db()); });
      break;
    case CallSite::mainThread:
      // The posted call runs on this thread, inside runUntilIdle, but as a job of the main queue.
      main.post([&] { call(db.db()); });
      manual.runUntilIdle();
      break;
    case CallSite::foreignThread:
      // The test thread itself is on none of the queues.
      call(db.db());
      break;
  }
}

std::map<std::string, std::int64_t> tableCounts(const std::filesystem::path& file,
                                                const std::vector<std::string>& tables) {
  std::map<std::string, std::int64_t> counts;
  // A table that does not exist yields empty text, on which stoll throws.
  for (const std::string& table : tables)
    counts[table] = std::stoll(queryText(file, "SELECT COUNT(*) FROM " + table));
  return counts;
}

DBWriteError writeErrorOf(TestDatabase& db, const std::function<void()>& call) {
  try {
    db.onWriteQueue(call);
  } catch (const DBWriteError& error) {
    return error;
  }
  // Marks the test as failed, yet still returns an error so that the caller can go on.
  ADD_FAILURE() << "no error thrown";
  return makeWriteError(DBWriteErrorKind::transactionFailed, "", std::nullopt, "");
}

}  // namespace quorvel::testing_support
