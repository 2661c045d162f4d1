// Embeddings requests: all inputs in one request, the vectors handed back in the order of the
// inputs they belong to.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterClientWire.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/models/EmbeddingPurpose.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"

#include <asio/this_coro.hpp>

namespace quorvel {

namespace {

using json = nlohmann::json;
using openrouter_wire::isSuccessStatus;
using openrouter_wire::presentMember;

// Either error is set and result may be half filled, or error is empty and result is complete. A
// caller has to look at error before it touches result.
struct DecodedEmbeddings {
  OpenRouterClient::EmbeddingsResult result;
  std::optional<std::string> error;
};

// The description of what made the body fail to decode, or the result.
DecodedEmbeddings decodeEmbeddings(std::string_view body) {
  DecodedEmbeddings decoded;
  json reply;
  try {
    // Malformed JSON is turned into an error text here instead of escaping as a json exception, so
    // the caller handles it like a wrongly shaped reply.
    reply = platform::parseBoundedJsonOrThrow(body);
  } catch (const json::exception& failure) {
    decoded.error = failure.what();
    return decoded;
  }
  if (!reply.is_object()) {
    decoded.error = "the reply is not a JSON object";
    return decoded;
  }
  const json* data = presentMember(reply, "data");
  if (data == nullptr || !data->is_array()) {
    decoded.error = "\"data\" is missing or not an array";
    return decoded;
  }
  struct Entry {
    // An entry without "index" keeps 0. When no entry has one, all compare equal and the stable
    // sort below leaves them in reply order.
    std::int64_t index = 0;
    std::vector<float> embedding;
  };
  std::vector<Entry> entries;
  for (const json& datum : *data) {
    const json* embedding = presentMember(datum, "embedding");
    if (embedding == nullptr || !embedding->is_array()) {
      decoded.error = "an entry's \"embedding\" is missing or not an array";
      return decoded;
    }
    Entry entry;
    for (const json& number : *embedding) {
      // Integers such as 0 or 1 pass as well as fractions. One non-number fails the whole reply,
      // so no shortened vector is handed back.
      if (!number.is_number()) {
        decoded.error = "an entry's \"embedding\" holds something that is not a number";
        return decoded;
      }
      entry.embedding.push_back(number.get<float>());
    }
    if (const json* index = presentMember(datum, "index")) {
      if (!index->is_number_integer()) {
        decoded.error = "an entry's \"index\" is not an integer";
        return decoded;
      }
      // Reading an unsigned value above INT64_MAX as signed would give a negative number:
      // 9223372036854775808 would sort to the front. Clamping it keeps such an entry at the end.
      entry.index = index->is_number_unsigned() && index->get<std::uint64_t>() > INT64_MAX
                        ? INT64_MAX
                        : index->get<std::int64_t>();
    }
    entries.push_back(std::move(entry));
  }
  if (const json* id = presentMember(reply, "id")) {
    if (!id->is_string()) {
      decoded.error = "\"id\" is not a string";
      return decoded;
    }
    decoded.result.id = id->get<std::string>();
  }
  // A missing "usage" arrives here as a null pointer; a false return stands for a member of the
  // wrong type and rejects the reply.
  if (!openrouter_wire::readUsage(presentMember(reply, "usage"), decoded.result.usage)) {
    decoded.error = "\"usage\" has a member of the wrong type";
    return decoded;
  }
  decoded.result.providerName = OpenRouterClient::providerValue(presentMember(reply, "provider"));
  // Entries arriving with the indexes 2, 0, 1 are put in the order 0, 1, 2. The index is used for
  // sorting only and is dropped afterwards.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (Entry& entry : entries) decoded.result.embeddings.push_back(std::move(entry.embedding));
  return decoded;
}

}  // namespace

asio::awaitable<OpenRouterClient::EmbeddingsResult> OpenRouterClient::embeddingsWithUsage(
    std::string model, std::string apiKey, std::vector<std::string> inputs,
    std::optional<OpenRouterProviderRouting> providerRouting, OnlineRequestContext context) {
  const std::optional<OnlineSourceCostWarningCostContext> costContext = context.costContext;
  const auto startedAt = clock_->wallNow();
  std::int64_t promptCharacters = 0;
  for (const std::string& input : inputs) promptCharacters += characterCount(input);

  // The monitor's bracket runs whatever the caller's cancellation state: asio would otherwise end
  // the await of a cancelled caller at once, and the monitor's count would never come down.
  bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->beginRequest();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // After the try block exactly one of the two is set. A handler cannot contain co_await, so the
  // exception is stored and the awaited endRequest comes after the block, on success and failure
  // alike.
  std::optional<EmbeddingsResult> result;
  std::exception_ptr failure;
  try {
    platform::HttpRequest request = baseRequest("POST", "/api/v1/embeddings", apiKey, true);
    const OpenRouterProviderRouting routing =
        providerRouting ? *providerRouting
                        : OpenRouterProviderRouting::embeddingPolicy(model, EmbeddingPurpose::document);
    nlohmann::ordered_json body;
    body["model"] = model;
    body["input"] = inputs;
    body["provider"] = routing.toJson();
    // With the replace handler, bytes in an input that are not valid UTF-8 become U+FFFD; the
    // default handler would throw from dump.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    // The steady clock measures the elapsed time, so a change of the wall clock during the
    // exchange cannot distort it. The wall time in startedAt goes to the request record.
    const auto exchangeStarted = clock_->steadyNow();
    // Two limits apply: fetch gets its own request timeout, and the hard timeout bounds the whole
    // exchange around it.
    Reply reply = co_await withHardTimeout(kEmbeddingsHardTimeout,
                                           fetch(std::move(request), kEmbeddingsRequestTimeout, apiKey));
    const std::string elapsed = std::to_string(elapsedMilliseconds(exchangeStarted));
    const int status = reply.head.status;

    // For a success status only a body that holds an error object counts as an error. For any
    // other status this always yields an error, even with an empty or unreadable body, so the code
    // below sees success statuses only.
    if (std::optional<OpenRouterError> error =
            makeOpenRouterError(reply.body, reply.head, isSuccessStatus(status), clock_->wallNow())) {
      logError("OpenRouter embeddings error: outer=" + std::to_string(error->outerStatus) +
               " effective=" + std::to_string(error->status) +
               " code=" + error->providerCode.value_or("none") + " elapsed=" + elapsed + "ms");
      // This throw, like the ones below, lands in the catch at the end of the block, so the
      // request is still recorded and the monitor informed.
      throw *error;
    }
    if (reply.body.empty()) {
      logError("OpenRouter embeddings error: empty response body elapsed=" + elapsed + "ms");
      throw OpenRouterError(status, std::string(kEmptyEmbeddingsBody), status,
                            std::string(kEmptyEmbeddingsMessage), std::nullopt, std::nullopt,
                            responseRequestId(reply.head));
    }
    DecodedEmbeddings decoded = decodeEmbeddings(reply.body);
    if (decoded.error) {
      // The preview cuts by characters and needs readable text, so a body that is not valid UTF-8
      // is replaced by a fixed description.
      const std::string_view text = isValidUtf8(reply.body) ? std::string_view(reply.body) : kNonUtf8Body;
      logError("OpenRouter embeddings decode error: status=" + std::to_string(status) +
               " elapsed=" + elapsed + "ms error=" + *decoded.error);
      throw OpenRouterError(status, bodyPreview(text), status, std::string(kInvalidEmbeddingsMessage),
                            std::nullopt, std::nullopt, responseRequestId(reply.head));
    }
    // The id in the body wins; the request id from the headers only fills a gap.
    if (!decoded.result.id) decoded.result.id = responseRequestId(reply.head);
    result.emplace(std::move(decoded.result));
  } catch (...) {
    failure = std::current_exception();
  }
  // Both outcomes are recorded, with a null failure on success. The call has to come before result
  // is moved out at the end.
  recordPipelineRequest(costContext, kRequestKindEmbeddings, model, promptCharacters, startedAt, failure,
                        result ? result->id : std::nullopt, result ? result->providerName : std::nullopt,
                        requestLogOutputs());
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await health_->endRequest(failure);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // Rethrown only after endRequest, so the monitor has seen the end of the request before the
  // caller sees the exception. Without a failure, result holds a value and can be dereferenced.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace quorvel
