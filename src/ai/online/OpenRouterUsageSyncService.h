// Replaces the month's locally counted OpenRouter spend with what the service reports for the
// user's key ("usage_monthly"), after the buffered background spend has landed. Syncs at launch,
// when a key is saved, tested or synced by hand, when the AI settings are shown and some time after
// OpenRouter activity; the last two at most once per 300 seconds counted from the last attempt
// that reached the network. Publishes its state for the AI settings through snapshot() and the
// notice quorvelOpenRouterUsageSyncStatusUpdated. An actor on its own queue; nothing persists.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/OpenRouterClient.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class SerialQueue;
}  // namespace platform

class OpenRouterUsageSyncService {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.usage-sync";
  static constexpr std::chrono::seconds kMinimumInterval{300};
  static constexpr std::int64_t kMaximumErrorCharacters = 180;
  static constexpr std::string_view kFallbackErrorMessage = "OpenRouter usage sync failed.";

  // Why a sync is asked for. Only settingsOpened and activity are subject to the 300-second rule
  // (activity only with reported activity); callers of the others force the sync.
  enum class Trigger { launch, apiKeySaved, apiKeyTested, settingsOpened, activity, manual };

  struct Outcome {
    enum class Kind { synced, failed, skippedMissingAPIKey, skippedNotDue, alreadySyncing };
    Kind kind = Kind::skippedNotDue;
    double monthlyCost = 0;  // synced: the month's spend written
    std::string message;     // failed: the message kept in lastErrorMessage

    static Outcome synced(double cost) { return {Kind::synced, cost, {}}; }
    static Outcome failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static Outcome of(Kind kind) { return {kind, 0, {}}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  struct Snapshot {
    bool isSyncing = false;
    std::optional<Date> lastSyncedAt;
    std::optional<double> lastSyncedMonthlyCost;
    std::optional<std::string> lastErrorMessage;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  struct Options {
    // Reads the key's usage; empty: a new client's currentKeyUsage.
    std::function<asio::awaitable<OpenRouterClient::KeyUsage>(std::string apiKey)> fetchUsage;
    // The stored key; empty: OpenRouterAPIKeyStore::loadTrimmed().
    std::function<std::optional<std::string>()> keyProvider;
    // Lands buffered background spend in the month; empty: the shared accumulator's flushNow().
    std::function<asio::awaitable<void>()> flushPendingLocalCosts;
    // Writes the month's spend; empty: the shared tracker's replacement, announced, on the main
    // queue.
    std::function<asio::awaitable<void>(double cost)> applyMonthlyCost;
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;  // the system clock when null: now, and the activity wait
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's service, made on first use and never released.
  static OpenRouterUsageSyncService& shared();

  explicit OpenRouterUsageSyncService(Options options);
  // A waiting activity sync is cancelled.
  ~OpenRouterUsageSyncService();
  OpenRouterUsageSyncService(const OpenRouterUsageSyncService&) = delete;
  OpenRouterUsageSyncService& operator=(const OpenRouterUsageSyncService&) = delete;

  // From any executor; never throws. A call arriving while a sync is in flight, forced or not,
  // returns alreadySyncing at once. An override key is used as given, even when blank.
  asio::awaitable<Outcome> syncIfNeeded(Trigger trigger, bool force,
                                        std::optional<std::string> apiKeyOverride = std::nullopt);
  // Requests were made: an activity sync is scheduled unless one waits already.
  asio::awaitable<void> noteOpenRouterActivity();
  asio::awaitable<Snapshot> snapshot();

  // The message kept for a failure: the error's description trimmed, at most 180 user-perceived
  // characters and "..." after a longer one, the fallback for a blank one.
  static std::string sanitizedError(const std::exception_ptr& error);
  static std::string sanitizedDescription(std::string_view description);

 private:
  struct State;

  static asio::awaitable<Outcome> sync(std::shared_ptr<State> state, Trigger trigger, bool force,
                                       std::optional<std::string> apiKeyOverride);
  static bool shouldSync(const State& state, Trigger trigger, Date at);
  static bool isPastMinimumInterval(const State& state, Date at);
  static std::chrono::duration<double> activitySyncDelay(const State& state, Date at);
  static void scheduleActivitySyncIfNeeded(const std::shared_ptr<State>& state);
  static asio::awaitable<void> runScheduledActivitySync(std::shared_ptr<State> state);
  static void postStatusChanged(const State& state);

  std::unique_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
