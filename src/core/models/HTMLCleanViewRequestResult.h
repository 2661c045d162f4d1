// What one labelling request of the clean reading view returns, and the shape of the function that
// makes such a request. In core/ because both sides meet here: the clean view (sources/) calls the
// function, the model router (ai/) answers it, and neither folder includes the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace quorvel {

struct HTMLCleanViewRequestResult {
  // The model's answer.
  std::string text;
  // Token counts, when the service reported them.
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  // The service's id of the generation, when known.
  std::optional<std::string> generationId;
  // The provider that served it, when known.
  std::optional<std::string> provider;

  friend bool operator==(const HTMLCleanViewRequestResult&, const HTMLCleanViewRequestResult&) = default;
};

// One labelling request: (trace, system message, user message, output-token limit). The trace only
// tags the request's log lines. Several windows of one page call it at the same time, so it must be
// safe to call concurrently; it fails by throwing.
using HTMLCleanViewRequestFunction = std::function<asio::awaitable<HTMLCleanViewRequestResult>(
    std::string trace, std::string system, std::string user, std::optional<std::int64_t> maxTokens)>;

}  // namespace quorvel
