/*
 * Turns requests for database maintenance into runs that never overlap. Timer ticks, notifications
 * and power events reach requestRun, which hops to the main queue, where enqueue merges the
 * request into a single queued trigger. If no drain is active, enqueue spawns one on the run
 * executor; the drain returns to the main queue to take the trigger, executes the run and looks
 * again until the slot is empty. The queued trigger and the in-flight flag are shared by both
 * sides and need no lock, because they are touched on the main queue. Construction registers
 * nothing, so start() must follow it.
 */
#include "maintenance/DatabaseMaintenanceController.h"

#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text/TextUtils.h"
#include "core/time/UserIdleMonitor.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetManager.h"
#include "maintenance/BackupRestore.h"
#include "maintenance/MaintenanceEngine.h"
#include "maintenance/MaintenancePipeline.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/SystemPowerEvents.h"
#include "platform/UserActivity.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

// Turns a required pointer into a reference inside the initializer list, so a null one stops the
// process with its message before a member can be bound to it.
template <class T>
T& requiredMaintenanceCollaborator(T* collaborator, std::string_view message) {
  if (collaborator == nullptr) platform::fatalError(message);
  return *collaborator;
}

}  // namespace

std::shared_ptr<DatabaseMaintenanceController> DatabaseMaintenanceController::create(Options options) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, since the callbacks below rely on weak_from_this().
  return std::shared_ptr<DatabaseMaintenanceController>(
      new DatabaseMaintenanceController(std::move(options)));
}

// Returns the controller without starting it; the caller still has to call start().
std::shared_ptr<DatabaseMaintenanceController> DatabaseMaintenanceController::shared(
    std::shared_ptr<MaintenancePipeline> pipeline) {
  static std::mutex mutex;
  // Never destroyed: maintenance runs until the process ends, and so do its collaborators.
  static auto* const heldPipeline = new std::shared_ptr<MaintenancePipeline>();
  static auto* const instance = new std::shared_ptr<DatabaseMaintenanceController>();
  // The statics initialise thread-safely by themselves, but the pointers they hold start out null.
  // The lock makes the check and the filling one step, so two first callers cannot build two
  // controllers.
  std::lock_guard lock(mutex);
  if (!*instance) {
    if (!pipeline)
      platform::fatalError("DatabaseMaintenanceController::shared() first called without a pipeline");
    *heldPipeline = std::move(pipeline);
    Options options;
    options.engine = new SourcesDatabaseMaintenanceEngine(SourcesDatabase::shared());
    // A plain pointer into heldPipeline, which is why the shared_ptr is stored before the options
    // are filled.
    options.pipeline = heldPipeline->get();
    options.database = &SourcesDatabase::shared();
    *instance = create(std::move(options));
  }
  return *instance;
}

// Resolves each empty option to its default here, so later code uses the references without null
// checks. database_ is the exception: it stays a pointer that may be null and is tested before the
// backfill.
DatabaseMaintenanceController::DatabaseMaintenanceController(Options options)
    : engine_(
          requiredMaintenanceCollaborator(options.engine, "DatabaseMaintenanceController needs an engine")),
      pipeline_(requiredMaintenanceCollaborator(options.pipeline,
                                                "DatabaseMaintenanceController needs a pipeline")),
      mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      runExecutor_(options.runExecutor ? options.runExecutor : platform::GlobalQueue::shared().executor()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      powerEvents_(options.powerEvents != nullptr ? *options.powerEvents
                                                  : platform::SystemPowerEvents::shared()),
      activity_(options.userActivity != nullptr ? *options.userActivity : platform::UserActivity::shared()),
      idleMonitor_(options.idleMonitor != nullptr ? *options.idleMonitor : UserIdleMonitor::shared()),
      database_(options.database),
      extractHTML_(options.extractHTML ? std::move(options.extractHTML)
                                       : HTMLFileExtraction(&TextExtractor::extractHTMLOutput)),
      htmlExtractionBackfill_(std::move(options.htmlExtractionBackfill)),
      runResultsForTesting_(std::move(options.runResultsForTesting)) {}

DatabaseMaintenanceController::~DatabaseMaintenanceController() {
  // Observers go first, then the timer. A callback already posted to the main queue does no harm:
  // it holds a weak pointer, which no longer locks.
  observers_.clear();
  scheduler_.reset();
}

void DatabaseMaintenanceController::start() {
  if (started_) return;
  // Set before the setup below, so a repeated call cannot arm a second timer or register the
  // observers twice.
  started_ = true;
  // Counts the last input as now, so the startup run ends at the idle gate unless the user has
  // already been away long enough.
  idleMonitor_.start();
  configureScheduler();
  registerObservers();
  // A restore asks for a run at launch; the startup run below is that run.
  if (defaults_.boolean(BackupRestore::kRequestMaintenanceRunKey))
    defaults_.setBool(BackupRestore::kRequestMaintenanceRunKey, false);
  // Posted, so start() returns before the startup request is recorded. Startup ranks lowest, so it
  // does not displace a trigger queued in the meantime.
  mainQueue_.post([weak = weak_from_this()] {
    if (std::shared_ptr<DatabaseMaintenanceController> self = weak.lock()) self->requestRun(Trigger::startup);
  });
}

void DatabaseMaintenanceController::configureScheduler() {
  scheduler_ = clock_.makeTimer(mainQueue_.executor());
  armScheduler();
}

// The request is all the timer waits for: it never waits for the run itself.
void DatabaseMaintenanceController::armScheduler() {
  scheduler_->expiresAfter(kSchedulerInterval);
  // A timer fires once, so each tick arms the next. An error, as on cancellation, or a controller
  // that has gone ends the chain.
  scheduler_->asyncWait([weak = weak_from_this()](std::error_code error) {
    if (error) return;
    std::shared_ptr<DatabaseMaintenanceController> self = weak.lock();
    if (!self) return;
    // Armed before the request, so the next tick is 1800 seconds from this one however long the
    // run takes.
    self->armScheduler();
    self->requestRun(Trigger::scheduler);
  });
}

void DatabaseMaintenanceController::registerObservers() {
  const std::weak_ptr<DatabaseMaintenanceController> weak = weak_from_this();
  // Builds the callback for one trigger. It must capture the controller weakly: observers_ belongs
  // to the controller, and a strong capture would form a cycle that keeps the destructor from
  // running.
  auto requesting = [weak](Trigger trigger) {
    return [weak, trigger] {
      if (std::shared_ptr<DatabaseMaintenanceController> self = weak.lock()) self->requestRun(trigger);
    };
  };
  // Adapts the same callback to observers that are handed a notification, whose content is
  // ignored.
  auto onNotice = [requesting](Trigger trigger) {
    return [request = requesting(trigger)](const platform::Notification&) { request(); };
  };
  observers_.push_back(center_.addObserver(std::string(platform::UserActivity::kDidResignActiveNotification),
                                           mainQueue_.executor(), onNotice(Trigger::appBackgrounded)));
  // One wake of the machine comes both ways; the two wake requests merge.
  observers_.push_back(
      center_.addObserver(std::string(quorvelSystemDidWake), mainQueue_.executor(), onNotice(Trigger::wake)));
  observers_.push_back(powerEvents_.addObserver(platform::SystemPowerEvent::didWake, mainQueue_.executor(),
                                                requesting(Trigger::wake)));
}

void DatabaseMaintenanceController::requestRun(Trigger trigger) {
  // On the main queue the trigger is recorded before this returns; from another thread it is
  // recorded later, and dropped if the controller has gone by then.
  if (mainQueue_.isCurrent()) {
    enqueue(trigger);
    return;
  }
  mainQueue_.post([weak = weak_from_this(), trigger] {
    if (std::shared_ptr<DatabaseMaintenanceController> self = weak.lock()) self->enqueue(trigger);
  });
}

void DatabaseMaintenanceController::notifyHighChurn(std::optional<std::int64_t> /*estimatedDeletedItems*/) {
  requestRun(Trigger::highChurn);
}

void DatabaseMaintenanceController::installHooks(SetManager& manager) {
  const std::weak_ptr<DatabaseMaintenanceController> weak = weak_from_this();
  // The manager may outlive the controller; its hooks then do nothing.
  manager.setHighChurnNotifier([weak](std::optional<std::int64_t> estimatedDeletedItems) {
    if (std::shared_ptr<DatabaseMaintenanceController> self = weak.lock())
      self->notifyHighChurn(estimatedDeletedItems);
  });
  manager.setMaintenanceEnqueuer([weak](Trigger trigger) {
    if (std::shared_ptr<DatabaseMaintenanceController> self = weak.lock()) self->requestRun(trigger);
  });
}

std::optional<DatabaseMaintenanceController::Trigger> DatabaseMaintenanceController::triggerFromRawValue(
    std::string_view rawValue) {
  // The match is exact, including case. A new trigger has to be added to this list as well as to
  // the switch in triggerPriority, or its raw value yields nothing.
  for (const Trigger trigger :
       {Trigger::scheduler, Trigger::appBackgrounded, Trigger::wake, Trigger::highChurn, Trigger::startup}) {
    if (toString(trigger) == rawValue) return trigger;
  }
  return std::nullopt;
}

int DatabaseMaintenanceController::triggerPriority(Trigger trigger) {
  switch (trigger) {
    case Trigger::startup:
      return 0;
    case Trigger::scheduler:
      return 1;
    case Trigger::appBackgrounded:
      return 2;
    case Trigger::wake:
      return 3;
    case Trigger::highChurn:
      return 4;
  }
  // Reached only by a value outside the named cases, which then ranks like startup.
  return 0;
}

DatabaseMaintenanceController::Trigger DatabaseMaintenanceController::mergedTrigger(
    std::optional<Trigger> existing, Trigger incoming) {
  if (!existing) return incoming;
  // With wake (3) queued, an incoming scheduler (1) is dropped, while highChurn (4) replaces it.
  // On a tie the incoming trigger is taken, which is the same trigger because the priorities are
  // distinct.
  return triggerPriority(incoming) >= triggerPriority(*existing) ? incoming : *existing;
}

std::string DatabaseMaintenanceController::currentSetIdentifierFromDefaults(
    const platform::UserDefaults& defaults) {
  // A stored id made up of whitespace comes out empty, just like an absent one.
  return trimWhitespaceAndNewlines(SetManager::currentSetId(defaults));
}

void DatabaseMaintenanceController::enqueue(Trigger trigger) {
  // Merged even while a run is in flight: if appBackgrounded (2) and then wake (3) arrive during a
  // run, one further run follows, with wake as its trigger.
  queuedTrigger_ = mergedTrigger(queuedTrigger_, trigger);
  // The running drain takes the request when its run ends.
  if (runInFlight_) return;
  // Set before the spawn, so a second request in the same turn of the main queue merges into the
  // slot instead of starting a parallel drain.
  runInFlight_ = true;
  platform::coSpawn(runExecutor_, [weak = weak_from_this()]() -> asio::awaitable<void> {
    // Held for the whole drain, so that no run is cut short.
    const std::shared_ptr<DatabaseMaintenanceController> self = weak.lock();
    // If the controller has gone, its flag went with it, so there is nothing to reset.
    if (!self) co_return;
    asio::awaitable<void> drain = self->drainQueuedRunsDetached();
    co_await std::move(drain);
  });
}

// The lambdas here capture this bare, which holds because the coroutine spawned in enqueue keeps a
// strong reference until the drain returns.
asio::awaitable<void> DatabaseMaintenanceController::drainQueuedRunsDetached() {
  for (;;) {
    // Reading and emptying the slot is one step on the main queue, so a request made during the
    // run lands in an empty slot and is found by the next pass.
    auto take = platform::runOn(mainQueue_.executor(),
                                [this] { return std::exchange(queuedTrigger_, std::nullopt); });
    const std::optional<Trigger> trigger = co_await std::move(take);
    if (!trigger) break;
    asio::awaitable<void> run = executeRunDetached(*trigger);
    co_await std::move(run);
  }
  // A request that came after the last look starts the next drain.
  auto finish = platform::runOn(mainQueue_.executor(), [this] {
    // Clearing the flag and looking again must stay in one main-queue block. A request that
    // arrived after the empty look saw the flag still set and spawned nothing, so without this
    // check it would wait for the next request. Enqueuing the queued trigger merges it with itself
    // and leaves it unchanged.
    runInFlight_ = false;
    if (queuedTrigger_) enqueue(*queuedTrigger_);
  });
  co_await std::move(finish);
}

asio::awaitable<std::optional<DatabaseMaintenanceActionResult>>
DatabaseMaintenanceController::runHTMLExtractionBackfillIfNeeded(std::string capturedSetId) {
  // An injected step takes precedence and runs even without a database; the captured Set id is
  // moved into whichever step is chosen.
  if (htmlExtractionBackfill_) {
    asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> backfill =
        htmlExtractionBackfill_(std::move(capturedSetId));
    co_return co_await std::move(backfill);
  }
  if (database_ == nullptr) co_return std::nullopt;
  asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> backfill =
      backfillHTMLExtraction(std::move(capturedSetId));
  co_return co_await std::move(backfill);
}

}  // namespace quorvel
