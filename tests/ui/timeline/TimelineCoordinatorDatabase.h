// A real library file for the timeline coordinator's tests whose reads run on a manual executor:
// the tests drive its queues alongside the main queue. The SQL, when given, fills it first.
#pragma once

#include <string>
#include <string_view>

#include "database/DatabaseTestSupport.h"
#include "platform/ManualExecutor.h"

namespace quorvel::testing_support {

struct TimelineCoordinatorDatabase {
  explicit TimelineCoordinatorDatabase(std::string_view setupSQL = {}) : db(options()) {
    if (!setupSQL.empty())
      db.onWriteQueue([&] { db->executeSQLThrowing(std::string(setupSQL), "test.setup"); });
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
