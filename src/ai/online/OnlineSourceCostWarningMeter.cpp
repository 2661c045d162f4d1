/*
 * Adds up what each registered source costs online, projects its total from sampled items and
 * raises a warning when the projection or the spend calls for one. recordRequestCost collects an
 * item's cost, recordStageCompletion turns it into a sample, and both then evaluate the warning. A
 * raised warning is stored, its source held, the store written and the warning handed on, in that
 * order; continueProcessing or abortProcessing records the answer. The state belongs to one serial
 * queue. Ordinary changes are written after a delay, warnings and answers without it.
 */
#include "ai/online/OnlineSourceCostWarningMeter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "ai/online/OnlineSourceCostWarningAlertPresenter.h"
#include "ai/online/OnlineSourceCostWarningHoldRegistry.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/JsonNesting.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using json = nlohmann::json;
using Meter = OnlineSourceCostWarningMeter;
using Policy = OnlineSourceCostWarningPolicy;
using Pending = OnlineSourceCostWarningPending;

// A store that does not decode as a whole.
struct Unreadable {};

// nullptr means the key is missing; a key that holds null is still found and left to the caller to
// judge. The pointer refers into object and is valid only as long as that is.
const json* find(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Accepts whole numbers in the signed 64-bit range only. The parser stores non-negative integers
// as unsigned, so 9223372036854775807 passes while 9223372036854775808 is refused instead of
// wrapping to a negative id. 3.0 is a float to the parser and is refused as well.
std::int64_t integerOf(const json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw Unreadable{};
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) throw Unreadable{};
  return value.get<std::int64_t>();
}

// Reads any JSON number as a double, so 3 and 3.0 are both accepted; an amount that fromDollars
// declines makes the whole store unreadable.
UsdAmount amountOf(const json& value) {
  if (!value.is_number()) throw Unreadable{};
  const std::optional<UsdAmount> amount = UsdAmount::fromDollars(value.get<double>());
  if (!amount) throw Unreadable{};
  return *amount;
}

const json& requireObject(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr || !value->is_object()) throw Unreadable{};
  return *value;
}

// value must already be known to be an object: items() would also walk an array and hand out its
// indexes as item ids. Both callers check first. The keys are taken as they stand, numeric or not.
std::map<std::string, UsdAmount> itemCostsOf(const json& value) {
  std::map<std::string, UsdAmount> costs;
  for (const auto& [item, cost] : value.items()) costs[item] = amountOf(cost);
  return costs;
}

json itemCostsJson(const std::map<std::string, UsdAmount>& costs) {
  // Starting from an explicit object writes an empty map as an object. A plain json value would be
  // null, which requireObject refuses on the next load.
  json value = json::object();
  for (const auto& [item, cost] : costs) value[item] = cost.dollars();
  return value;
}

// All four fields are required: one that is missing or of the wrong type refuses the whole store,
// not just this stage.
Meter::StageState stageStateOf(const json& value) {
  if (!value.is_object()) throw Unreadable{};
  Meter::StageState stage;
  stage.itemCostsById = itemCostsOf(requireObject(value, "itemCostsById"));
  const json* completed = find(value, "completedCostBearingItemIds");
  if (completed == nullptr || !completed->is_array()) throw Unreadable{};
  for (const json& id : *completed) stage.completedCostBearingItemIds.insert(integerOf(id));
  const json* count = find(value, "sampledItemCount");
  const json* cost = find(value, "sampledCostUSD");
  if (count == nullptr || cost == nullptr) throw Unreadable{};
  // Count and cost are read as stored, not derived from the id set, because dropGoneItems shrinks
  // the set without lowering them: after 20 samples of which 5 items are gone, 15 ids stand beside
  // a count of 20.
  stage.sampledItemCount = integerOf(*count);
  stage.sampledCostUSD = amountOf(*cost);
  return stage;
}

// The presence of stageStates decides which of the two stored formats is read. The registration is
// required in both, a pending warning is optional.
Meter::SourceState sourceStateOf(const json& value) {
  if (!value.is_object()) throw Unreadable{};
  Meter::SourceState source;
  const json* registration = find(value, "registration");
  if (registration == nullptr) throw Unreadable{};
  try {
    source.registration = registration->get<OnlineSourceCostWarningRegistration>();
    if (const json* pending = find(value, "pending")) source.pending = pending->get<Pending>();
  } catch (const OnlineSourceCostWarningDecodingError&) {
    // decodeStore catches Unreadable only, so the decoding error of the nested types has to be
    // translated here.
    throw Unreadable{};
  }
  if (const json* stages = find(value, "stageStates")) {
    if (!stages->is_object()) throw Unreadable{};
    for (const auto& [key, stage] : stages->items()) source.stageStates[key] = stageStateOf(stage);
    // A stored total wins; without one the spend is summed from the stages' item costs.
    const json* spend = find(value, "totalAttributedSpendUSD");
    source.totalAttributedSpendUSD =
        spend != nullptr ? amountOf(*spend) : Meter::SourceState::totalSpend(source.stageStates);
  } else {
    // The earlier format kept item costs per source only: they count as spend, not as samples.
    if (const json* items = find(value, "itemCostsById")) {
      if (!items->is_object()) throw Unreadable{};
      for (const auto& [item, cost] : itemCostsOf(*items)) {
        // Item costs of 0.50 and 0.25 give a spend of 0.75 while stageStates stays empty, so no
        // stage has a projection until new costs are sampled.
        if (cost > UsdAmount()) source.totalAttributedSpendUSD += cost;
      }
    }
  }
  return source;
}

json sourceStateJson(const Meter::SourceState& source) {
  json value = json::object();
  value["registration"] = source.registration;
  value["totalAttributedSpendUSD"] = source.totalAttributedSpendUSD.dollars();
  // An explicit object again, for a source without stages: null would be refused on load, and
  // leaving the key out would select the earlier format.
  json stages = json::object();
  for (const auto& [key, stage] : source.stageStates) {
    stages[key] = {{"itemCostsById", itemCostsJson(stage.itemCostsById)},
                   {"completedCostBearingItemIds", stage.completedCostBearingItemIds},
                   {"sampledItemCount", stage.sampledItemCount},
                   {"sampledCostUSD", stage.sampledCostUSD.dollars()}};
  }
  value["stageStates"] = std::move(stages);
  // Left out when there is none, since sourceStateOf takes the missing key to mean that no warning
  // is pending.
  if (source.pending) value["pending"] = *source.pending;
  return value;
}

// The qualifying stages of a source, and what they and its spend say of its total cost.
struct ProjectionSnapshot {
  // The sum over the stages listed in samples; a stage without a projection adds nothing.
  double qualifyingStageProjectionUSD = 0;
  double lowerBoundUSD = 0;
  std::vector<OnlineSourceCostWarningStageSample> samples;
};

asio::awaitable<void> presentOnMain(platform::MainQueue* mainQueue,
                                    OnlineSourceCostWarningAlertPresenter* presenter,
                                    std::vector<Pending> warnings) {
  // One job takes the whole batch, so the presenter gets the warnings in the order of the vector.
  // The presenter must stay alive until the job has run.
  auto present = [presenter, warnings = std::move(warnings)]() mutable {
    for (Pending& warning : warnings) presenter->enqueue(std::move(warning));
  };
  auto presenting = platform::runOn(mainQueue->executor(), std::move(present));
  co_await std::move(presenting);
}

}  // namespace

// The actor's state, shared with the jobs and the flush wait on its queue. Touched only on queue.
struct OnlineSourceCostWarningMeter::State : std::enable_shared_from_this<State> {
  explicit State(Options options)
      : defaults(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
        storeKey(std::move(options.storeKey)),
        flushDelay(options.flushDelay),
        clock(options.clock != nullptr ? options.clock : &platform::Clock::system()),
        mainQueue(options.mainQueue),
        presenter(options.presenter != nullptr ? options.presenter
                                               : &OnlineSourceCostWarningAlertPresenter::shared()),
        enqueueWarning(std::move(options.enqueueWarning)),
        holds(options.holdRegistry != nullptr ? options.holdRegistry
                                              : &OnlineSourceCostWarningHoldRegistry::shared()),
        queue(std::string(kQueueLabel),
              options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor()),
        liveItemIds(std::move(options.liveItemIds)) {
    if (!enqueueWarning) {
      // The enqueue lives in the state, so the state outlives every call of it.
      enqueueWarning = [this](Pending warning) {
        return presentOnMain(&main(), presenter, {std::move(warning)});
      };
    }
    // Needs no queue, because nothing else can reach the state yet. Loading must not call
    // markDirty: weak_from_this() is still empty during construction, so the flush wait would find
    // no state to write.
    load();
  }

  void load();
  // Asked for when first needed: the program installs its main queue before it presents anything.
  platform::MainQueue& main() const {
    return mainQueue != nullptr ? *mainQueue : platform::MainQueue::shared();
  }
  void assertOnQueue(std::string_view operation) const;

  void registerSource(OnlineSourceCostWarningRegistration registration);
  std::optional<Pending> recordRequestCost(const OnlineSourceCostWarningCostContext& context,
                                           std::optional<double> costUSD);
  std::optional<Pending> recordStageCompletion(std::int64_t sourceId, std::int64_t itemId,
                                               PipelineStage stage);
  // The source's stored state, just changed in place: a warning it raises is stored with it and
  // returned for the hold, the write and the hand-over. Costs of every item accumulate here for
  // thousands of items, so nothing copies the state.
  std::optional<Pending> storeAndEvaluateWarning(std::int64_t sourceId, SourceState& state);
  std::optional<Pending> pendingWarningIfNeeded(std::int64_t sourceId, const SourceState& state) const;
  static std::optional<ProjectionSnapshot> projectionSnapshot(const SourceState& state);
  std::vector<Pending> pendingWarnings() const;
  std::set<std::int64_t> pendingSourceIds() const;
  void decide(std::int64_t sourceId, std::optional<OnlineSourceCostWarningDecision> decision);

  void markDirty();
  void flushPending();
  void flushNow();
  // Every item id the store holds an entry of.
  std::vector<std::int64_t> itemIds() const;
  // Drops the entries of the items not among the live ones.
  void dropGoneItems(const std::set<std::int64_t>& live);
  // Before a delayed write, at most once per kPruneInterval: the entries of items that are gone go.
  static asio::awaitable<void> pruneIfDue(std::shared_ptr<State> state);

  // Holds the warned source, writes the store and hands the warning on, in that order.
  static asio::awaitable<void> raise(std::shared_ptr<State> state, Pending warning);
  // Records the answer (none: forgets the source), lifts the hold and writes at once.
  static asio::awaitable<void> settle(std::shared_ptr<State> state, std::int64_t sourceId,
                                      std::optional<OnlineSourceCostWarningDecision> decision);
  static asio::awaitable<void> runFlushWait(std::weak_ptr<State> weak, platform::Clock& clock,
                                            std::chrono::nanoseconds delay);

  // The raw pointers here are borrowed: whatever Options passed in must outlive the state, which
  // jobs still queued can keep alive beyond the meter itself.
  platform::UserDefaults* const defaults;
  const std::string storeKey;
  const std::chrono::nanoseconds flushDelay;
  platform::Clock* const clock;
  platform::MainQueue* const mainQueue;
  OnlineSourceCostWarningAlertPresenter* const presenter;
  EnqueueWarning enqueueWarning;
  OnlineSourceCostWarningHoldRegistry* const holds;
  platform::SerialQueue queue;
  Store store;
  // The one delayed write under way, empty when none is. It has to be reset when the wait ends, or
  // markDirty would take it for a running one and start no other.
  std::optional<platform::TaskHandle> flushTask;
  // Set by changes made after loading and cleared by flushPending, which writes nothing while it
  // is false.
  bool dirty = false;
  LiveItemIds liveItemIds;
  // Steady time, so that setting the wall clock neither hurries a prune nor holds it back.
  std::optional<std::chrono::steady_clock::time_point> lastPrune;
};

// ---- Keys and the stored form ------------------------------------------------------------------------

std::string OnlineSourceCostWarningMeter::sourceKey(std::int64_t sourceId) {
  // Decimal text, because the keys of a JSON object are strings.
  return std::to_string(sourceId);
}

// Part of the stored form: if toString gave a stage another name, the costs stored under the old
// one would no longer be found.
std::string_view OnlineSourceCostWarningMeter::stageKey(PipelineStage stage) { return toString(stage); }

UsdAmount OnlineSourceCostWarningMeter::SourceState::totalSpend(
    const std::map<std::string, StageState>& stageStates) {
  UsdAmount total;
  for (const auto& [key, stage] : stageStates) {
    for (const auto& [item, cost] : stage.itemCostsById) {
      // Zero and negative entries are skipped, so they cannot lower the spend: 0.50 and -0.20 add
      // up to 0.50.
      if (cost > UsdAmount()) total += cost;
    }
  }
  return total;
}

json OnlineSourceCostWarningMeter::encodeStore(const Store& store) {
  json sources = json::object();
  for (const auto& [key, source] : store.sources) sources[key] = sourceStateJson(source);
  json decisions = json::object();
  for (const auto& [key, decision] : store.decisions) decisions[key] = std::string(toString(decision));
  return {{"version", kStoreVersion}, {"sources", std::move(sources)}, {"decisions", std::move(decisions)}};
}

// All or nothing: one bad source or one unknown decision rejects the whole store instead of
// loading part of it. Missing sources or decisions just stay empty. A version, when present, must
// be an integer, but its value is not compared with anything.
std::optional<OnlineSourceCostWarningMeter::Store> OnlineSourceCostWarningMeter::decodeStore(
    const json& value) {
  try {
    if (!value.is_object()) throw Unreadable{};
    Store store;
    if (const json* version = find(value, "version")) integerOf(*version);
    if (const json* sources = find(value, "sources")) {
      if (!sources->is_object()) throw Unreadable{};
      for (const auto& [key, source] : sources->items()) store.sources[key] = sourceStateOf(source);
    }
    if (const json* decisions = find(value, "decisions")) {
      if (!decisions->is_object()) throw Unreadable{};
      for (const auto& [key, decision] : decisions->items()) {
        if (!decision.is_string()) throw Unreadable{};
        const auto known = onlineSourceCostWarningDecision(decision.get_ref<const std::string&>());
        if (!known) throw Unreadable{};
        store.decisions[key] = *known;
      }
    }
    return store;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// ---- Life ---------------------------------------------------------------------------------------------

OnlineSourceCostWarningMeter& OnlineSourceCostWarningMeter::shared() {
  // Allocated and never deleted, so no destructor runs at program exit while jobs may still be
  // using the meter.
  static OnlineSourceCostWarningMeter* const meter = new OnlineSourceCostWarningMeter();
  return *meter;
}

OnlineSourceCostWarningMeter::OnlineSourceCostWarningMeter() : OnlineSourceCostWarningMeter(Options{}) {}

OnlineSourceCostWarningMeter::OnlineSourceCostWarningMeter(Options options)
    : state_(std::make_shared<State>(std::move(options))) {}

OnlineSourceCostWarningMeter::~OnlineSourceCostWarningMeter() {
  // The wait holds the state weakly; once this job has run it has nothing left to write.
  state_->queue.post([state = state_] {
    if (state->flushTask) state->flushTask->cancel();
    state->flushTask.reset();
  });
}

// The store stays empty when nothing was stored, when the bytes do not parse and when decodeStore
// refuses them; none of these is reported.
void OnlineSourceCostWarningMeter::State::load() {
  const std::optional<std::vector<std::uint8_t>> bytes = defaults->data(storeKey);
  if (!bytes) return;
  const json value = platform::parseBoundedJson(*bytes);
  if (value.is_discarded()) return;
  if (std::optional<Store> loaded = decodeStore(value)) store = std::move(*loaded);
}

// The state has no lock, only the rule that it is used on the queue. Checking the rule at the
// start of an operation turns a breach into a fatal error there instead of a data race.
void OnlineSourceCostWarningMeter::State::assertOnQueue(std::string_view operation) const {
  if (!queue.isCurrent()) {
    platform::fatalError("OnlineSourceCostWarningMeter." + std::string(operation) +
                         " ran off the meter's queue");
  }
}

// ---- Operations ---------------------------------------------------------------------------------------

asio::awaitable<void> OnlineSourceCostWarningMeter::registerSource(
    OnlineSourceCostWarningRegistration registration) {
  auto record = [state = state_, registration = std::move(registration)]() mutable {
    state->registerSource(std::move(registration));
  };
  auto recording = platform::runOn(state_->queue, std::move(record));
  co_await std::move(recording);
}

// Registering a known source again replaces only its registration: costs, samples and a pending
// warning stay, and a new totalItemCount counts from the next evaluation on. A source already
// answered is ignored until clearSource has removed its decision.
void OnlineSourceCostWarningMeter::State::registerSource(OnlineSourceCostWarningRegistration registration) {
  assertOnQueue("registerSource(_:)");
  const std::string key = sourceKey(registration.sourceId);
  if (store.decisions.contains(key)) return;
  if (auto found = store.sources.find(key); found != store.sources.end()) {
    found->second.registration = std::move(registration);
  } else {
    SourceState fresh;
    fresh.registration = std::move(registration);
    store.sources.emplace(key, std::move(fresh));
  }
  markDirty();
}

asio::awaitable<void> OnlineSourceCostWarningMeter::recordRequestCost(
    OnlineSourceCostWarningCostContext context, std::optional<double> costUSD) {
  // Recording is one job on the queue. Only when that raises a warning does the caller also wait
  // for the hold, the write and the hand-over.
  auto record = [state = state_, context, costUSD] { return state->recordRequestCost(context, costUSD); };
  auto recording = platform::runOn(state_->queue, std::move(record));
  std::optional<Pending> warning = co_await std::move(recording);
  if (!warning) co_return;
  // Detached: the warning is stored as pending already, and one never handed on would hold its
  // source for good.
  auto raising = platform::detachedFromCancellation(
      platform::awaitOn(state_->queue.executor(), State::raise(state_, std::move(*warning))));
  // This coroutine resumed on its caller's executor after the recording, whereas raise calls
  // flushNow, which insists on the meter's queue; awaitOn above takes it there.
  co_await std::move(raising);
}

std::optional<Pending> OnlineSourceCostWarningMeter::State::recordRequestCost(
    const OnlineSourceCostWarningCostContext& context, std::optional<double> costUSD) {
  assertOnQueue("recordRequestCost(context:costUSD:)");
  // An unknown, infinite, NaN, zero or negative cost is dropped. So is, in the checks that follow,
  // a cost of a source that is answered, not registered or waiting for its answer.
  if (!costUSD || !std::isfinite(*costUSD) || *costUSD <= 0) return std::nullopt;
  const std::string key = sourceKey(context.sourceId);
  if (store.decisions.contains(key)) return std::nullopt;
  const auto found = store.sources.find(key);
  if (found == store.sources.end() || found->second.pending) return std::nullopt;
  const UsdAmount cost = UsdAmount::fromDollarsOrZero(*costUSD);
  SourceState& source = found->second;
  // The spend takes every accepted cost, the item's entry only those before its completion. Costs
  // of 0.02 and 0.03 give an entry of 0.05; after the completion another 0.01 raises the spend to
  // 0.06 and leaves the sample at 0.05.
  source.totalAttributedSpendUSD += cost;
  // Creates the stage with its first cost. recordStageCompletion relies on this and takes a
  // missing stage for one that has cost nothing.
  StageState& stage = source.stageStates[std::string(stageKey(context.stage))];
  // A sampled item's later costs (a retry, a change of its file) are spend, never a second sample.
  if (!stage.completedCostBearingItemIds.contains(context.itemId))
    stage.itemCostsById[std::to_string(context.itemId)] += cost;
  return storeAndEvaluateWarning(context.sourceId, source);
}

asio::awaitable<void> OnlineSourceCostWarningMeter::recordStageCompletion(std::int64_t sourceId,
                                                                          std::int64_t itemId,
                                                                          PipelineStage stage) {
  auto record = [state = state_, sourceId, itemId, stage] {
    return state->recordStageCompletion(sourceId, itemId, stage);
  };
  auto recording = platform::runOn(state_->queue, std::move(record));
  std::optional<Pending> warning = co_await std::move(recording);
  if (!warning) co_return;
  // Detached: the warning is stored as pending already, and one never handed on would hold its
  // source for good.
  auto raising = platform::detachedFromCancellation(
      platform::awaitOn(state_->queue.executor(), State::raise(state_, std::move(*warning))));
  co_await std::move(raising);
}

// Turns the cost an item has gathered in a stage into one sample. The item's costs must have been
// recorded before this call, as a completion that finds none has no effect and leaves no mark.
std::optional<Pending> OnlineSourceCostWarningMeter::State::recordStageCompletion(std::int64_t sourceId,
                                                                                  std::int64_t itemId,
                                                                                  PipelineStage stage) {
  assertOnQueue("recordStageCompletion(sourceId:itemId:stage:)");
  const std::string key = sourceKey(sourceId);
  if (store.decisions.contains(key)) return std::nullopt;
  const auto found = store.sources.find(key);
  if (found == store.sources.end() || found->second.pending) return std::nullopt;
  const auto stageFound = found->second.stageStates.find(std::string(stageKey(stage)));
  if (stageFound == found->second.stageStates.end()) return std::nullopt;
  if (stageFound->second.completedCostBearingItemIds.contains(itemId)) return std::nullopt;
  const auto cost = stageFound->second.itemCostsById.find(std::to_string(itemId));
  const UsdAmount itemCost = cost != stageFound->second.itemCostsById.end() ? cost->second : UsdAmount();
  // An item that cost nothing is not sampled, so sampledItemCount counts paid items only. A
  // missing entry reads as zero and returns here too, which makes cost a valid iterator for the
  // erase below.
  if (itemCost <= UsdAmount()) return std::nullopt;
  StageState& sampled = stageFound->second;
  // The id outlasts the cost entry: it is what stops a second sample and keeps later costs of the
  // item out of itemCostsById.
  sampled.completedCostBearingItemIds.insert(itemId);
  sampled.sampledItemCount += 1;
  sampled.sampledCostUSD += itemCost;
  // Its cost is in the sample now; nothing reads the entry again.
  sampled.itemCostsById.erase(cost);
  // A completion adds no spend, but its sample can give the stage a projection or change it, so
  // the warning is evaluated here as well.
  return storeAndEvaluateWarning(sourceId, found->second);
}

std::optional<Pending> OnlineSourceCostWarningMeter::State::storeAndEvaluateWarning(std::int64_t sourceId,
                                                                                    SourceState& state) {
  std::optional<Pending> warning = pendingWarningIfNeeded(sourceId, state);
  if (!warning) {
    markDirty();
    return std::nullopt;
  }
  // Stored before anything waits, so what arrives meanwhile for the source is already ignored.
  state.pending = warning;
  // Only the flag, without a delayed write: the returned warning goes to raise, whose flushNow
  // writes the store.
  dirty = true;
  return warning;
}

// Must run on the meter's queue, which flushNow asserts. The hold comes first, so that dispatch of
// the source stops before the rest is done. The write precedes the hand-over, so a warning that
// reaches the user is already in the store and can be replayed after a restart.
asio::awaitable<void> OnlineSourceCostWarningMeter::State::raise(std::shared_ptr<State> state,
                                                                 Pending warning) {
  auto holding = state->holds->applyHold(warning.sourceId);
  co_await std::move(holding);
  state->flushNow();
  auto handing = state->enqueueWarning(std::move(warning));
  co_await std::move(handing);
}

// Adds the projections of the stages that have one and lets the policy combine the sum with the
// spend. Stages projecting 3.00 and 4.50 dollars give 7.50; a third without a projection counts
// only through its part of the spend. Without a lower bound there is no snapshot, and so no
// warning.
std::optional<ProjectionSnapshot> OnlineSourceCostWarningMeter::State::projectionSnapshot(
    const SourceState& state) {
  ProjectionSnapshot snapshot;
  // Going through kPipelineStages rather than the map puts the samples in the order of that list,
  // and stored keys that match no stage are passed over.
  for (const PipelineStage stage : kPipelineStages) {
    const auto found = state.stageStates.find(std::string(stageKey(stage)));
    if (found == state.stageStates.end()) continue;
    const StageState& measured = found->second;
    const std::optional<double> projection = Policy::stageProjectionUSD(
        measured.sampledCostUSD.dollars(), measured.sampledItemCount, state.registration.totalItemCount);
    if (!projection) continue;
    snapshot.samples.push_back({stage, measured.sampledItemCount, measured.sampledCostUSD, *projection});
    snapshot.qualifyingStageProjectionUSD += *projection;
  }
  const std::optional<double> lowerBound =
      Policy::lowerBoundUSD(snapshot.qualifyingStageProjectionUSD, state.totalAttributedSpendUSD.dollars());
  if (!lowerBound) return std::nullopt;
  snapshot.lowerBoundUSD = *lowerBound;
  return snapshot;
}

// Copies the registration, the spend and the samples into the warning, so a source registered
// again later does not change a warning already raised. Changes nothing itself; storing the result
// is left to storeAndEvaluateWarning.
std::optional<Pending> OnlineSourceCostWarningMeter::State::pendingWarningIfNeeded(
    std::int64_t sourceId, const SourceState& state) const {
  const std::optional<ProjectionSnapshot> snapshot = projectionSnapshot(state);
  if (!snapshot) return std::nullopt;
  const OnlineSourceCostWarningRegistration& registration = state.registration;
  const double threshold = registration.thresholdUSD;
  if (!Policy::shouldWarn(snapshot->lowerBoundUSD, threshold)) return std::nullopt;
  Pending warning;
  warning.sourceId = sourceId;
  warning.sourceLifecycleGeneration = registration.sourceLifecycleGeneration;
  warning.setId = registration.setId;
  warning.sourceNamespace = registration.sourceNamespace;
  warning.displayName = registration.displayName;
  warning.sourceType = registration.sourceType;
  warning.totalItemCount = registration.totalItemCount;
  warning.spentSoFarUSD = state.totalAttributedSpendUSD;
  warning.lowerBoundUSD = snapshot->lowerBoundUSD;
  warning.thresholdUSD = threshold;
  // Tells which figure led to the warning. With a threshold of 10, stage projections of 10 or more
  // give lowerBound; projections of 4 in a source that warns all the same give spendBackstop,
  // because only the spend can have lifted the bound.
  warning.trigger = snapshot->qualifyingStageProjectionUSD >= threshold
                        ? OnlineSourceCostWarningTrigger::lowerBound
                        : OnlineSourceCostWarningTrigger::spendBackstop;
  warning.sampledStages = snapshot->samples;
  // Wall time, because the value is stored and has to order warnings from different runs of the
  // program.
  warning.createdAt = clock->wallNow();
  return warning;
}

std::vector<Pending> OnlineSourceCostWarningMeter::State::pendingWarnings() const {
  std::vector<Pending> warnings;
  for (const auto& [key, source] : store.sources) {
    if (source.pending) warnings.push_back(*source.pending);
  }
  // Oldest first, as the presenter expects. The sort is stable, so warnings of the same instant
  // stay in the order of the store.
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const Pending& a, const Pending& b) { return a.createdAt < b.createdAt; });
  return warnings;
}

std::set<std::int64_t> OnlineSourceCostWarningMeter::State::pendingSourceIds() const {
  std::set<std::int64_t> ids;
  for (const auto& [key, source] : store.sources) {
    if (source.pending) ids.insert(source.pending->sourceId);
  }
  return ids;
}

asio::awaitable<std::vector<Pending>> OnlineSourceCostWarningMeter::pendingWarnings() {
  auto read = [state = state_] { return state->pendingWarnings(); };
  auto reading = platform::runOn(state_->queue, std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<std::set<std::int64_t>> OnlineSourceCostWarningMeter::pendingSourceIds() {
  auto read = [state = state_] { return state->pendingSourceIds(); };
  auto reading = platform::runOn(state_->queue, std::move(read));
  co_return co_await std::move(reading);
}

// Makes the registry match the stored warnings. As the whole set is replaced, a hold without a
// pending warning is lifted too.
asio::awaitable<void> OnlineSourceCostWarningMeter::rehydratePendingHolds() {
  std::set<std::int64_t> ids = co_await pendingSourceIds();
  auto replacing = state_->holds->replaceHeldSources(std::move(ids));
  co_await std::move(replacing);
}

asio::awaitable<void> OnlineSourceCostWarningMeter::replayPendingWarnings() {
  std::vector<Pending> warnings = co_await pendingWarnings();
  if (warnings.empty()) co_return;
  // Before the warnings are shown: an answer given while the holds were still being replaced could
  // have its clearHold undone, and the answered source would stay held.
  co_await rehydratePendingHolds();
  // Goes to the presenter directly; an enqueueWarning passed in Options is used by raise only.
  auto presenting = presentOnMain(&state_->main(), state_->presenter, std::move(warnings));
  co_await std::move(presenting);
}

// An answer drops the source's costs and warning and leaves the decision as a mark, by which later
// registrations and costs are ignored. Without an answer the mark goes too, and the source counts
// again once it is registered anew.
void OnlineSourceCostWarningMeter::State::decide(std::int64_t sourceId,
                                                 std::optional<OnlineSourceCostWarningDecision> decision) {
  assertOnQueue(decision ? "continueProcessing(sourceId:)" : "clearSource(sourceId:)");
  const std::string key = sourceKey(sourceId);
  if (decision) {
    store.decisions[key] = *decision;
  } else {
    store.decisions.erase(key);
  }
  store.sources.erase(key);
  // No delayed write is started, because settle flushes as soon as the hold is lifted.
  dirty = true;
}

// Runs on the caller's executor, so the change and the write each go to the queue as a job. The
// answer is recorded before the hold is lifted: costs of the work this lets through then find the
// source answered or forgotten and cannot raise another warning.
asio::awaitable<void> OnlineSourceCostWarningMeter::State::settle(
    std::shared_ptr<State> state, std::int64_t sourceId,
    std::optional<OnlineSourceCostWarningDecision> decision) {
  auto record = [state, sourceId, decision] { state->decide(sourceId, decision); };
  auto recording = platform::runOn(state->queue, std::move(record));
  co_await std::move(recording);
  auto lifting = state->holds->clearHold(sourceId);
  co_await std::move(lifting);
  auto flush = [state] { state->flushNow(); };
  auto flushing = platform::runOn(state->queue, std::move(flush));
  co_await std::move(flushing);
}

// Holds until clearSource: from here on no cost of the source is counted and no warning raised for
// it.
asio::awaitable<void> OnlineSourceCostWarningMeter::continueProcessing(std::int64_t sourceId) {
  auto settling = State::settle(state_, sourceId, OnlineSourceCostWarningDecision::continued);
  co_await std::move(settling);
}

// Differs from continueProcessing only in the decision stored. The hold is lifted here as well, so
// this call does not itself keep the source from being dispatched.
asio::awaitable<void> OnlineSourceCostWarningMeter::abortProcessing(std::int64_t sourceId) {
  auto settling = State::settle(state_, sourceId, OnlineSourceCostWarningDecision::aborted);
  co_await std::move(settling);
}

asio::awaitable<void> OnlineSourceCostWarningMeter::clearSource(std::int64_t sourceId) {
  auto settling = State::settle(state_, sourceId, std::nullopt);
  co_await std::move(settling);
}

asio::awaitable<void> OnlineSourceCostWarningMeter::flushNow() {
  auto flush = [state = state_] { state->flushNow(); };
  auto flushing = platform::runOn(state_->queue, std::move(flush));
  co_await std::move(flushing);
}

// ---- Writing ------------------------------------------------------------------------------------------

void OnlineSourceCostWarningMeter::State::markDirty() {
  dirty = true;
  // Later changes join the running wait without extending it.
  if (flushTask) return;
  // The wait gets a weak reference and so does not keep the state alive. With a flushDelay of 5
  // seconds, changes at 0, 1 and 4 seconds are written together at 5, not at 9.
  flushTask = platform::coSpawn(queue, runFlushWait(weak_from_this(), *clock, flushDelay));
}

// The clock is passed separately because the state may be gone while the wait sleeps; the state is
// locked only afterwards, for the prune and the write.
asio::awaitable<void> OnlineSourceCostWarningMeter::State::runFlushWait(std::weak_ptr<State> weak,
                                                                        platform::Clock& clock,
                                                                        std::chrono::nanoseconds delay) {
  try {
    co_await clock.sleep(delay);
  } catch (const std::system_error&) {
    // Cancelled by flushNow, which wrote in its place.
    co_return;
  }
  if (std::shared_ptr<State> state = weak.lock()) {
    try {
      co_await pruneIfDue(state);
    } catch (const std::system_error&) {
      // Cancelled by flushNow meanwhile, which wrote in its place.
      co_return;
    }
    // Cleared so that the next change starts a new wait. The cancelled paths above leave flushTask
    // alone: flushNow has already reset it, and by now it may belong to a newer wait.
    state->flushTask.reset();
    state->flushPending();
  }
}

asio::awaitable<void> OnlineSourceCostWarningMeter::State::pruneIfDue(std::shared_ptr<State> state) {
  // Without a function to ask which items are live, entries are never pruned.
  if (!state->liveItemIds) co_return;
  const auto now = state->clock->steadyNow();
  if (state->lastPrune && now - *state->lastPrune < kPruneInterval) co_return;
  // Set before asking, so an attempt that fails or finds no ids uses up the interval too, and a
  // failing lookup is not repeated with every write.
  state->lastPrune = now;
  std::vector<std::int64_t> ids = state->itemIds();
  if (ids.empty()) co_return;
  std::set<std::int64_t> live;
  try {
    auto asking = state->liveItemIds(std::move(ids));
    live = co_await std::move(asking);
  } catch (const std::system_error& error) {
    // A cancellation has to reach runFlushWait, which then ends without writing. Swallowed here,
    // it would let that wait go on and reset a flushTask that may no longer be its own.
    if (error.code() == asio::error::operation_aborted) throw;
    co_return;
  } catch (...) {
    // Nothing is dropped on a word that could not be had; the next prune asks again.
    co_return;
  }
  // The wait was spawned on the meter's queue and resumes there after the answer, as dropGoneItems
  // requires.
  state->dropGoneItems(live);
}

// Collects from both places an item can be in, the completed ids and the costs not yet sampled.
// The set removes the repeats of an item seen in several stages.
std::vector<std::int64_t> OnlineSourceCostWarningMeter::State::itemIds() const {
  std::set<std::int64_t> ids;
  for (const auto& [key, source] : store.sources) {
    for (const auto& [stageKey, stage] : source.stageStates) {
      ids.insert(stage.completedCostBearingItemIds.begin(), stage.completedCostBearingItemIds.end());
      for (const auto& [item, cost] : stage.itemCostsById) {
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
        // The whole key must be a number: from_chars reads 12 from a key like 12x but stops before
        // its end, so that key is left out.
        if (error == std::errc() && end == item.data() + item.size()) ids.insert(id);
      }
    }
  }
  return {ids.begin(), ids.end()};
}

void OnlineSourceCostWarningMeter::State::dropGoneItems(const std::set<std::int64_t>& live) {
  assertOnQueue("dropGoneItems(_:)");
  for (auto& [key, source] : store.sources) {
    for (auto& [stageKey, stage] : source.stageStates) {
      // The samples they gave stay counted: the projection keeps what was measured.
      std::erase_if(stage.completedCostBearingItemIds, [&](std::int64_t id) { return !live.contains(id); });
      // The source's total spend is not lowered with these entries, so pruning cannot take back
      // money already counted.
      std::erase_if(stage.itemCostsById, [&](const auto& entry) {
        std::int64_t id = 0;
        const auto [end, error] =
            std::from_chars(entry.first.data(), entry.first.data() + entry.first.size(), id);
        // A key that is not a plain number stays: itemIds left it out, so nobody was asked whether
        // its item is live.
        return error == std::errc() && end == entry.first.data() + entry.first.size() && !live.contains(id);
      });
    }
  }
  // Only the flag, since runFlushWait writes directly after the prune.
  dirty = true;
}

asio::awaitable<void> OnlineSourceCostWarningMeter::setLiveItemIds(LiveItemIds liveItemIds) {
  // Installed on the queue, where pruneIfDue reads it. An empty function turns pruning off.
  auto install = [state = state_, liveItemIds = std::move(liveItemIds)]() mutable {
    state->liveItemIds = std::move(liveItemIds);
  };
  auto installing = platform::runOn(state_->queue, std::move(install));
  co_await std::move(installing);
}

void OnlineSourceCostWarningMeter::State::flushPending() {
  assertOnQueue("flushPending()");
  if (!dirty) return;
  // Cleared before the encoding, so a store that cannot be encoded is not tried again until
  // something changes.
  dirty = false;
  std::string text;
  try {
    text = encodeStore(store).dump();
  } catch (const OnlineSourceCostWarningEncodingError&) {
    // The previous value stays; the next change writes the whole store again.
    return;
  } catch (const json::exception&) {
    // dump() throws this for a string that is not valid UTF-8, for instance in a display name.
    return;
  }
  defaults->setData(storeKey, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Takes over the write of a running wait and cancels it, whether it is sleeping or asking for live
// items. No prune is done on this path, so warnings and answers do not wait for that lookup.
void OnlineSourceCostWarningMeter::State::flushNow() {
  assertOnQueue("flushNow()");
  if (flushTask) flushTask->cancel();
  flushTask.reset();
  flushPending();
}

}  // namespace quorvel
