// The online completion a pipeline stage's service asks for: the stage's automatic model when the
// stage names one (else the role's stored selection) and the stage's request context, which the
// client's cost books and admission read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/online/OpenRouterPipelineClient.h"
#include "ai/online/PipelineStageAIContext.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

inline asio::awaitable<OpenRouterPipelineClient::CompletionResult> completeForStage(
    OpenRouterPipelineClient& client, std::string system, std::string user, RemoteModelRole role,
    std::int64_t maxTokens, double temperature, const std::optional<PipelineStageAIContext>& stageContext) {
  std::optional<std::string> modelId;
  if (stageContext && !stageContext->automaticModelStorageId.empty()) {
    modelId = stageContext->automaticModelStorageId;
  }
  OnlineRequestContext requestContext;
  if (stageContext && stageContext->requestContext) requestContext = *stageContext->requestContext;
  return client.completeWithCost(std::move(system), std::move(user), role, std::move(modelId), maxTokens,
                                 temperature, std::move(requestContext));
}

}  // namespace quorvel
