// The definitions of SourcesDatabase's member templates: the strict-mutation and source-mutation
// scopes, and the bridges that run a block on one of the database's queues once the start-up is
// done. SourcesDatabase.h includes this at its end; include that header, not this one.
#pragma once

#include "database/SourcesDatabase.h"

namespace quorvel {

// ---- Scope templates ---------------------------------------------------------------------------

// The value is held by this frame until the savepoint has been released, so a body that returns a
// reference still yields a copy, never a reference into the frame.
template <class F>
auto SourcesDatabase::withStrictMutationSavepoint(std::string_view operation, F&& body)
    -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    bool completed = false;
    runStrictMutationLevel(
        operation,
        [&] {
          body();
          completed = true;
        },
        [&] { return completed; });
  } else {
    std::optional<std::remove_cvref_t<Result>> value;
    runStrictMutationLevel(
        operation, [&] { value.emplace(body()); }, [&] { return value.has_value(); });
    return std::move(*value);
  }
}

template <class F>
auto SourcesDatabase::performSourceMutation(const SourceRunToken& token, SourceLifecycleRegistry& registry,
                                            std::optional<std::int64_t> itemId, bool requireActive,
                                            std::string_view operation, F&& body) {
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, std::remove_cvref_t<Result>>;
  // A body without a value gives the valueless result callers name as SourceMutationResult<void>.
  using Outcome = SourceMutationResult<std::conditional_t<std::is_void_v<Result>, void, Value>>;
  debugAssertOnDBQueue("performSourceMutation(token:registry:itemId:requireActive:operation:_:)");
  std::optional<Value> value;
  {
    std::lock_guard guard(registry.lock());
    if (registry.isCurrentLocked(token) &&
        sourceMutationFencesHold(token, itemId, requireActive, operation)) {
      if constexpr (std::is_void_v<Result>) {
        body();
        value.emplace();
      } else {
        value.emplace(body());
      }
    }
  }
  if (!value) {
    registry.noteStaleRejection(token, operation);
    return Outcome::stale();
  }
  if constexpr (std::is_void_v<Result>) {
    return Outcome::applied();
  } else {
    return Outcome::applied(std::move(*value));
  }
}

// ---- Bridge templates ---------------------------------------------------------------------------

// Each bridge is wrapped in ignoringCancellation: a cancelled caller still waits for the start-up
// and its block, and receives the block's value.

template <class Block>
auto SourcesDatabase::runAfterStartup(platform::SerialQueue& queue, Block block, bool refuseAfterRefusal)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>> {
  co_await waitForStartupReady();
  // The gate orders this read after the start-up's write of the refusal.
  if (refuseAfterRefusal && startupRefusalState_) throw DatabaseStartupRefusedError(*startupRefusalState_);
  co_return co_await platform::runOn(queue, std::move(block));
}

template <class Block>
auto SourcesDatabase::runPooledReadAfterStartup(Block block)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<Block&>>> {
  co_await waitForStartupReady();
  // The reader is chosen once the start-up is done, so that blocks that waited for it are spread
  // by the pool's load when they go, not when they were asked for.
  Reader& reader = beginPooledRead();
  auto counted = [&reader, block = std::move(block)]() mutable {
    struct Done {
      Reader& reader;
      ~Done() { endPooledRead(reader); }
    } done{reader};
    return block();
  };
  co_return co_await platform::runOn(*reader.queue, std::move(counted));
}

template <class F>
auto SourcesDatabase::performRead(F fn)
    -> asio::awaitable<typename detail::ReadBlockResult<F, SourcesDatabase>::type> {
  return platform::ignoringCancellation(runPooledReadAfterStartup([this, fn = std::move(fn)]() mutable {
    debugAssertOnReadQueue("performRead(_:)");
    return invokeReadBlock(fn);
  }));
}

template <class F>
auto SourcesDatabase::performPipelineRead(F fn)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbReadPipelineQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnReadQueue("performPipelineRead(_:)");
        return fn();
      },
      false));
}

template <class F>
auto SourcesDatabase::performWrite(F fn) -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnDBQueue("performWrite(_:)");
        const WriteJobUpkeep upkeep(*this);
        return fn();
      },
      false));
}

template <class F>
auto SourcesDatabase::performWriteThrowing(F fn)
    -> asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  return platform::ignoringCancellation(runAfterStartup(
      *dbQueue_,
      [this, fn = std::move(fn)]() mutable {
        debugAssertOnDBQueue("performWriteThrowing(_:)");
        const WriteJobUpkeep upkeep(*this);
        return fn();
      },
      true));
}

}  // namespace quorvel
