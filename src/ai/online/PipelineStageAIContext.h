// What a pipeline stage run hands to the AI services and stage runners: the Set that owns the item's
// source with its output language and automatic model, the source's pipeline run token and the
// registry that issued it, and the online request context the stage's requests carry. With it a
// service can refuse to store a result for a source that changed under it. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineRequestContext.h"
#include "core/settings/LanguageSettings.h"
#include "database/SourcesDatabase.h"
#include "database/processing/StageTransactionGate.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"

namespace quorvel {

namespace platform {
class UserDefaults;
}

struct PipelineStageAIContext {
  // None for a globally owned internal source.
  std::optional<std::string> owningSetId;
  AILanguage language = LanguageSettings::kDefaultLanguage;
  std::string automaticModelStorageId;
  // Taken when the stage started.
  SourceRunToken sourceRunToken;
  SourceLifecycleRegistry* lifecycleRegistry = nullptr;
  // Left empty by capture; the stage execution fills it for the requests it makes.
  std::optional<OnlineRequestContext> requestContext;

  // With a non-empty Set id, that Set's language and automatic model; otherwise the current Set's,
  // and no Set.
  static PipelineStageAIContext capture(const std::optional<std::string>& owningSetId,
                                        SourceRunToken sourceRunToken,
                                        SourceLifecycleRegistry& lifecycleRegistry,
                                        const platform::UserDefaults& defaults);

  // False in a cancelled task, for a token that is no longer current, and unless one pipeline read
  // finds the item under the token's source, that source's identity unchanged and active, and the
  // item's Set equal to owningSetId. Never throws.
  asio::awaitable<bool> persistAllowed(std::int64_t itemId, SourcesDatabase& db) const;

  // Runs body(db) on the write queue while the token is current, the source row still matches it
  // and is active and the item still belongs to the source, holding the registry's lock across the
  // checks and the body; stale (the refusal noted with the registry) otherwise. Database errors and
  // the body's pass unchanged.
  template <class F>
  asio::awaitable<SourceMutationResult<std::remove_cvref_t<std::invoke_result_t<F&, SourcesDatabase&>>>>
  performMutation(std::int64_t itemId, SourcesDatabase& db, std::string_view operation, F body) const;
};

template <class F>
asio::awaitable<SourceMutationResult<std::remove_cvref_t<std::invoke_result_t<F&, SourcesDatabase&>>>>
PipelineStageAIContext::performMutation(std::int64_t itemId, SourcesDatabase& db, std::string_view operation,
                                        F body) const {
  // The job owns what it needs: the caller's frame may be gone by the time the write queue runs it.
  auto job = [&db, token = sourceRunToken, registry = lifecycleRegistry, itemId,
              operation = std::string(operation), body = std::move(body)]() mutable {
    return performStageMutation(db, token, *registry, itemId, operation, [&body, &db] { return body(db); });
  };
  // Named before it is awaited: g++ 12 destroys a temporary with a destructor inside a co_await
  // expression twice.
  auto writing = db.performWriteThrowing(std::move(job));
  co_return co_await std::move(writing);
}

}  // namespace quorvel
