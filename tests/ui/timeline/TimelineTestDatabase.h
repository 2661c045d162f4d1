// A real SQLite file in a temp folder for the timeline coordinator's reads, filled by the test's
// SQL; its read and write queues run on a manual executor the test drives.
#pragma once

#include <string>
#include <string_view>

#include "database/DatabaseTestSupport.h"
#include "platform/ManualExecutor.h"

namespace quorvel::testing_support {

struct TimelineTestDatabase {
  explicit TimelineTestDatabase(std::string_view setupSql) : db(options()) {
    db.onWriteQueue([&] { db->executeSQLThrowing(std::string(setupSql), "test.setup"); });
  }
  SourcesDatabase::Options options() {
    SourcesDatabase::Options options;
    options.queueExecutor = &dbQueues;
    return options;
  }
  platform::ManualExecutor dbQueues;
  TestDatabase db;
};

}  // namespace quorvel::testing_support
