// Shared set-up of the tests of the item store's list and count reads: the store and its queues on
// one manual executor driven by the test thread, a manual clock, SQL fixtures on the write queue,
// awaiting the asynchronous reads, and a trace of the statements a read connection runs.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/StatementTrace.h"

namespace quorvel::testing_support {

struct ItemReadWorld {
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};

  SourcesDatabase::Options options(bool holdStartup = false) {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    options.holdStartupForTesting = holdStartup;
    return options;
  }
};

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> awaitable, std::shared_ptr<std::optional<T>> result) {
  result->emplace(co_await std::move(awaitable));
}

class ItemReadTest : public ::testing::Test {
 protected:
  explicit ItemReadTest(bool holdStartup = false) : db(world.options(holdStartup)) {}

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "item-reads.test"); });
  }

  template <class F>
  auto read(F&& fn) {
    return db.onReadQueue(std::forward<F>(fn));
  }
  template <class F>
  auto readOnPipeline(F&& fn) {
    return db.onPipelineQueue(std::forward<F>(fn));
  }

  // Starts the awaitable on the main queue and runs the executor until nothing is left to do; the
  // result is empty when the awaitable has not finished by then.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> awaitable) {
    auto result = std::make_shared<std::optional<T>>();
    platform::coSpawn(world.main.executor(), storeResult(std::move(awaitable), result));
    return result;
  }
  template <class T>
  std::optional<T> startAndRun(asio::awaitable<T> awaitable) {
    auto result = start(std::move(awaitable));
    world.manual.runUntilIdle();
    return *result;
  }
  template <class T>
  T await(asio::awaitable<T> awaitable) {
    std::optional<T> result = startAndRun(std::move(awaitable));
    EXPECT_TRUE(result.has_value()) << "the read did not finish";
    return result ? std::move(*result) : T{};
  }

  // Runs fn on the user-interface read queue with a trace on that queue's connection.
  template <class F>
  StatementTrace tracedRead(F&& fn) {
    StatementTrace trace;
    read([&] {
      ReadLease lease = db->internals().readLease();
      trace.install(lease.get());
      fn();
      trace.remove();
    });
    return trace;
  }
  // Traces the user-interface read connection while the awaitable runs.
  template <class T>
  std::pair<T, StatementTrace> tracedAwait(asio::awaitable<T> awaitable) {
    StatementTrace trace;
    read([&] { trace.install(db->internals().readLease().get()); });
    T value = await(std::move(awaitable));
    read([&] { trace.remove(); });
    return {std::move(value), std::move(trace)};
  }

  ItemReadWorld world;
  TestDatabase db;
};

}  // namespace quorvel::testing_support
