/*
 * Carries a request to the online model services in a fixed order: key, model resolution, request,
 * sending, cost. A missing key therefore ends a request before anything is resolved or sent.
 * Awaited answers book their cost before they return, while a streamed answer books it in a task
 * started from the usage callback. The clean view adds log lines around its request and, when the
 * reply names no provider, looks the provider up by generation id, first briefly and then in the
 * background. Background tasks hold pointers to the services, clock and logger rather than to the
 * router, so those objects must outlive the tasks.
 */
#include "ai/LLMRouter.h"

#include "ai/AISubprocess.h"
#include "ai/Prompts.h"
#include "ai/online/OpenRouterModelServices.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/PlatformError.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/LanguageSettings.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/Resources.h"
#include "platform/UserDefaults.h"

#include <asio/post.hpp>

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kCleanViewTag = "[HTMLCleanView] ";

// An error's own description when it has one, else its plain text.
std::string errorText(const std::exception_ptr& error) {
  // An exception_ptr reveals its type only by being rethrown. The pointer must not be null here;
  // callers pass one they have just caught.
  try {
    std::rethrow_exception(error);
  } catch (const OpenRouterClient::OpenRouterError& e) {
    return e.errorDescription();
  } catch (...) {
    return describeException(error);
  }
}

// Shortest plain decimal that reads back as the same number ("0.0001", not "1e-04"), whatever the
// locale.
std::string decimalText(double value) {
  // Fixed notation writes out every zero, so a very small or very large double needs some 330
  // characters; 512 hold any of them, and the "-1" below is only a fallback.
  char buffer[512];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return "-1";
  return std::string(buffer, result.ptr);
}

// In the log lines -1 marks a count that was not reported, which keeps it apart from a reported 0.
std::string integerOrMinusOne(const std::optional<std::int64_t>& value) {
  return std::to_string(value.value_or(-1));
}

std::string decimalOrMinusOne(const std::optional<double>& value) { return decimalText(value.value_or(-1)); }

std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point end) {
  // Rounds to the nearest millisecond: 1234.6 ms becomes 1235, where a duration_cast would cut it
  // to 1234.
  return std::llround(std::chrono::duration<double, std::milli>(end - start).count());
}

// Shared by the immediate and the deferred lookup, so both leave the same line in the log. Absent
// numbers show as -1 and an absent provider as "<unknown>".
std::string generationLine(const std::string& trace, const std::string& model,
                           const std::string& generationId,
                           const OpenRouterClient::GenerationMetadata& metadata) {
  return std::string(kCleanViewTag) + trace + " openrouter_generation model=" + model +
         " generationId=" + generationId + " provider=" + metadata.providerName.value_or("<unknown>") +
         " promptTokens=" + integerOrMinusOne(metadata.tokensPrompt) +
         " completionTokens=" + integerOrMinusOne(metadata.tokensCompletion) +
         " nativePromptTokens=" + integerOrMinusOne(metadata.nativeTokensPrompt) +
         " nativeCompletionTokens=" + integerOrMinusOne(metadata.nativeTokensCompletion) +
         " nativeReasoningTokens=" + integerOrMinusOne(metadata.nativeTokensReasoning) +
         " latency=" + decimalOrMinusOne(metadata.latency) +
         " generationTime=" + decimalOrMinusOne(metadata.generationTime) +
         " totalCost=" + decimalOrMinusOne(metadata.totalCost);
}

// Adds a reported cost when it is a usable amount, else prices the tokens. A failure here loses
// one cost entry; it never fails the answer that was already received.
asio::awaitable<void> recordAnswerCost(OnlineModelServices& services, std::string model,
                                       std::optional<double> normalizedCost, std::int64_t promptTokens,
                                       std::int64_t completionTokens) {
  try {
    // Any amount that is present is added as it stands, zero included; the token counts matter
    // only when there is none.
    if (normalizedCost) {
      co_await services.add(*normalizedCost, true);
    } else {
      co_await services.addUsage(std::move(model), promptTokens, completionTokens, true);
    }
  } catch (const std::exception&) {
  }
}

// Starts task on executor after the caller has gone on: started from a thread already running that
// executor, a plain spawn would run the task's first steps inline, inside the caller.
template <class Task>
void spawnDetached(const asio::any_io_executor& executor, Task task) {
  // The lambda is mutable because the task is moved out of it when it runs; a const capture would
  // be copied instead.
  asio::post(executor,
             [executor, task = std::move(task)]() mutable { platform::coSpawn(executor, std::move(task)); });
}

}  // namespace

LLMRouter& LLMRouter::shared() {
  // The static is initialised once even when several threads arrive together. Since neither the
  // router nor its services are destroyed, detached tasks and registered request functions can go
  // on using them until the process ends.
  static LLMRouter* router = [] {
    Options options;
    options.services = new OpenRouterModelServices();
    return new LLMRouter(std::move(options));
  }();
  return *router;
}

// The services pointer is dereferenced unchecked, so it must be set. Most other null options are
// replaced by the shared object here, but subprocess_ stays null and is resolved only in the local
// chat, so building a router does not touch the shared helper.
LLMRouter::LLMRouter(Options options)
    : services_(*options.services),
      subprocess_(options.subprocess),
      keychain_(options.keychain != nullptr ? *options.keychain : OpenRouterAPIKeyStore::keychain()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      detachedExecutor_(options.detachedExecutor ? options.detachedExecutor
                                                 : platform::GlobalQueue::shared().executor()),
      resourcesDirectory_(options.resourcesDirectory ? std::move(options.resourcesDirectory)
                                                     : std::function(platform::resourcesDirectory)) {}

std::optional<std::string> LLMRouter::openRouterApiKey() const { return openRouterApiKey(keychain_); }

std::optional<std::string> LLMRouter::openRouterApiKey(const OpenRouterAPIKeyKeychainStore& keychain) {
  return OpenRouterAPIKeyStore::load(keychain);
}

bool LLMRouter::isSummariesRemote() const { return isSummariesRemote(keychain_); }

bool LLMRouter::isSummariesRemote(const OpenRouterAPIKeyKeychainStore& keychain) {
  const std::optional<std::string> key = openRouterApiKey(keychain);
  // The same test as in requireAPIKey: an empty key counts as no key, so a true answer means a
  // request would get past the key check as long as the store does not change.
  return key && !key->empty();
}

std::string LLMRouter::requireAPIKey() const {
  std::optional<std::string> key = openRouterApiKey();
  if (key && !key->empty()) return std::move(*key);
  // The task gets the services pointer and not this, because it may still run after the throw has
  // unwound the caller and even after the router is gone.
  OnlineModelServices* services = &services_;
  spawnDetached(detachedExecutor_, [services]() -> asio::awaitable<void> {
    // Nobody awaits this task, so a failed report is dropped here; the caller learns of the
    // missing key from the exception below.
    try {
      co_await services->reportMissingAPIKey();
    } catch (const std::exception&) {
    }
  });
  throw PlatformError(std::string(kErrorDomain), kMissingAPIKeyCode, std::string(kMissingAPIKeyDescription));
}

RemoteModelResolution LLMRouter::remoteModelResolution(RemoteModelRole role,
                                                       const std::optional<std::string>& override,
                                                       bool requestedReasoningEnabled) const {
  // Stays empty when the role has no selection kind and no override was given; resolve then has
  // only the role to go by.
  std::optional<std::string> stored;
  // Tested before the override, so an override passed with this role has no effect.
  if (role == RemoteModelRole::htmlCleanView) {
    stored = RemoteModelOption::deepSeekHigh().storageId;
  } else if (override) {
    // An override that is present wins even if its text is empty, and the stored choice is then
    // not read at all.
    stored = override;
  } else if (const std::optional<RemoteModelSelectionKind> kind = selectionKind(role)) {
    stored = services_.currentStoredValue(*kind, defaults_);
  }
  return services_.resolve(std::move(stored), role, requestedReasoningEnabled);
}

OnlineModelServices::ChatRequest LLMRouter::chatStyleRequest(std::string prompt, const std::string& context,
                                                             bool citations,
                                                             const std::optional<std::string>& scopeHint,
                                                             std::vector<Message> history,
                                                             const RemoteModelResolution& resolution,
                                                             std::string apiKey) const {
  // Citations need both the caller's wish and a model that has the capability. With citations true
  // and a model without it, the header is written as if none had been asked for.
  const bool withCitations = citations && resolution.hasCapability(RemoteModelCapability::citations);
  // Language and time are read for each request, so a changed setting takes effect with the next
  // question.
  const std::string header = Prompts::chatSystemHeader(LanguageSettings::current(defaults_), withCitations,
                                                       scopeHint, clock_.wallNow());
  // Header, separator and context together form the system text, and the prompt becomes the user
  // text. Token limit and temperature are left unset; a caller that wants a limit sets it on the
  // returned request.
  OnlineModelServices::ChatRequest request = OnlineModelServices::plainChatRequest(
      resolution, std::move(apiKey), header + std::string(kContextSeparator) + context, std::move(prompt),
      std::nullopt, std::nullopt);
  request.history = std::move(history);
  return request;
}

asio::awaitable<void> LLMRouter::recordCost(std::string model, std::optional<OpenRouterClient::Usage> usage) {
  // Without usage the cost is empty and both counts are 0, so the recording still runs but prices
  // zero tokens. A usable cost makes the counts irrelevant.
  const std::optional<double> cost = usage ? usage->normalizedCostUSD() : std::nullopt;
  const std::int64_t promptTokens = usage ? usage->promptTokens.value_or(0) : 0;
  const std::int64_t completionTokens = usage ? usage->completionTokens.value_or(0) : 0;
  // Detached: an answer that came back is paid for, whatever becomes of the task that asked.
  auto recording = recordAnswerCost(services_, std::move(model), cost, promptTokens, completionTokens);
  co_await platform::detachedFromCancellation(std::move(recording));
}

asio::awaitable<std::string> LLMRouter::sendAndRecord(OnlineModelServices::ChatRequest request) {
  // Copied first, since the request is moved away by the next call and the cost entry still needs
  // the model id.
  std::string model = request.model;
  // A failure leaves from here to the caller with nothing recorded. On success the text is
  // returned only after the cost has been dealt with.
  OpenRouterClient::ChatResult result = co_await services_.chatWithUsage(std::move(request));
  co_await recordCost(std::move(model), std::move(result.usage));
  co_return std::move(result.text);
}

asio::awaitable<void> LLMRouter::streamChat(std::string prompt, std::string context, bool includeCitations,
                                            std::optional<std::string> scopeHint,
                                            std::vector<Message> history, bool reasoningEnabled,
                                            std::optional<std::string> chatModelId, SegmentHandler onSegment,
                                            UsageHandler onUsage) {
  // As this is a coroutine, a missing key surfaces when the caller awaits it and not when it is
  // called.
  std::string apiKey = requireAPIKey();
  const RemoteModelResolution resolution =
      remoteModelResolution(RemoteModelRole::chat, chatModelId, reasoningEnabled);
  OnlineModelServices::ChatRequest request =
      chatStyleRequest(std::move(prompt), context, includeCitations, scopeHint, std::move(history),
                       resolution, std::move(apiKey));
  // The usage handler works on copies of these two and of the model id, so it does not depend on
  // this coroutine's locals or on the router itself.
  OnlineModelServices* services = &services_;
  asio::any_io_executor executor = detachedExecutor_;
  OnlineModelServices::StreamUsageHandler usageHandler =
      [services, executor, model = resolution.modelId, onUsage = std::move(onUsage)](
          std::int64_t promptTokens, std::int64_t completionTokens, std::optional<double> cost) {
        // A reported cost goes through the same normalisation as every other cost: a negative or
        // infinite amount would lower or poison the month's stored spend for good.
        const std::optional<double> normalized =
            OpenRouterClient::Usage{std::nullopt, std::nullopt, std::nullopt, cost}.normalizedCostUSD();
        // The handler is a plain callback and cannot await, so the recording gets its own task
        // with copies of all it needs. Without a usable cost that task prices the tokens: a report
        // of 800 and 200 tokens with no cost goes to addUsage with those counts.
        spawnDetached(executor, [services, model, normalized, promptTokens, completionTokens] {
          return recordAnswerCost(*services, model, normalized, promptTokens, completionTokens);
        });
        // Comes after the recording has been queued, so an onUsage that throws cannot lose the
        // cost. The check matters because calling an empty std::function throws.
        if (onUsage) onUsage(promptTokens, completionTokens);
      };
  co_await services_.streamChat(std::move(request), std::move(onSegment), std::move(usageHandler));
}

asio::awaitable<std::string> LLMRouter::chat(std::string prompt, std::string context, bool citations,
                                             std::optional<std::int64_t> maxTokens,
                                             std::optional<GrammarKind> /*grammar*/,
                                             std::vector<Message> history, bool reasoningEnabled,
                                             RemoteModelRole role, std::optional<std::string> scopeHint,
                                             std::optional<std::string> chatModelId) {
  std::string apiKey = requireAPIKey();
  const RemoteModelResolution resolution = remoteModelResolution(role, chatModelId, reasoningEnabled);
  OnlineModelServices::ChatRequest request = chatStyleRequest(
      std::move(prompt), context, citations, scopeHint, std::move(history), resolution, std::move(apiKey));
  // chatStyleRequest leaves the limit unset, so it has to be added before sending; nothing keeps
  // the request without a limit of its own.
  request.maxTokens = maxTokens;
  co_return co_await sendAndRecord(std::move(request));
}

asio::awaitable<std::string> LLMRouter::chat(std::string system, std::string user,
                                             std::optional<std::int64_t> maxTokens,
                                             std::optional<double> temperature, RemoteModelRole role,
                                             std::optional<std::string> chatModelId) {
  std::string apiKey = requireAPIKey();
  // This form never asks for reasoning, and it adds no chat header, context or history: the system
  // text goes out as the caller wrote it.
  const RemoteModelResolution resolution = remoteModelResolution(role, chatModelId, false);
  OnlineModelServices::ChatRequest request = OnlineModelServices::plainChatRequest(
      resolution, std::move(apiKey), std::move(system), std::move(user), maxTokens, temperature);
  co_return co_await sendAndRecord(std::move(request));
}

// Sends one request and returns its text with the token counts, generation id and provider. A
// failure of the request itself is logged and passed on; a failure to book the cost or find the
// provider does not cost the caller the answer.
asio::awaitable<HTMLCleanViewRequestResult> LLMRouter::htmlCleanViewLabels(
    std::string trace, std::string system, std::string user, std::optional<std::int64_t> maxTokens) {
  std::string apiKey = requireAPIKey();
  const RemoteModelResolution resolution =
      remoteModelResolution(RemoteModelRole::htmlCleanView, std::nullopt, false);
  // A reference into resolution, which lives in the coroutine frame and so stays valid across the
  // awaits below. It must not be moved from.
  const std::string& model = resolution.modelId;
  const std::chrono::steady_clock::time_point start = clock_.steadyNow();
  logger_.info(std::string(kCleanViewTag) + trace + " openrouter_start model=" + model + " maxTokens=" +
                   integerOrMinusOne(maxTokens) + " provider=" + resolution.providerRouting.description(),
               LogCategory::openrouter);

  OnlineModelServices::ChatRequest request;
  request.model = model;
  // Copied and not moved, because the provider lookups after the answer need the key again.
  request.apiKey = apiKey;
  request.system = std::move(system);
  request.user = std::move(user);
  request.maxTokens = maxTokens;
  // Zero asks for the least random choice of words, so equal input tends to get equal labels.
  request.temperature = 0.0;
  request.reasoningConfig = resolution.reasoningConfig;
  request.providerRouting = resolution.providerRouting;
  request.reasoningEnabled = false;

  std::optional<OpenRouterClient::ChatResult> result;
  std::exception_ptr error;
  try {
    result = co_await services_.chatWithUsage(std::move(request));
  } catch (...) {
    // Catches everything, cancellation included, so each start line in the log is followed by an
    // error line when the request does not come back.
    error = std::current_exception();
  }
  if (error) {
    logger_.warning(std::string(kCleanViewTag) + trace + " openrouter_error model=" + model +
                        " elapsedMs=" + std::to_string(elapsedMilliseconds(start, clock_.steadyNow())) +
                        " error=" + errorText(error),
                    LogCategory::openrouter);
    // Rethrows the original exception with its type intact. No cost is recorded and no lookup is
    // started on this path, and result is certain to hold a value below it.
    std::rethrow_exception(error);
  }

  // The usage is copied here, unlike in sendAndRecord, because the log line and the answer below
  // still read it.
  co_await recordCost(model, result->usage);
  const std::optional<OpenRouterClient::Usage>& usage = result->usage;
  const std::optional<double> cost = usage ? usage->normalizedCostUSD() : std::nullopt;
  // The elapsed time is taken after the cost was recorded and so includes that step. A missing
  // cost is shown as 0, whereas missing token counts are shown as -1.
  logger_.info(std::string(kCleanViewTag) + trace + " openrouter_end model=" + model +
                   " generationId=" + result->id.value_or("<none>") +
                   " elapsedMs=" + std::to_string(elapsedMilliseconds(start, clock_.steadyNow())) +
                   " promptTokens=" + integerOrMinusOne(usage ? usage->promptTokens : std::nullopt) +
                   " completionTokens=" + integerOrMinusOne(usage ? usage->completionTokens : std::nullopt) +
                   " cost=" + decimalText(cost.value_or(0)),
               LogCategory::openrouter);

  std::optional<std::string> provider = result->providerName;
  // A lookup needs a generation id, so a reply with neither provider nor id is returned with the
  // provider empty.
  if (!provider && result->id) {
    provider = co_await immediateHTMLCleanViewProvider(apiKey, *result->id, trace, model);
    // Also reached when the quick lookup succeeded but its metadata named no provider. The answer
    // does not wait for these later attempts, so its provider stays empty whatever they find.
    if (!provider) scheduleHTMLCleanViewGenerationMetadataLog(apiKey, *result->id, trace, model);
  }

  HTMLCleanViewRequestResult answer;
  answer.text = std::move(result->text);
  answer.promptTokens = usage ? usage->promptTokens : std::nullopt;
  answer.completionTokens = usage ? usage->completionTokens : std::nullopt;
  answer.generationId = result->id;
  answer.provider = std::move(provider);
  co_return answer;
}

HTMLCleanViewRequestFunction LLMRouter::htmlCleanViewRequest() {
  return
      [this](std::string trace, std::string system, std::string user, std::optional<std::int64_t> maxTokens) {
        // The function holds this, so the router must outlive every copy of it and every request
        // started through it.
        return htmlCleanViewLabels(std::move(trace), std::move(system), std::move(user), maxTokens);
      };
}

// Does not let a failed lookup reach the caller: the answer has already been received, and a
// missing provider name must not turn it into an error.
asio::awaitable<std::optional<std::string>> LLMRouter::immediateHTMLCleanViewProvider(
    std::string apiKey, std::string generationId, std::string trace, std::string model) {
  std::optional<OpenRouterClient::GenerationMetadata> metadata;
  std::exception_ptr error;
  try {
    // The key is moved as this is its last use; the id is copied because both log lines below
    // print it.
    metadata =
        co_await services_.generationMetadata(std::move(apiKey), generationId, kImmediateLookupTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    logger_.info(std::string(kCleanViewTag) + trace + " openrouter_generation_metadata_deferred model=" +
                     model + " generationId=" + generationId + " error=" + errorText(error),
                 LogCategory::openrouter);
    co_return std::nullopt;
  }
  // Every failure has returned above, so metadata holds a value here, though its provider name may
  // still be absent.
  logger_.info(generationLine(trace, model, generationId, *metadata), LogCategory::openrouter);
  co_return metadata->providerName;
}

void LLMRouter::scheduleHTMLCleanViewGenerationMetadataLog(std::string apiKey, std::string generationId,
                                                           std::string trace, std::string model) {
  // Plain pointers are captured because the lookups may outlive both this call and the router. The
  // strings are moved into the lambda, which then owns them through all attempts.
  OnlineModelServices* services = &services_;
  platform::Clock* clock = &clock_;
  LogManager* logger = &logger_;
  auto lookups = [services, clock, logger, apiKey = std::move(apiKey), generationId = std::move(generationId),
                  trace = std::move(trace), model = std::move(model)]() -> asio::awaitable<void> {
    std::string lastError;
    // If each attempt runs to its time-out, the three take 3 x 15 s plus two pauses of 1 s, about
    // 47 s in all.
    for (int attempt = 1; attempt <= kDeferredLookupAttempts; ++attempt) {
      // The first attempt starts at once; the pause only separates an attempt from a failed one
      // before it.
      if (attempt > 1) {
        try {
          co_await clock->sleep(kDeferredLookupPause);
        } catch (const std::system_error&) {
          // An interrupted pause ends the task quietly, without the failure line.
          co_return;
        }
      }
      // Declared inside the loop so that each attempt starts empty; a value afterwards means this
      // attempt succeeded.
      std::optional<OpenRouterClient::GenerationMetadata> metadata;
      try {
        metadata = co_await services->generationMetadata(apiKey, generationId, kDeferredLookupTimeout);
      } catch (...) {
        // Each failure replaces the one before, so the final warning names only the last attempt's
        // error.
        lastError = errorText(std::current_exception());
      }
      // Any metadata ends the lookups, even if it names no provider; the line then shows
      // "<unknown>".
      if (metadata) {
        logger->info(generationLine(trace, model, generationId, *metadata), LogCategory::openrouter);
        co_return;
      }
    }
    // Reached only when all attempts have failed, so lastError has been set by then.
    logger->warning(std::string(kCleanViewTag) + trace + " openrouter_generation_metadata_failed model=" +
                        model + " generationId=" + generationId + " error=" + lastError,
                    LogCategory::openrouter);
  };
  spawnDetached(detachedExecutor_, std::move(lookups));
}

asio::awaitable<std::string> LLMRouter::chat(std::string prompt, std::string context,
                                             std::string /*chatModel*/, bool /*includeCitations*/,
                                             bool /*reasoningEnabled*/, int maxTokens,
                                             std::vector<std::string> history,
                                             std::optional<GrammarKind> grammar) {
  std::optional<std::string> grammarPath;
  if (grammar) {
    // The folder is asked for on each request that names a grammar. An empty answer and a folder
    // without the file both end in the warning below, and the request goes on with grammarPath
    // empty.
    grammarPath = GrammarRegistry::path(*grammar, resourcesDirectory_());
    if (!grammarPath) {
      logger_.warning("Grammar " + std::string(toString(*grammar)) +
                          " requested but resource not found; continuing without grammar.",
                      LogCategory::helper);
    }
  }
  // The shared helper is fetched only here, when none was given in the options. No API key is read
  // and no cost is recorded on this path.
  AISubprocess& subprocess = subprocess_ != nullptr ? *subprocess_ : AISubprocess::shared();
  co_return co_await subprocess.chat(std::move(prompt), std::move(context), std::move(history), maxTokens,
                                     std::move(grammarPath));
}

}  // namespace quorvel
