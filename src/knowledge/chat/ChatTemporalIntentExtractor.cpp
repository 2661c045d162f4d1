// The extraction itself for both surfaces: the cache key, the model call raced against the time-out,
// the outcome of a failure and the one log line of every non-blank question.
#include "knowledge/chat/ChatTemporalIntentExtractor.h"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "ai/LLMRouter.h"
#include "ai/Prompts.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelRole.h"
#include "core/text/TextUtils.h"
#include "core/time/DateTimeFormat.h"
#include "platform/Clock.h"
#include "platform/TaskCancellation.h"
#include "platform/TimeoutRace.h"
#include "platform/UserDefaults.h"

namespace quorvel {
namespace {

// modelRouteKey puts this in front of the resolved option's identifier. The joined text is part of
// every cache key as well as the log line, so changing it makes readings stored under the old text
// unreachable.
constexpr std::string_view kTemporalRoutePrefix = "remote:chatTemporalIntent:";

}  // namespace

// The object is allocated and deliberately not deleted, so no destructor runs at program exit
// while a coroutine may still hold its this pointer. Initialisation of a function-local static is
// thread-safe, so two first callers get the same object.
ChatTemporalIntentExtractor& ChatTemporalIntentExtractor::shared() {
  static auto* const extractor = new ChatTemporalIntentExtractor(Options{});
  return *extractor;
}

// Each null pointer or empty function in the options is replaced by its default. Only references
// are kept, so whatever is passed in must outlive the extractor and every coroutine it has
// started. The members are initialised in the order the class declares them, and defaults_ must
// stay declared before mode_, because the default mode function takes its address.
ChatTemporalIntentExtractor::ChatTemporalIntentExtractor(Options options)
    : llm_(options.llm != nullptr ? *options.llm : LLMRouter::shared()),
      timeout_(static_cast<std::chrono::nanoseconds::rep>(options.timeoutNanoseconds)),
      cache_(options.cache != nullptr ? *options.cache : TemporalIntentExtractionCache::shared()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      timeZoneId_(options.timeZoneId ? std::move(options.timeZoneId) : std::function(currentTimeZoneId)),
      mode_(options.mode ? std::move(options.mode) : std::function([defaults = &defaults_] {
        // Runs again for each log line, so the line shows the mode at that moment and not the one
        // at construction. The captured pointer is the address of the settings store itself,
        // because defaults_ is a reference.
        return AIOperationalModeSettings::current(*defaults);
      })),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()) {}

std::string ChatTemporalIntentExtractor::modelRouteKey(const std::optional<std::string>& chatModelId) const {
  // Only the presence of chatModelId counts: an empty text is still a given id and goes to resolve
  // as it is. The stored selection is read on every call, so after a change of selection the next
  // extraction gets a new route and with it a different cache key.
  const std::optional<std::string> stored =
      chatModelId ? chatModelId
                  : RemoteModelOption::currentStoredValue(RemoteModelSelection::manual, defaults_);
  const RemoteModelResolution resolution =
      RemoteModelOption::resolve(stored, RemoteModelRole::chatTemporalIntent);
  return std::string(kTemporalRoutePrefix) + resolution.generationOption.identifier();
}

asio::awaitable<ChatTemporalIntent> ChatTemporalIntentExtractor::extract(
    std::string question, std::vector<std::string> priorUserTurns,
    std::optional<std::string> chatModelId) const {
  // An awaitable does not run until it is awaited. The arguments are therefore passed by value
  // into the coroutine's own frame, and the zone is read here, once.
  auto extraction =
      extractInZone(std::move(question), std::move(priorUserTurns), std::move(chatModelId), timeZoneId_());
  // extractInZone never throws; only an await begun after the caller's cancellation could.
  try {
    // If the caller was cancelled before this await, asio throws here without starting
    // extractInZone. The caller then gets the fallback below, and no log line is written.
    co_return co_await std::move(extraction);
  } catch (...) {
  }
  co_return ChatTemporalIntent{ChatTemporalIntent::Kind::legacyRegexFallback};
}

asio::awaitable<ChatTemporalRetrievalPlan> ChatTemporalIntentExtractor::retrievalPlan(
    std::string question, std::vector<std::string> priorUserTurns,
    std::optional<std::string> chatModelId) const {
  // The zone is kept because the plan must count days in the same zone as the prompt, even if the
  // host's zone changes while the model answers. For example, a start of 2024-05-01 read in
  // Asia/Tokyo is 15:00 UTC on 30 April, so a plan made in UTC would name the wrong day. It is
  // copied into the extraction, not moved, since plan() needs it afterwards.
  std::string zone = timeZoneId_();
  auto extraction =
      extractInZone(std::move(question), std::move(priorUserTurns), std::move(chatModelId), zone);
  // Starts as the fallback, so an await that throws still leaves a valid reading for plan().
  ChatTemporalIntent intent{ChatTemporalIntent::Kind::legacyRegexFallback};
  try {
    intent = co_await std::move(extraction);
  } catch (...) {
  }
  co_return plan(intent, zone);
}

asio::awaitable<ChatTemporalIntent> ChatTemporalIntentExtractor::extractInZone(
    std::string question, std::vector<std::string> priorUserTurns, std::optional<std::string> chatModelId,
    std::string timeZoneId) const {
  const std::string trimmed = trimWhitespaceAndNewlines(question);
  if (trimmed.empty()) co_return ChatTemporalIntent{};

  // The steady clock measures the elapsed time, so an adjustment of the wall clock cannot distort
  // it. The wall time is read once for both the key and the prompt; with two reads around
  // midnight, an answer about one day could be stored under the other.
  const auto started = clock_.steadyNow();
  const Date today = clock_.wallNow();
  // Reduced before the key is built, so the key holds just the turns the model sees. Two
  // conversations that differ only in older turns share one cached reading.
  std::vector<std::string> turns = promptPriorUserTurns(priorUserTurns);
  const std::string route = modelRouteKey(chatModelId);
  // The question goes in untrimmed although the prompt gets the trimmed text, so the same words
  // with an extra space are a separate entry. The day and the zone belong in the key because a
  // phrase such as "last week" means other days tomorrow or elsewhere.
  const TemporalIntentCacheKey key{TemporalIntentSurface::chat,
                                   question,
                                   turns,
                                   Prompts::chatCurrentDateString(today, timeZoneId),
                                   timeZoneId,
                                   route,
                                   std::string(kChatSchemaVersion)};

  if (const std::optional<TemporalIntentCacheValue> cached = cache_.value(key)) {
    // The cache holds readings of both surfaces in one variant. A value of the other kind gives a
    // null pointer here and counts as a miss, so the model is asked.
    if (const ChatTemporalIntent* intent = std::get_if<ChatTemporalIntent>(&*cached)) {
      logLine(TemporalIntentSurface::chat, route, *intent, plan(*intent, timeZoneId).modifiedAtWindow,
              timeZoneId, started, "cache_hit");
      co_return *intent;
    }
  }

  std::optional<ChatTemporalIntent> intent;
  // The error is stored and examined after the try block because C++ forbids co_await inside a
  // catch handler, and the cancellation state below has to be awaited.
  std::exception_ptr failure;
  try {
    // The decoder argument fixes the template's Intent type, here ChatTemporalIntent. The prompts
    // are built inside the try block, so a failure there also ends in the fallback.
    auto asking =
        askWithinTimeout(std::string(kChatSystemPrompt), userPrompt(trimmed, turns, today, timeZoneId),
                         kChatMaxTokens, &decodeIntentLenient, chatModelId, timeZoneId);
    intent = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }

  if (intent) {
    // Every valid reading is cached, including none, so a question without a time reference is not
    // sent again under the same key. The model may also name the fallback kind itself; that is a
    // reading like the others, cached and logged as a success.
    cache_.insert(*intent, key);
    logLine(TemporalIntentSurface::chat, route, *intent, plan(*intent, timeZoneId).modifiedAtWindow,
            timeZoneId, started, intent->intent == ChatTemporalIntent::Kind::none ? "none" : "success");
    co_return *intent;
  }
  // Read in place: awaiting another coroutine of a cancelled task would throw. A transfer the
  // caller's cancellation stopped may end with an error of its own, which is still a cancellation.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Cancellation is checked before the stored error and wins over it: if the caller cancelled and
  // the transfer then ended with a connection error, the line says cancelled.
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  const ChatTemporalIntent fallback{ChatTemporalIntent::Kind::legacyRegexFallback};
  logLine(TemporalIntentSurface::chat, route, fallback, std::nullopt, timeZoneId, started,
          cancelled ? "cancelled" : outcome(failure));
  co_return fallback;
}

asio::awaitable<std::optional<SearchTemporalIntent>> ChatTemporalIntentExtractor::extractSearchIntent(
    std::string query, std::optional<std::string> chatModelId) const {
  const std::string trimmed = trimWhitespaceAndNewlines(query);
  if (trimmed.empty()) co_return SearchTemporalIntent{};

  const auto started = clock_.steadyNow();
  const Date today = clock_.wallNow();
  const std::string timeZoneId = timeZoneId_();
  const std::string route = modelRouteKey(chatModelId);
  // The turn list stays empty because a search has no conversation. As in the chat key, the raw
  // text is used, not the trimmed one.
  const TemporalIntentCacheKey key{TemporalIntentSurface::search,
                                   query,
                                   {},
                                   Prompts::chatCurrentDateString(today, timeZoneId),
                                   timeZoneId,
                                   route,
                                   std::string(kSearchSchemaVersion)};

  if (const std::optional<TemporalIntentCacheValue> cached = cache_.value(key)) {
    if (const SearchTemporalIntent* intent = std::get_if<SearchTemporalIntent>(&*cached)) {
      logLine(TemporalIntentSurface::search, route, intent->chatIntent(), searchModifiedAtWindow(*intent),
              timeZoneId, started, "cache_hit");
      co_return *intent;
    }
  }

  std::optional<SearchTemporalIntent> intent;
  std::exception_ptr failure;
  try {
    auto asking =
        askWithinTimeout(std::string(kSearchSystemPrompt), searchUserPrompt(trimmed, today, timeZoneId),
                         kSearchMaxTokens, &decodeSearchIntentLenient, chatModelId, timeZoneId);
    intent = co_await std::move(asking);
  } catch (...) {
    failure = std::current_exception();
  }

  if (intent) {
    // Stored as the search alternative of the cache's variant, which is the one the lookup above
    // asks for.
    cache_.insert(*intent, key);
    logLine(TemporalIntentSurface::search, route, intent->chatIntent(), searchModifiedAtWindow(*intent),
            timeZoneId, started, intent->intent == ChatTemporalIntent::Kind::none ? "none" : "success");
    co_return intent;
  }
  // Read in place: awaiting another coroutine of a cancelled task would throw. A transfer the
  // caller's cancellation stopped may end with an error of its own, which is still a cancellation.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  // With no reading, the line prints intent=none and applies_to=unclear, just as a real none
  // reading may. Only the outcome field tells the two apart.
  logLine(TemporalIntentSurface::search, route, std::nullopt, std::nullopt, timeZoneId, started,
          cancelled ? "cancelled" : outcome(failure));
  co_return std::nullopt;
}

template <class Intent>
asio::awaitable<Intent> ChatTemporalIntentExtractor::askDecoded(std::string system, std::string user,
                                                                std::int64_t maxTokens,
                                                                Decoder<Intent> decode,
                                                                std::optional<std::string> chatModelId,
                                                                std::string timeZoneId) const {
  // Errors of the call itself pass through unchanged, so outcome() can tell them from an answer
  // that arrived but could not be read.
  auto asking = llm_.chat(std::move(system), std::move(user), maxTokens, 0.0,
                          RemoteModelRole::chatTemporalIntent, std::move(chatModelId));
  const std::string answer = co_await std::move(asking);
  std::optional<Intent> intent = decode(answer, timeZoneId);
  if (!intent) throw TemporalIntentMalformedOutputError();
  co_return *intent;
}

template <class Intent>
asio::awaitable<Intent> ChatTemporalIntentExtractor::askWithinTimeout(std::string system, std::string user,
                                                                      std::int64_t maxTokens,
                                                                      Decoder<Intent> decode,
                                                                      std::optional<std::string> chatModelId,
                                                                      std::string timeZoneId) const {
  // This is a plain function, not a coroutine: it returns the race for the caller to await. All
  // texts are moved into askDecoded's frame, so nothing refers to this function's locals once it
  // has returned. Decoding happens inside the raced coroutine and so counts towards the time-out.
  auto asking = askDecoded(std::move(system), std::move(user), maxTokens, decode, std::move(chatModelId),
                           std::move(timeZoneId));
  return platform::raceWithTimeout(clock_, timeout_, std::move(asking),
                                   std::make_exception_ptr(TemporalIntentTimeoutError()));
}

void ChatTemporalIntentExtractor::logSkippedNoKey(TemporalIntentSurface surface,
                                                  std::optional<std::string> modelRoute) const {
  const auto started = clock_.steadyNow();
  const std::string route = modelRoute ? std::move(*modelRoute) : modelRouteKey(std::nullopt);
  // The zone is a mere filler: without a window, windowDescription returns before it looks at the
  // zone. The elapsed time covers little more than working out the route.
  logLine(surface, route, std::nullopt, std::nullopt, "UTC", started, "skipped_no_key");
}

void ChatTemporalIntentExtractor::logLine(TemporalIntentSurface surface, std::string_view route,
                                          const std::optional<ChatTemporalIntent>& intent,
                                          const std::optional<ModifiedAtWindow>& window,
                                          std::string_view timeZoneId,
                                          std::chrono::steady_clock::time_point started,
                                          std::string_view outcome) const {
  // The cast drops the fraction, so 1999.9 ms is logged as 1999. The line is built from labels,
  // days, the route and this number; the question, the earlier turns and the model's answer are
  // not written to it.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - started);
  const std::string line =
      "temporal_extraction surface=" + std::string(rawValue(surface)) +
      " mode=" + (mode_() == AIOperationalMode::mixed ? "mixed" : "online") + " route=" + std::string(route) +
      " intent=" + std::string(intent ? rawValue(intent->intent) : "none") +
      " applies_to=" + std::string(intent ? rawValue(intent->appliesTo) : "unclear") +
      " window=" + windowDescription(window, timeZoneId) + " elapsed_ms=" + std::to_string(elapsed.count()) +
      " outcome=" + std::string(outcome);
  logger_.log(line, surface == TemporalIntentSurface::chat ? LogCategory::chat : LogCategory::search);
}

std::string ChatTemporalIntentExtractor::windowDescription(const std::optional<ModifiedAtWindow>& window,
                                                           std::string_view timeZoneId) {
  if (!window) return "none";
  auto day = [timeZoneId](const std::optional<Date>& date) {
    return date ? Prompts::chatCurrentDateString(*date, timeZoneId) : std::string("nil");
  };
  // The end day is outside the window, hence the "..<". A missing bound prints as nil, so a window
  // without a start reads "nil..<" and then the end day.
  return day(window->start) + "..<" + day(window->endExclusive);
}

std::optional<ModifiedAtWindow> ChatTemporalIntentExtractor::searchModifiedAtWindow(
    const SearchTemporalIntent& intent) {
  using Kind = ChatTemporalIntent::Kind;
  // Only these two kinds give the log line a window, and only when they concern the item's
  // modification date. A window reading about the date of an event in the content is logged as
  // window=none even if it has days.
  if (intent.intent != Kind::window && intent.intent != Kind::asOf) return std::nullopt;
  if (intent.appliesTo != ChatTemporalIntent::AppliesTo::itemModifiedAt) return std::nullopt;
  // One bound is enough; the other side then stays open.
  if (!intent.start && !intent.endExclusive) return std::nullopt;
  return ModifiedAtWindow{intent.start, intent.endExclusive};
}

std::string_view ChatTemporalIntentExtractor::outcome(const std::exception_ptr& error) {
  // rethrow_exception requires a non-null pointer, so the empty case must return first.
  if (!error) return "network_failure";
  try {
    // Rethrowing is how the type behind an exception_ptr can be examined. The two error types of
    // this class are recognised first; what remains is either a cancellation or, whatever its real
    // cause, network_failure.
    std::rethrow_exception(error);
  } catch (const TemporalIntentTimeoutError&) {
    return "timeout";
  } catch (const TemporalIntentMalformedOutputError&) {
    return "malformed_output";
  } catch (...) {
  }
  return platform::isTaskCancellation(error) ? "cancelled" : "network_failure";
}

}  // namespace quorvel
