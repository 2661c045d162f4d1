// The routers' test world: the AI runtime world (manual executor, main queue, manual clock,
// settings on a temporary file, a logger that prints every category), the API key in an in-memory
// keychain, the dormant local supervisor on real collaborators, and a recording fake of the online
// model client around the routers. The fake writes every call it gets into one list of events, so
// tests read the order of reports as well as their arguments.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/AISubprocess.h"
#include "ai/LocalAIHealthMonitor.h"
#include "ai/LocalAIStartupGate.h"
#include "ai/RuntimeGovernor.h"
#include "ai/online/OnlineModelServices.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/TextUtils.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"

namespace quorvel::testing_support {

inline std::string numberText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The calls are lazy coroutines, so an event is recorded when the returned awaitable is awaited,
// not when the method is called. Calls without an answer of their own finish at once. The event
// text leaves some arguments out, such as the API key, and the separate call lists keep those of
// the requests.
class RecordingOnlineModelServices final : public OnlineModelServices {
 public:
  struct EmbeddingsCall {
    std::string model;
    std::string apiKey;
    std::vector<std::string> inputs;
    OpenRouterProviderRouting routing;
    OnlineRequestContext context;
  };
  struct MetadataCall {
    std::string apiKey;
    std::string id;
    std::chrono::milliseconds timeout{0};
  };
  struct ResolveCall {
    std::optional<std::string> stored;
    RemoteModelRole role = RemoteModelRole::chat;
  };

  // Every call, in order: "add 0.0021 notify=true", "addUsage m 0 0 notify=true", "pricing m",
  // "recordUsage m 0 0", "record 0", "meter 7/8 cost=0.1" or "meter 7/8 cost=none",
  // "reportSuccess claim=5" (or claim=none, claim=plain), "reportFailure claim=...",
  // "reportMissingAPIKey", "chatWithUsage", "streamChat", "embeddings", "generationMetadata".
  std::vector<std::string> events;
  std::vector<ChatRequest> chatRequests;
  std::vector<OnlineRequestContext> chatContexts;
  std::vector<ChatRequest> streamRequests;
  std::vector<EmbeddingsCall> embeddingsCalls;
  std::vector<MetadataCall> metadataCalls;
  std::vector<ResolveCall> resolveCalls;
  // Successes and failures share this list in the order they were reported. A failure reported
  // without a latency stands as -1, which keeps it apart from a request that took no time.
  std::vector<double> reportedLatencies;

  // The answers. A throwing answer fails the call.
  std::function<OpenRouterClient::ChatResult()> chatAnswer = [] {
    return OpenRouterClient::ChatResult{"answer"};
  };
  // Drives the stream's callbacks.
  std::function<void(const SegmentHandler&, const StreamUsageHandler&)> stream =
      [](const SegmentHandler&, const StreamUsageHandler&) {};
  std::function<OpenRouterClient::EmbeddingsResult()> embeddingsAnswer = [] {
    return OpenRouterClient::EmbeddingsResult{{{0.25f, -0.5f}}};
  };
  std::function<OpenRouterClient::GenerationMetadata()> metadataAnswer = [] {
    return OpenRouterClient::GenerationMetadata{};
  };
  // Empty unless a test sets it, so pricing() answers that the model has no known price.
  std::optional<ModelPricing> pricingAnswer;
  // What resolve() gives: the stored value's model id (before "|"), else "default/model".
  std::set<RemoteModelCapability> capabilities = {RemoteModelCapability::citations};
  OpenRouterProviderRouting routing = OpenRouterProviderRouting::zeroDataRetention();

  // While set, every chat request, once recorded, waits for releaseHeldReply() before it answers,
  // so a test can act while a request is under way.
  bool holdReplies = false;
  std::size_t heldReplyCount() const { return heldReplies_.size(); }
  // Lets the oldest waiting request answer (resumed on its own executor).
  void releaseHeldReply() {
    // Releasing with nothing waiting does nothing, so check heldReplyCount() first if the test
    // depends on a request being under way.
    if (heldReplies_.empty()) return;
    // The entry is taken out of the list before it runs, because resuming may carry the routers on
    // to another chat request that adds itself to the same list.
    std::function<void()> resume = std::move(heldReplies_.front());
    heldReplies_.erase(heldReplies_.begin());
    resume();
  }

  // Time spent inside a request, on the test's manual clock.
  platform::Clock* clock = nullptr;
  // At zero, or with no clock set, requests take no time at all. Chat and embeddings requests
  // spend it; streams and metadata lookups do not.
  std::chrono::milliseconds requestDuration{0};

  // The request is recorded before it can wait or fail, so tests see requests that are still held
  // and those whose answer throws. An exception from chatAnswer reaches the awaiting caller as a
  // failed request would.
  asio::awaitable<OpenRouterClient::ChatResult> chatWithUsage(ChatRequest request,
                                                              OnlineRequestContext context = {}) override {
    events.push_back("chatWithUsage");
    chatRequests.push_back(request);
    chatContexts.push_back(std::move(context));
    // The flag is read once, when the request arrives. Clearing it later lets new requests through
    // but does not wake those already waiting; they still need releaseHeldReply().
    if (holdReplies) {
      // Suspends this coroutine and keeps its completion handler as a plain function. The wait has
      // no timeout: nothing after this point runs until the stored function is called.
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) { heldReplies_.push_back(platform::resumptionOf(std::move(handler))); },
          asio::use_awaitable);
    }
    // The time passes after the release, so a held request still takes its full duration before
    // the answer is made.
    spendRequestTime();
    co_return chatAnswer();
  }

  // The callbacks run inside this call, before it completes, so the segments and the usage have
  // been delivered by the time the caller resumes. An exception thrown by the stream function ends
  // the call as a failure part way through the stream.
  asio::awaitable<void> streamChat(ChatRequest request, SegmentHandler onSegment,
                                   StreamUsageHandler onUsage) override {
    events.push_back("streamChat");
    streamRequests.push_back(request);
    stream(onSegment, onUsage);
    co_return;
  }

  asio::awaitable<OpenRouterClient::EmbeddingsResult> embeddingsWithUsage(
      std::string model, std::string apiKey, std::vector<std::string> inputs,
      OpenRouterProviderRouting routing, OnlineRequestContext context) override {
    events.push_back("embeddings");
    // The arguments are moved into the record in the field order of EmbeddingsCall; changing that
    // order means changing this list too.
    embeddingsCalls.push_back(
        {std::move(model), std::move(apiKey), std::move(inputs), std::move(routing), std::move(context)});
    spendRequestTime();
    co_return embeddingsAnswer();
  }

  asio::awaitable<OpenRouterClient::GenerationMetadata> generationMetadata(
      std::string apiKey, std::string id, std::chrono::milliseconds timeout) override {
    events.push_back("generationMetadata");
    metadataCalls.push_back({std::move(apiKey), std::move(id), timeout});
    co_return metadataAnswer();
  }

  asio::awaitable<void> add(double cost, bool notify) override {
    events.push_back("add " + numberText(cost) + " notify=" + (notify ? "true" : "false"));
    co_return;
  }

  asio::awaitable<void> addUsage(std::string modelId, std::int64_t promptTokens,
                                 std::int64_t completionTokens, bool notify) override {
    events.push_back("addUsage " + modelId + " " + std::to_string(promptTokens) + " " +
                     std::to_string(completionTokens) + " notify=" + (notify ? "true" : "false"));
    co_return;
  }

  asio::awaitable<std::optional<ModelPricing>> pricing(std::string modelId) override {
    events.push_back("pricing " + modelId);
    co_return pricingAnswer;
  }

  asio::awaitable<void> recordUsage(std::string modelId, std::int64_t promptTokens,
                                    std::int64_t completionTokens) override {
    events.push_back("recordUsage " + modelId + " " + std::to_string(promptTokens) + " " +
                     std::to_string(completionTokens));
    co_return;
  }

  asio::awaitable<void> record(double cost) override {
    events.push_back("record " + numberText(cost));
    co_return;
  }

  asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext context,
                                          std::optional<double> costUSD) override {
    // The stage of the cost context is not part of the text, so costs of two stages of the same
    // item look alike here.
    events.push_back("meter " + std::to_string(context.sourceId) + "/" + std::to_string(context.itemId) +
                     " cost=" + (costUSD ? numberText(*costUSD) : std::string("none")));
    co_return;
  }

  asio::awaitable<void> reportSuccess(double latency, std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim> claim) override {
    events.push_back("reportSuccess claim=" + claimText(claim));
    reportedLatencies.push_back(latency);
    co_return;
  }

  // The event also carries the exception's message after "error=", so tests that look for a claim
  // should match the beginning of the text.
  asio::awaitable<void> reportFailure(std::exception_ptr error, std::optional<double> latency,
                                      std::chrono::system_clock::time_point,
                                      std::optional<OnlineAdaptiveAdmissionClaim> claim) override {
    events.push_back("reportFailure claim=" + claimText(claim) + " error=" + describe(error));
    reportedLatencies.push_back(latency.value_or(-1));
    co_return;
  }

  asio::awaitable<void> reportMissingAPIKey() override {
    events.push_back("reportMissingAPIKey");
    co_return;
  }

  // The choice is stored per data set. With no current set, or one whose id is blank after
  // trimming, there is no stored value and resolve() falls back to its default. The settings are
  // read at each call, so a change in a test takes effect at the next request.
  std::optional<std::string> currentStoredValue(RemoteModelSelectionKind selection,
                                                const platform::UserDefaults& defaults) override {
    const std::string setId =
        trimWhitespaceAndNewlines(defaults.string("dataSets.currentSetId").value_or(""));
    if (setId.empty()) return std::nullopt;
    return defaults.string(RemoteModelOption::userDefaultsKey(selection, setId));
  }

  RemoteModelResolution resolve(std::optional<std::string> stored, RemoteModelRole role, bool) override {
    resolveCalls.push_back({stored, role});
    RemoteModelResolution resolution;
    resolution.role = role;
    // "vendor/m|extra" gives "vendor/m". Without a "|" the search finds nothing and the whole
    // value is the id. A stored value that is empty gives an empty id, not the default, which is
    // for a missing value.
    resolution.modelId = stored ? stored->substr(0, stored->find('|')) : "default/model";
    resolution.capabilities = capabilities;
    resolution.reasoningConfig = OpenRouterReasoningConfig{false, std::nullopt};
    resolution.providerRouting = routing;
    return resolution;
  }

  // Counts events that begin with the prefix. Some names begin alike: "add" also matches "addUsage
  // ..." and "record" also matches "recordUsage ...", so include the space after the name, as in
  // "add ", to count one kind.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const std::string& event : events) n += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  // Oldest first: requests join at the back and releaseHeldReply() takes from the front.
  std::vector<std::function<void()>> heldReplies_;

  // Tells three cases apart: no claim at all, a claim without a credit probe token, and a claim
  // with one, which shows as the token's number.
  static std::string claimText(const std::optional<OnlineAdaptiveAdmissionClaim>& claim) {
    if (!claim) return "none";
    if (!claim->creditProbeToken) return "plain";
    return std::to_string(*claim->creditProbeToken);
  }
  // The pointer must hold an exception, since rethrowing a null one is undefined. Something thrown
  // that is not a std::exception shows as "unknown".
  static std::string describe(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown";
    }
  }
  void spendRequestTime() {
    if (clock != nullptr && requestDuration.count() > 0) clock->sleepBlocking(requestDuration);
  }
};

// Starts in online mode with no API key stored, so a test of the missing key needs no setup and
// the others call storeKey() first.
class OnlineRouterWorld : public SupervisedSubprocessWorld {
 public:
  OnlineRouterWorld() {
    // Requests spend their time on the same clock that the world gives to its other parts, so
    // durations measured there include it.
    services.clock = &clock;
    setAIMode(AIOperationalMode::online);
  }

  void storeKey(std::string_view key) {
    keychainStore.storePassword(key, OpenRouterAPIKeyStore::kKeychainAccount);
  }

  platform::InMemoryKeychain keychain;
  // Keeps a reference to the keychain above, which therefore has to be declared first and
  // destroyed last.
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  RecordingOnlineModelServices services;
};

}  // namespace quorvel::testing_support
