// The clean view's test world: the main queue, the database queues, the labelling windows and the
// clock's timers all on one manual executor that the test thread drives; a real database file with a
// Browser Clips source; a settings store with the saved-key flag; a scripted model that stands in
// for the online request (replies, failures, waits on the manual clock, a count of requests in
// flight); and the lines the clean view logs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/HTMLCleanViewRequestResult.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/DatabaseTestSupport.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/HTMLCleanViewService.h"
#include "support/ScopedLogLevel.h"

namespace quorvel::testing_support {

// ---- Awaiting from the test thread ----------------------------------------------------------------

// What an operation started by startOperation has come to so far.
template <class T>
struct OperationOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  bool finished = false;
  std::optional<Value> value;
  std::exception_ptr error;

  std::string errorDescription() const { return error ? describeException(error) : "no error"; }
};

template <class T>
asio::awaitable<void> captureOutcome(asio::awaitable<T> operation,
                                     std::shared_ptr<OperationOutcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      outcome->value.emplace(true);
    } else {
      T value = co_await std::move(operation);
      outcome->value.emplace(std::move(value));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->finished = true;
}

// ---- The scripted model -----------------------------------------------------------------------------

class FakeModel {
 public:
  struct Call {
    std::string trace;
    std::string system;
    std::string user;
    std::optional<std::int64_t> maxTokens;
  };
  // What one call does: wait on the clock, then answer or fail.
  struct Step {
    std::chrono::nanoseconds delay{0};
    HTMLCleanViewRequestResult reply;
    std::exception_ptr error;
  };

  static Step answer(std::string text, std::chrono::nanoseconds delay = {}) {
    Step step;
    step.reply.text = std::move(text);
    step.delay = delay;
    return step;
  }
  template <class Error>
  static Step failure(Error error, std::chrono::nanoseconds delay = {}) {
    Step step;
    step.error = std::make_exception_ptr(std::move(error));
    step.delay = delay;
    return step;
  }

  explicit FakeModel(platform::Clock& clock) : clock_(clock) {}
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  // The request function the labeller calls.
  HTMLCleanViewRequestFunction request() {
    return [this](std::string trace, std::string system, std::string user,
                  std::optional<std::int64_t> maxTokens) {
      return respond({std::move(trace), std::move(system), std::move(user), maxTokens});
    };
  }
  // The same as the service's replacement: the reply text alone, no trace.
  HTMLCleanViewService::ReplacementCompletion replacement() {
    return [this](std::string system, std::string user, std::optional<std::int64_t> maxTokens) {
      return respondText({"", std::move(system), std::move(user), maxTokens});
    };
  }

  // Decides each call in turn; answers {"remove":[]} at once unless set.
  std::function<Step(const Call&)> script = [](const Call&) { return answer(R"({"remove":[]})"); };

  std::vector<Call> calls;
  int inFlight = 0;
  int maxInFlight = 0;
  int cancelled = 0;

 private:
  asio::awaitable<HTMLCleanViewRequestResult> respond(Call call) {
    calls.push_back(call);
    const Step step = script(calls.back());
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    struct Leave {
      int& count;
      ~Leave() { --count; }
    } leave{inFlight};
    if (step.delay.count() > 0) {
      try {
        auto wait = clock_.sleep(step.delay);
        co_await std::move(wait);
      } catch (const std::system_error&) {
        ++cancelled;
        throw;
      }
    }
    if (step.error) std::rethrow_exception(step.error);
    co_return step.reply;
  }
  asio::awaitable<std::string> respondText(Call call) {
    auto reply = respond(std::move(call));
    HTMLCleanViewRequestResult result = co_await std::move(reply);
    co_return result.text;
  }

  platform::Clock& clock_;
};

// ---- The world --------------------------------------------------------------------------------------

// 2024-05-01T12:34:56Z
inline std::chrono::system_clock::time_point cleanViewStartTime() {
  return *parseInternetDateTime("2024-05-01T12:34:56Z");
}

class CleanViewWorld {
 public:
  CleanViewWorld() : db(databaseOptions()) {
    settings.setBool(OpenRouterAPIKeyStore::kKeyPresentDefaultsKey, true);
    exec("INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'chrome', 'clips', 1);");
  }
  ~CleanViewWorld() { manual.runUntilIdle(); }
  CleanViewWorld(const CleanViewWorld&) = delete;
  CleanViewWorld& operator=(const CleanViewWorld&) = delete;

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "clean-view.test"); });
  }
  static std::string quoted(std::string_view text) {
    std::string sql = "'";
    for (const char c : text) {
      sql += c;
      if (c == '\'') sql += '\'';
    }
    return sql + "'";
  }
  void addItem(std::int64_t id, std::string_view content,
               const std::optional<nlohmann::json>& metadata = {}) {
    exec(
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, metadata_json) "
        "VALUES (" +
        std::to_string(id) + ", 1, 'item" + std::to_string(id) + "', 'page', 'Page', " + quoted(content) +
        ", 10, " + (metadata ? quoted(metadata->dump()) : std::string("NULL")) + ");");
  }
  // The item's metadata as stored, or null when the item or its metadata is missing.
  nlohmann::json storedMetadata(std::int64_t id) {
    const std::optional<Item> item = db.onReadQueue([&] { return db->items().getItemById(id); });
    return item && item->metadata ? *item->metadata : nlohmann::json();
  }

  HTMLCleanViewService::Environment environment() {
    HTMLCleanViewService::Environment environment;
    environment.defaults = &settings;
    environment.clock = &clock;
    environment.windowExecutor = manual.executor();
    return environment;
  }
  HTMLCleanViewLabeler::Options labelerOptions() {
    HTMLCleanViewLabeler::Options options;
    options.windowExecutor = manual.executor();
    options.clock = &clock;
    return options;
  }

  // Starts the operation on a strand of its own (so that it can be cancelled) and runs everything
  // that is ready; the outcome fills in as the test moves the clock.
  template <class T>
  std::shared_ptr<OperationOutcome<T>> start(asio::awaitable<T> operation,
                                             platform::TaskHandle* handle = nullptr) {
    auto outcome = launch(std::move(operation), handle);
    manual.runUntilIdle();
    return outcome;
  }
  // The same without running anything yet, so that several operations can start together.
  template <class T>
  std::shared_ptr<OperationOutcome<T>> launch(asio::awaitable<T> operation,
                                              platform::TaskHandle* handle = nullptr) {
    auto outcome = std::make_shared<OperationOutcome<T>>();
    platform::TaskHandle task = platform::coSpawn(asio::make_strand(manual.executor()),
                                                  captureOutcome(std::move(operation), outcome));
    if (handle) *handle = task;
    return outcome;
  }
  // Runs the operation to its end without moving the clock; its value, or its exception rethrown.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto outcome = start(std::move(operation));
    if (!outcome->finished) throw std::logic_error("the operation did not finish");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual, cleanViewStartTime()};
  TestDatabase db;
  platform::UserDefaults settings{db.dir() / "clean-view-settings.json"};
  FakeModel model{clock};

 private:
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }
};

// ---- Log lines --------------------------------------------------------------------------------------

inline std::string infoLine(std::string_view message) {
  return std::string("\u2139\uFE0F ") + std::string(message);
}
inline std::string warningLine(std::string_view message) {
  return std::string("\u26A0\uFE0F ") + std::string(message);
}

// The openrouter lines the body logged, each as its mark and message.
class CapturedLog {
 public:
  explicit CapturedLog(const std::function<void()>& body) {
    ScopedLogLevel full(LogLevel::full);
    ::testing::internal::CaptureStdout();
    body();
    std::istringstream printed(::testing::internal::GetCapturedStdout());
    constexpr std::string_view kPrefix = ".openrouter - ";
    for (std::string line; std::getline(printed, line);) {
      if (line.starts_with(kPrefix)) lines_.push_back(line.substr(kPrefix.size()));
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }
  bool has(std::string_view line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // The lines that contain the fragment.
  std::vector<std::string> containing(std::string_view fragment) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::vector<std::string> lines_;
};

// n blocks "b0001".. with short texts "Block 1"..
inline std::vector<HTMLCleanViewBlock> numberedBlocks(std::int64_t count) {
  std::vector<HTMLCleanViewBlock> blocks;
  for (std::int64_t i = 1; i <= count; ++i) {
    blocks.push_back({HTMLCleanViewSegmenter::blockId(i), "Block " + std::to_string(i)});
  }
  return blocks;
}

}  // namespace quorvel::testing_support
