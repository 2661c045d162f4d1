// What a hop onto another queue costs. A task on a queue with a thread of its own awaits 1,000 short
// coroutines, one after another, through awaitOn: onto another such queue (an actor's), and onto
// a pool of two threads, where the hop runs its coroutine on a strand so that a forwarded
// cancellation never runs beside it. Beside them, in the same run: the same hops made without
// handing the caller's cancellation on (the body spawned with nothing bound to it, as a hop was
// made before), and the floor, the task posting itself to the other queue and back, which is what
// any hop does at the least. The hopsOnOneThread runs put both queues on one manual executor that the
// benchmark's thread drains: no thread wakes, so what is left is the hop's own work.
#include <benchmark/benchmark.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"

namespace quorvel {
namespace {

constexpr int kHops = 1000;

asio::awaitable<int> shortBody(int value) { co_return value + 1; }

asio::awaitable<void> hopThroughAwaitOn(asio::any_io_executor target, std::promise<int>& done) {
  int value = 0;
  for (int i = 0; i < kHops; ++i) {
    auto hop = platform::awaitOn(target, shortBody(value));
    value = co_await std::move(hop);
  }
  done.set_value(value);
}

// A hop that hands nothing on: the caller resumes when the body ends, whatever becomes of it.
asio::awaitable<int> hopWithoutForwarding(asio::any_io_executor target, asio::awaitable<int> body) {
  platform::detail::Outcome<int> outcome;
  auto initiation = [&outcome, &body, &target](auto handler) {
    asio::co_spawn(target, platform::detail::captureOutcome(std::move(body), outcome),
                   [resume = platform::resumptionOf(std::move(handler))](std::exception_ptr) { resume(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
  co_return outcome.take();
}

asio::awaitable<void> hopWithoutForwardingTo(asio::any_io_executor target, std::promise<int>& done) {
  int value = 0;
  for (int i = 0; i < kHops; ++i) {
    auto hop = hopWithoutForwarding(target, shortBody(value));
    value = co_await std::move(hop);
  }
  done.set_value(value);
}

asio::awaitable<void> postThereAndBack(asio::any_io_executor target, std::promise<int>& done) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  int value = 0;
  for (int i = 0; i < kHops; ++i) {
    co_await asio::post(target, asio::use_awaitable);
    ++value;
    co_await asio::post(home, asio::use_awaitable);
  }
  done.set_value(value);
}

using Hops = asio::awaitable<void> (*)(asio::any_io_executor target, std::promise<int>& done);

// Where the hops go: a queue with a thread of its own, or a pool of two threads.
enum class Target { actorQueue, pool };

void hopsAcrossThreads(benchmark::State& state, Target where, Hops hops) {
  const std::unique_ptr<platform::SerialQueue> home = platform::SerialQueue::withOwnThread("bench.home");
  const std::unique_ptr<platform::SerialQueue> actor = platform::SerialQueue::withOwnThread("bench.actor");
  platform::GlobalQueue pool(2);
  const asio::any_io_executor target = where == Target::actorQueue ? actor->executor() : pool.executor();
  for (auto _ : state) {
    std::promise<int> done;
    std::future<int> ended = done.get_future();
    platform::coSpawn(*home, hops(target, done));
    benchmark::DoNotOptimize(ended.get());
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}

void hopsOnOneThread(benchmark::State& state, Hops hops) {
  platform::ManualExecutor manual;
  platform::SerialQueue home("bench.home", manual);
  platform::SerialQueue actor("bench.actor", manual);
  for (auto _ : state) {
    std::promise<int> done;
    std::future<int> ended = done.get_future();
    platform::coSpawn(home, hops(actor.executor(), done));
    manual.runUntilIdle();
    benchmark::DoNotOptimize(ended.get());
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}

BENCHMARK_CAPTURE(hopsAcrossThreads, AwaitOnAnActorQueue, Target::actorQueue, hopThroughAwaitOn)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(hopsAcrossThreads, AwaitOnThePool, Target::pool, hopThroughAwaitOn)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(hopsAcrossThreads, UnforwardedHopOntoAnActorQueue, Target::actorQueue, hopWithoutForwardingTo)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(hopsAcrossThreads, UnforwardedHopOntoThePool, Target::pool, hopWithoutForwardingTo)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(hopsAcrossThreads, FloorPostToAnActorQueueAndBack, Target::actorQueue, postThereAndBack)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(hopsOnOneThread, AwaitOn, hopThroughAwaitOn)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(hopsOnOneThread, UnforwardedHop, hopWithoutForwardingTo)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(hopsOnOneThread, FloorPostThereAndBack, postThereAndBack)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel
