// What the timeline benchmarks build their coordinator on: a main queue and a clock on one manual
// executor, a temporary folder and the coordinator's quiet collaborators in it, and a way to run a
// piece on that main queue, so the code measured finds itself on the main queue.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "TemporaryFolder.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "support/TimelineCoordinatorParts.h"

namespace quorvel::bench {

struct BenchTimelineParts {
  // Returns once fn has run on the main queue.
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    manual.runUntil([&] { return done; });
  }

  // Runs the main queue, waiting for the database's threads, until done holds and nothing is left.
  // While it waits, the virtual clock moves on as much as real time does: debounces end during a
  // build as they would in the program.
  void driveUntil(const std::function<bool()>& done) {
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      if (manual.runUntilIdle() > 0) continue;
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      const auto now = std::chrono::steady_clock::now();
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last));
      last = now;
    }
  }

  // Lets whatever was asked for meanwhile (debounced reloads, follow-up builds) run to its end;
  // each turn of the main queue is shown to turn first.
  void settle(const std::function<void()>& turn = [] {}) {
    for (int round = 0; round < 20; ++round) {
      clock.advance(std::chrono::milliseconds(100));
      driveUntil([&] {
        turn();
        return true;
      });
    }
  }

  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  TemporaryFolder folder;
  testing_support::TimelineCoordinatorParts parts{manual, main, clock, folder.path(), /*recording=*/false};
};

// Runs the coroutine to its end on an io_context of the calling thread.
template <class T>
T runToEnd(asio::awaitable<T> awaitable) {
  asio::io_context context;
  std::optional<T> value;
  asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error, T result) {
    if (error) std::rethrow_exception(error);
    value.emplace(std::move(result));
  });
  context.run();
  return std::move(*value);
}

}  // namespace quorvel::bench
