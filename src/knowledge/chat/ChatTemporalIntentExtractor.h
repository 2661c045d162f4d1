// Reads the time reference of a chat question or a search query in one short online completion (at
// most 3 seconds, answers cached per wording, turns, day, zone and model route) and turns a chat
// question's reading into a retrieval plan. Every failure gives the fallback reading, never an
// error. Its fields never change after construction, so any task may call it at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ai/TemporalIntent.h"
#include "core/models/AIOperationalMode.h"
#include "database/ItemReadRecords.h"
#include "knowledge/chat/ChatTemporalRetrievalPlan.h"
#include "knowledge/chat/TemporalIntentExtractionCache.h"

namespace quorvel {

class LLMRouter;
class LogManager;

namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

// The timer of the extraction's race ran out first.
struct TemporalIntentTimeoutError : std::runtime_error {
  TemporalIntentTimeoutError() : std::runtime_error("temporal intent extraction timed out") {}
};

// No candidate of the model's answer gave a valid reading.
struct TemporalIntentMalformedOutputError : std::runtime_error {
  TemporalIntentMalformedOutputError() : std::runtime_error("temporal intent answer is malformed") {}
};

class ChatTemporalIntentExtractor {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::uint64_t kTimeoutNanoseconds = 3000000000;
  static constexpr std::string_view kChatSchemaVersion = "chat-temporal-v2";
  static constexpr std::string_view kSearchSchemaVersion = "search-temporal-v2";
  static constexpr std::int64_t kChatMaxTokens = 160;
  static constexpr std::int64_t kSearchMaxTokens = 220;
  static const std::string_view kChatSystemPrompt;
  static const std::string_view kSearchSystemPrompt;

  struct Options {
    LLMRouter* llm = nullptr;  // the shared router when null
    std::uint64_t timeoutNanoseconds = kTimeoutNanoseconds;
    TemporalIntentExtractionCache* cache = nullptr;  // the shared cache when null
    // Where the current Set's model selection is read; the standard settings store when null.
    platform::UserDefaults* defaults = nullptr;
    platform::Clock* clock = nullptr;  // the system clock when null
    // The current time zone's identifier, read once per extraction; the host's zone when empty.
    std::function<std::string()> timeZoneId;
    // The current Set's mode, shown in the log line only; read from defaults when empty.
    std::function<AIOperationalMode()> mode;
    LogManager* logger = nullptr;  // the shared logger when null
  };

  // The program's extractor over the shared router and cache, made on first use, never released.
  static ChatTemporalIntentExtractor& shared();

  explicit ChatTemporalIntentExtractor(Options options);
  ChatTemporalIntentExtractor(const ChatTemporalIntentExtractor&) = delete;
  ChatTemporalIntentExtractor& operator=(const ChatTemporalIntentExtractor&) = delete;

  // Never throws. A blank question is none at once: no request, no cache access, no log line.
  // Otherwise one log line, and at most one completion when the cache has no chat reading.
  // Failures give ChatTemporalIntent's fallback and are not cached. chatModelId: none for the
  // current Set's manual selection.
  asio::awaitable<ChatTemporalIntent> extract(std::string question, std::vector<std::string> priorUserTurns,
                                              std::optional<std::string> chatModelId) const;
  // plan() of extract()'s reading, its days counted in the zone that extraction named.
  asio::awaitable<ChatTemporalRetrievalPlan> retrievalPlan(std::string question,
                                                           std::vector<std::string> priorUserTurns,
                                                           std::optional<std::string> chatModelId) const;
  // Never throws. A blank query gives the blank value at once, like a blank question; a failed
  // reading gives nothing, which the caller takes as "no time reference known".
  asio::awaitable<std::optional<SearchTemporalIntent>> extractSearchIntent(
      std::string query, std::optional<std::string> chatModelId) const;

  // The extraction's log line for a question the caller skipped for lack of an online key; the
  // route of the current selection when none is given.
  void logSkippedNoKey(TemporalIntentSurface surface, std::optional<std::string> modelRoute) const;

  // "remote:chatTemporalIntent:" and the identifier of the option that will actually answer for
  // the given model id, else for the current Set's manual selection.
  std::string modelRouteKey(const std::optional<std::string>& chatModelId) const;

  // Pure. Days are printed and counted in timeZoneId, the zone the extraction's prompt named, so
  // a notice names the same days the model was asked about.
  static ChatTemporalRetrievalPlan plan(const ChatTemporalIntent& intent, std::string_view timeZoneId);

  // Readings of a model answer, trying in order the whole answer, each fenced block and the span
  // from the first "{" to the last "}". Days are the first instants of the named days in
  // timeZoneId.
  static std::optional<ChatTemporalIntent> decodeIntentLenient(std::string_view answer,
                                                               std::string_view timeZoneId);
  static std::optional<SearchTemporalIntent> decodeSearchIntentLenient(std::string_view answer,
                                                                       std::string_view timeZoneId);
  // A search reading needs a "semantic_query", kept trimmed (empty stays empty).
  static std::optional<SearchTemporalIntent> normalizeSearch(const std::optional<std::string>& intentRaw,
                                                             const std::optional<std::string>& appliesTo,
                                                             const std::optional<std::string>& start,
                                                             const std::optional<std::string>& end,
                                                             const std::optional<std::string>& semanticQuery,
                                                             std::string_view timeZoneId);
  // The same from an object's text values; a value of any other type counts as missing.
  static std::optional<SearchTemporalIntent> normalizeSearch(const nlohmann::json& object,
                                                             std::string_view timeZoneId);

  static std::string userPrompt(std::string_view question,
                                const std::vector<std::string>& promptPriorUserTurns, Date today,
                                std::string_view timeZoneId);
  static std::string searchUserPrompt(std::string_view query, Date today, std::string_view timeZoneId);
  // The last two turns, trimmed, blank ones dropped, order kept.
  static std::vector<std::string> promptPriorUserTurns(const std::vector<std::string>& priorUserTurns);
  // The first instant, in the zone, of a "yyyy-MM-dd" day; none for an absent or blank text,
  // "null" in any case, or a text that is no such day.
  static std::optional<Date> parseDay(const std::optional<std::string>& text, std::string_view timeZoneId);

 private:
  asio::awaitable<ChatTemporalIntent> extractInZone(std::string question,
                                                    std::vector<std::string> priorUserTurns,
                                                    std::optional<std::string> chatModelId,
                                                    std::string timeZoneId) const;
  template <class Intent>
  using Decoder = std::optional<Intent> (*)(std::string_view answer, std::string_view timeZoneId);
  // The model's answer to the prompts, read by decode; an answer it cannot read throws
  // TemporalIntentMalformedOutputError.
  template <class Intent>
  asio::awaitable<Intent> askDecoded(std::string system, std::string user, std::int64_t maxTokens,
                                     Decoder<Intent> decode, std::optional<std::string> chatModelId,
                                     std::string timeZoneId) const;
  // The same raced against the time-out, which throws TemporalIntentTimeoutError.
  template <class Intent>
  asio::awaitable<Intent> askWithinTimeout(std::string system, std::string user, std::int64_t maxTokens,
                                           Decoder<Intent> decode, std::optional<std::string> chatModelId,
                                           std::string timeZoneId) const;
  void logLine(TemporalIntentSurface surface, std::string_view route,
               const std::optional<ChatTemporalIntent>& intent, const std::optional<ModifiedAtWindow>& window,
               std::string_view timeZoneId, std::chrono::steady_clock::time_point started,
               std::string_view outcome) const;

  static std::optional<ChatTemporalIntent> normalize(const std::optional<std::string>& intentRaw,
                                                     const std::optional<std::string>& appliesToRaw,
                                                     const std::optional<std::string>& startRaw,
                                                     const std::optional<std::string>& endRaw,
                                                     std::string_view timeZoneId);
  static std::vector<std::string> jsonCandidates(std::string_view answer);
  static std::string windowDescription(const std::optional<ModifiedAtWindow>& window,
                                       std::string_view timeZoneId);
  // The window a search reading shows in its log line.
  static std::optional<ModifiedAtWindow> searchModifiedAtWindow(const SearchTemporalIntent& intent);
  static std::string_view outcome(const std::exception_ptr& error);

  static std::string windowNotice(const ModifiedAtWindow& window, std::string_view timeZoneId);
  static std::string asOfNotice(const ModifiedAtWindow& window, std::string_view timeZoneId);
  static std::string formatBound(std::optional<Date> date, std::string_view fallback,
                                 std::string_view timeZoneId);

  LLMRouter& llm_;
  std::chrono::nanoseconds timeout_;
  TemporalIntentExtractionCache& cache_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
  std::function<std::string()> timeZoneId_;
  std::function<AIOperationalMode()> mode_;
  LogManager& logger_;
};

}  // namespace quorvel
