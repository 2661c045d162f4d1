// The route-table world over a real library: a SourcesDatabase on a file in a temp folder whose
// three queues run on the world's manual executor, and a trace on each of its three connections.
#pragma once

#include <cstddef>
#include <functional>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "platform/MainQueue.h"
#include "support/StatementTrace.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel::testing_support {

class WebContentWorld : public WebRouteTableWorld {
 public:
  WebContentWorld() : db(databaseOptions()) {}

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.mainQueue = &mainQueue;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }

  // Traces on the write, the user-interface read and the pipeline read connection.
  void traceConnections() {
    db.onWriteQueue([&] { writeTrace.install(db->internals().writeConnection("WebContentWorld")); });
    db.onReadQueue([&] { readTrace.install(db->internals().readLease().get()); });
    db.onPipelineQueue([&] { pipelineTrace.install(db->internals().readLease().get()); });
  }
  void untraceConnections() {
    db.onWriteQueue([&] { writeTrace.remove(); });
    db.onReadQueue([&] { readTrace.remove(); });
    db.onPipelineQueue([&] { pipelineTrace.remove(); });
  }
  std::size_t statementsRun() const {
    return writeTrace.statements().size() + readTrace.statements().size() + pipelineTrace.statements().size();
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "web-content.test"); });
  }

  platform::MainQueue mainQueue{manual};
  TestDatabase db;
  StatementTrace writeTrace;
  StatementTrace readTrace;
  StatementTrace pipelineTrace;
};

}  // namespace quorvel::testing_support
