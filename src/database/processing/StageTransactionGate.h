// The run-token gate of the pipeline's stage transactions: a body runs on the write queue only
// while the pipeline's run token is current, its source row still matches it and is active, and
// the item still belongs to that source; otherwise nothing is written and the answer is stale.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "database/SourcesDatabase.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"

namespace quorvel {

// Write queue. applied(body's value), or stale when a check refused the write (the refusal is noted
// with the registry). Errors of the checks and of the body pass unchanged.
template <class F>
auto performStageMutation(SourcesDatabase& database, const SourceRunToken& token,
                          SourceLifecycleRegistry& registry, std::int64_t itemId, std::string_view operation,
                          F&& body) {
  return database.performSourceMutation(token, registry, itemId, /*requireActive=*/true, operation,
                                        std::forward<F>(body));
}

}  // namespace quorvel
