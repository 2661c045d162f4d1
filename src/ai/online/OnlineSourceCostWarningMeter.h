// The accounting of the online cost warning: what each pipeline stage of a newly added folder or
// vault source really costs per item, the projection of the whole source, and the pause once the
// projection or the money already spent reaches the threshold fixed at registration. The store is
// one settings value ("onlineSourceCostWarning.store"): ordinary changes are written at most 5
// seconds after the first unwritten one, a warning, an answer and a clearing at once. Changes of
// the last 5 seconds before a quit are not written, and an unreadable store starts empty and is
// replaced at the next write. The store holds what the decisions need and no more: an item's cost in
// a stage is kept only until its completion there is counted, and at most once a minute, before a
// write, the entries of items that are gone are dropped, so the store stays within the size of the
// library however long its sources change. An actor on its own queue; it logs nothing and posts
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ai/online/CostWarningMetering.h"
#include "ai/online/OnlineRequestContext.h"
#include "ai/online/OnlineSourceCostWarningPolicy.h"
#include "core/models/UsdAmount.h"

namespace quorvel {

class OnlineSourceCostWarningAlertPresenter;
class OnlineSourceCostWarningHoldRegistry;

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class OnlineSourceCostWarningMeter final : public CostWarningMetering {
 public:
  static constexpr std::string_view kStoreKey = "onlineSourceCostWarning.store";
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.costwarning";
  static constexpr std::chrono::nanoseconds kFlushDelay = std::chrono::seconds(5);
  static constexpr int kStoreVersion = 2;
  // How often, at most, the entries of items that are gone are looked for.
  static constexpr std::chrono::nanoseconds kPruneInterval = std::chrono::minutes(1);

  // Of the item ids given, those whose items are still there (not deleted).
  using LiveItemIds = std::function<asio::awaitable<std::set<std::int64_t>>(std::vector<std::int64_t> ids)>;

  // Hands a raised warning to the user interface.
  using EnqueueWarning = std::function<asio::awaitable<void>(OnlineSourceCostWarningPending)>;

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the standard settings when null
    std::string storeKey = std::string(kStoreKey);
    std::chrono::nanoseconds flushDelay = kFlushDelay;
    platform::Clock* clock = nullptr;          // the system clock when null
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
    // Where replayed warnings go, and raised ones unless enqueueWarning is given: the shared
    // presenter when null. Called on the main queue.
    OnlineSourceCostWarningAlertPresenter* presenter = nullptr;
    // The presenter's enqueue on the main queue when empty.
    EnqueueWarning enqueueWarning;
    OnlineSourceCostWarningHoldRegistry* holdRegistry = nullptr;  // the shared registry when null
    // What the queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
    // Where gone items are learnt; without it (and until setLiveItemIds) none is dropped.
    LiveItemIds liveItemIds;
  };

  // One stage of one source. Item keys are the decimal texts of the item ids.
  struct StageState {
    bool operator==(const StageState&) const = default;

    // Everything spent on the item in this stage, retries included, until its completion counts as
    // a sample: its cost is then in the sample, and what it costs afterwards only in the spend.
    std::map<std::string, UsdAmount> itemCostsById;
    // Items whose completion counted as a sample, and the sum of their costs at that moment.
    std::set<std::int64_t> completedCostBearingItemIds;
    std::int64_t sampledItemCount = 0;
    UsdAmount sampledCostUSD;
  };

  struct SourceState {
    bool operator==(const SourceState&) const = default;

    // The costs above 0 of every item of every stage.
    static UsdAmount totalSpend(const std::map<std::string, StageState>& stageStates);

    OnlineSourceCostWarningRegistration registration;
    UsdAmount totalAttributedSpendUSD;
    // Keyed by stageKey; a stage gets its entry with its first recorded cost.
    std::map<std::string, StageState> stageStates;
    std::optional<OnlineSourceCostWarningPending> pending;
  };

  // A source key stands in at most one of the two maps.
  struct Store {
    bool operator==(const Store&) const = default;

    int version = kStoreVersion;
    std::map<std::string, SourceState> sources;
    std::map<std::string, OnlineSourceCostWarningDecision> decisions;
  };

  // The decimal text of the id, and the stage's case name.
  static std::string sourceKey(std::int64_t sourceId);
  static std::string_view stageKey(PipelineStage stage);
  // The stored form. Encoding throws OnlineSourceCostWarningEncodingError for a number that is not
  // finite; decoding gives nothing for a store that cannot be read as a whole.
  static nlohmann::json encodeStore(const Store& store);
  static std::optional<Store> decodeStore(const nlohmann::json& value);

  // The program's meter, made on first use and never released.
  static OnlineSourceCostWarningMeter& shared();

  // Load the store at once; the first with every default.
  OnlineSourceCostWarningMeter();
  explicit OnlineSourceCostWarningMeter(Options options);
  ~OnlineSourceCostWarningMeter() override;
  OnlineSourceCostWarningMeter(const OnlineSourceCostWarningMeter&) = delete;
  OnlineSourceCostWarningMeter& operator=(const OnlineSourceCostWarningMeter&) = delete;

  // From any executor; none fails. A source the user answered for is never metered again; a
  // source already metered keeps its counts and takes the new registration.
  asio::awaitable<void> registerSource(OnlineSourceCostWarningRegistration registration) override;
  // A cost that is present, finite and above 0, of a source being sampled.
  asio::awaitable<void> recordRequestCost(OnlineSourceCostWarningCostContext context,
                                          std::optional<double> costUSD);
  // Counts the item as a sample of the stage, once, when it cost something there.
  asio::awaitable<void> recordStageCompletion(std::int64_t sourceId, std::int64_t itemId,
                                              PipelineStage stage);
  // Oldest first.
  asio::awaitable<std::vector<OnlineSourceCostWarningPending>> pendingWarnings();
  asio::awaitable<std::set<std::int64_t>> pendingSourceIds();
  // The hold registry then holds exactly the sources of pending warnings.
  asio::awaitable<void> rehydratePendingHolds();
  // Holds the pending warnings' sources and hands the warnings, oldest first, to the presenter;
  // with none pending the held set stays as it is.
  asio::awaitable<void> replayPendingWarnings() override;
  // The answer is kept for good, the source's costs and warning are forgotten, its hold lifted.
  asio::awaitable<void> continueProcessing(std::int64_t sourceId) override;
  asio::awaitable<void> abortProcessing(std::int64_t sourceId) override;
  // Forgets the source and any answer for it; a later registration meters it from zero.
  asio::awaitable<void> clearSource(std::int64_t sourceId) override;
  // Writes the store now.
  asio::awaitable<void> flushNow();
  // Where gone items are learnt from now on (the program's database, once it is open).
  asio::awaitable<void> setLiveItemIds(LiveItemIds liveItemIds);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
