// A pipeline write under a stage context's run token, awaited without throwing: the dispatch never
// throws to the loop, so every caller turns a failed write into a result of its own after logging it
// in its own words. Internal to src/pipeline/.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/online/PipelineStageAIContext.h"

namespace quorvel {

template <class Result>
struct CaughtStageMutation {
  // Applied with the body's value, or stale; none when the write threw.
  std::optional<Result> result;
  // What it threw; its savepoint or transaction has rolled back.
  std::exception_ptr error;
};

template <class F>
auto catchingStageMutation(const PipelineStageAIContext& context, SourcesDatabase& db, std::int64_t itemId,
                           std::string_view operation, F body)
    -> asio::awaitable<CaughtStageMutation<
        typename decltype(context.performMutation(itemId, db, operation, std::move(body)))::value_type>> {
  CaughtStageMutation<typename decltype(context.performMutation(itemId, db, operation,
                                                                std::move(body)))::value_type>
      caught;
  try {
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await expression twice.
    auto writing = context.performMutation(itemId, db, operation, std::move(body));
    caught.result.emplace(co_await std::move(writing));
  } catch (...) {
    caught.error = std::current_exception();
  }
  co_return caught;
}

}  // namespace quorvel
