// What the watcher batch step tests share: a real database in the test's temporary folder with a
// folder and an Obsidian source registered through the source store and their ingestion tokens from
// a real lifecycle registry, real files under a folder of the test, and runners that await a step on
// a thread pool as the coordinator's utility task would (optionally cancelled first).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "sources/SourceChange.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "sources/watchers/WatcherFilesystemBatchApplier.h"
#include "support/TempDir.h"

namespace quorvel::testing_support {

// The step's value in a form asio can hand to a future (results have no empty state).
template <class T>
asio::awaitable<std::optional<T>> optionalValue(asio::awaitable<T> step) {
  co_return co_await std::move(step);
}

// Awaits the step on a pool of two threads and returns its value or rethrows its error.
template <class T>
T runOnPool(asio::awaitable<T> step) {
  asio::thread_pool pool(2);
  std::future<std::optional<T>> done = asio::co_spawn(pool, optionalValue(std::move(step)), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    pool.stop();
    pool.join();
    throw std::runtime_error("the step did not finish");
  }
  pool.join();
  return std::move(*done.get());
}

// Starts the step only once its task has been cancelled, and awaits it like runOnPool. The signal
// goes out only after the task has switched asio's throw-on-cancellation off, so that the
// cancellation reaches the step rather than the task's first co_await.
template <class T>
T runCancelled(asio::awaitable<T> step) {
  auto started = std::make_shared<std::promise<void>>();
  auto cancelledFirst = [](asio::awaitable<T> inner,
                           std::shared_ptr<std::promise<void>> running) -> asio::awaitable<std::optional<T>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    running->set_value();
    for (int spin = 0; spin < 1'000'000; ++spin) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      co_await platform::yieldNow();
    }
    co_return co_await std::move(inner);
  };
  std::future<void> running = started->get_future();
  asio::thread_pool pool(1);
  asio::cancellation_signal signal;
  std::future<std::optional<T>> done =
      asio::co_spawn(pool, cancelledFirst(std::move(step), started),
                     asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  running.wait();
  signal.emit(asio::cancellation_type::terminal);
  pool.join();
  return std::move(*done.get());
}

// The error the step ends with; a failed expectation when it ends otherwise.
template <class Error, class T>
std::optional<Error> errorOf(asio::awaitable<T> step) {
  try {
    runOnPool(std::move(step));
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// Rethrows the underlying error of a partial-apply error as the type asked for.
template <class Underlying>
std::optional<Underlying> underlyingAs(const std::exception_ptr& underlying) {
  try {
    std::rethrow_exception(underlying);
  } catch (const Underlying& error) {
    return error;
  } catch (...) {
    return std::nullopt;
  }
}

// A new active source of the Set, registered with the registry, and its ingestion token.
struct RegisteredSource {
  SourceIdentity identity;
  SourceRunToken token;
};
inline RegisteredSource registerActiveSource(TestDatabase& db, SourceLifecycleRegistry& registry,
                                             const std::string& type, const std::string& sourceNamespace,
                                             const std::string& setId, const std::string& displayName) {
  SourceRegistrationRequest request;
  request.type = type;
  request.sourceNamespace = sourceNamespace;
  request.setId = setId;
  request.displayName = displayName;
  request.isActive = true;
  const SourceRegistrationResult registered = db.onWriteQueue([&] { return db->sources().registerSource(request); });
  EXPECT_TRUE(registered.isCreated());
  const SourceIdentity identity = *registered.createdIdentity();
  return RegisteredSource{identity, registry.registerIdentity(identity)->ingestion};
}

class WatcherBatchFixture : public ::testing::Test {
 protected:
  using Source = RegisteredSource;

  WatcherBatchFixture() {
    std::filesystem::create_directories(root());
    folder = registerSource("folder", root().string() + "/", "Folder");
    obsidian = registerSource("obsidian", root().string() + "/vault", "Vault");
  }

  std::filesystem::path root() const { return files.path() / "files"; }

  Source registerSource(const std::string& type, const std::string& sourceNamespace,
                        const std::string& displayName) {
    return registerActiveSource(db, registry, type, sourceNamespace, "S1", displayName);
  }

  // Writes the file (folders made as needed) and returns its absolute path.
  std::string writeFile(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }
  std::string pathOf(const std::string& relative) const { return (root() / relative).string(); }

  static NormalizedWatcherEvent event(const std::string& path,
                                      std::optional<nlohmann::json> metadata = std::nullopt,
                                      SourceChangeType type = SourceChangeType::modified()) {
    NormalizedWatcherEvent normalized;
    normalized.key = "path:" + path;
    normalized.changeType = type;
    normalized.path = path;
    normalized.metadata = std::move(metadata);
    return normalized;
  }

  WatcherFilesystemBatchApplyRequest upsertRequest(const Source& source,
                                                   std::vector<NormalizedWatcherEvent> events,
                                                   std::set<std::string> extensions = {"md", "txt", "pdf",
                                                                                       "html", "markdown"}) {
    return WatcherFilesystemBatchApplyRequest{&db.db(),
                                              source.identity.sourceId,
                                              source.identity.sourceNamespace,
                                              source.identity.type,
                                              std::move(extensions),
                                              source.token,
                                              &registry,
                                              std::move(events)};
  }

  // Runs SQL on the write connection (temporary triggers live there).
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "watcher.test"); });
  }
  std::string query(const std::string& sql) { return queryText(db.file(), sql); }

  TempDir files;
  TestDatabase db;
  SourceLifecycleRegistry registry{platform::Clock::system()};
  Source folder;
  Source obsidian;
};

}  // namespace quorvel::testing_support
