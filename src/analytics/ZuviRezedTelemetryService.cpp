/*
 * Runs usage telemetry for one installation. A start-up evaluation finds the endpoint, opens the
 * send gate if the user has not opted out, sets up the client and answers callers waiting for the
 * launch result. Events and counters are checked here and go to the client, whose filter asks the
 * gate again; profile properties leave by a separate request. State shared between threads is read
 * and changed under stateLock_, while client calls and the resuming of waiters happen after its
 * release. Payloads given before a successful start are dropped, not queued.
 */
#include "analytics/ZuviRezedTelemetryService.h"

#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsConsent.h"
#include "analytics/ZuviRezedPayloadPolicy.h"
#include "analytics/ZuviRezedProfileIdentifier.h"
#include "core/shell/BuildInfo.h"
#include "core/text/TextUtils.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// Whether payloads may leave at all. The client asks it on its own thread for every payload, so
// it has a lock of its own, "quorvel.zuvirezed.send-gate", always taken after the state lock.
class ZuviRezedSendGate {
 public:
  void setEnabled(bool enabled) {
    std::lock_guard lock(lock_);
    enabled_ = enabled;
  }
  // The lock covers just the flag, so a long property check does not hold up setEnabled.
  bool allows(const AnalyticsPayload& payload) const {
    {
      std::lock_guard lock(lock_);
      if (!enabled_) return false;
    }
    return ZuviRezedPayloadPolicy::isSafe(payload);
  }

 private:
  mutable std::mutex lock_;
  // Closed at first; evaluateStartup or a later consent change opens it.
  bool enabled_ = false;
};

// One caller of awaitLaunchTelemetryAvailability parked until the answer. Removed from the map
// under the state lock by whoever resumes it, so it is resumed exactly once.
struct ZuviRezedTelemetryService::Waiter {
  // Posts the answer to the caller's own executor.
  std::function<void(bool)> resume;
};

namespace {

nlohmann::json telemetryGlobalProperties(const ZuviRezedTelemetryService::Options& options) {
  const AppVersionInfo version = options.versionInfo ? *options.versionInfo : AppVersion::current();
  const std::string configuration =
      options.buildConfiguration ? *options.buildConfiguration : std::string(buildConfigurationName());
  return nlohmann::json{
      {std::string(ZuviRezedTelemetryService::kBuildConfigurationProperty), configuration},
      {std::string(ZuviRezedTelemetryService::kAppReleaseProperty), version.releaseIdentifier()},
  };
}

asio::any_io_executor telemetryExecutor(const ZuviRezedTelemetryService::Options& options) {
  return options.executor ? options.executor : platform::GlobalQueue::shared().executor();
}

// The parameters are taken by value and live in the coroutine's frame, so the request can finish
// after the service is gone.
asio::awaitable<void> sendProfileProperties(std::shared_ptr<ZuviRezedProfileIdentifying> identifier,
                                            BackendServicesConfig::AnalyticsEndpoint endpoint,
                                            std::string profileId, nlohmann::json properties) {
  // The answer is not used further: a failure has been logged by the identifier.
  auto identifying = identifier->identify(std::move(endpoint), std::move(profileId), std::move(properties));
  co_await std::move(identifying);
}

}  // namespace

// Members are initialised in the order of their declaration. executor_ must be declared before
// analyticsClient_, and defaults_ before localAnalyticsOptedOut_, because the later initialisers
// read them. Just the provider is moved out of options, so the other fields are still intact for
// the initialisers that follow.
ZuviRezedTelemetryService::ZuviRezedTelemetryService(Options options)
    : defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      configurationProvider_(
          options.configurationProvider
              ? std::move(options.configurationProvider)
              : ConfigurationProvider([] { return BackendServicesConfig::resolvedAnalyticsEndpoint(); })),
      profileIdentifier_(options.profileIdentifier ? options.profileIdentifier
                                                   : std::make_shared<LiveZuviRezedProfileIdentifier>()),
      executor_(telemetryExecutor(options)),
      analyticsClient_(options.analyticsClient
                           ? options.analyticsClient
                           : std::make_shared<AnalyticsClient>(platform::HttpClient::shared(), executor_)),
      globalProperties_(telemetryGlobalProperties(options)),
      sendGate_(std::make_shared<ZuviRezedSendGate>()),
      localAnalyticsOptedOut_(AnalyticsConsent::isOptedOut(defaults_)) {}

// Callers still parked are answered with false instead of being left suspended.
ZuviRezedTelemetryService::~ZuviRezedTelemetryService() { shutdown(); }

ZuviRezedTelemetryService& ZuviRezedTelemetryService::shared() {
  // The pointer is never deleted, so no destructor runs at process exit while other threads may
  // still use the service. It is held in a shared_ptr because weak_from_this, used for the
  // start-up task and for cancellation, needs shared ownership.
  static auto* const service =
      new std::shared_ptr<ZuviRezedTelemetryService>(std::make_shared<ZuviRezedTelemetryService>(Options{}));
  return **service;
}

bool ZuviRezedTelemetryService::isStarted() const {
  std::lock_guard lock(stateLock_);
  return isStartedLocked();
}

// ---- Start-up -----------------------------------------------------------------------------------

void ZuviRezedTelemetryService::startIfConfigured(std::string_view installationId) {
  std::string trimmed = trimWhitespaceAndNewlines(installationId);
  if (trimmed.empty()) {
    // A blank identifier ends the evaluation, so that waiting callers get their answer. A later
    // call with a real identifier stores it but starts no evaluation, since
    // startupEvaluationCompleted_ stays set.
    completeStartupEvaluation();
    return;
  }
  // Read before the lock is taken, to keep access to the stored settings out of it.
  const bool optedOut = AnalyticsConsent::isOptedOut(defaults_);
  bool start = false;
  {
    std::lock_guard lock(stateLock_);
    if (isShutDown_) return;
    // Identifier and consent are refreshed on each call that gets here, even when an evaluation is
    // already running or done.
    installationId_ = std::move(trimmed);
    localAnalyticsOptedOut_ = optedOut;
    // Decided and marked in one hold of the lock, so two calls never start two evaluations.
    if (!startupRunning_ && !startupEvaluationCompleted_) {
      startupRunning_ = true;
      start = true;
    }
  }
  if (!start) return;
  // The task holds a weak reference, so a start that is still waiting to run does not keep the
  // service alive.
  const platform::TaskHandle task = platform::coSpawn(executor_, runStartupEvaluation(weak_from_this()));
  bool keep = false;
  {
    std::lock_guard lock(stateLock_);
    // The task may have finished, or shutdown may have run, before its handle could be stored. In
    // both cases startupRunning_ is false by now: the handle is not kept but cancelled below, as
    // shutdown had no handle to cancel.
    if (startupRunning_ && !startupEvaluationCompleted_ && startupTask_ == platform::TaskHandle()) {
      startupTask_ = task;
      keep = true;
    }
  }
  if (!keep) task.cancel();
}

asio::awaitable<void> ZuviRezedTelemetryService::runStartupEvaluation(
    std::weak_ptr<ZuviRezedTelemetryService> weakService) {
  // The strong reference lasts through the whole evaluation, so the service cannot be destroyed in
  // the middle of it.
  if (const std::shared_ptr<ZuviRezedTelemetryService> service = weakService.lock())
    service->evaluateStartup();
  co_return;
}

void ZuviRezedTelemetryService::evaluateStartup() {
  std::optional<std::string> installationId;
  {
    std::lock_guard lock(stateLock_);
    installationId = installationId_;
  }
  // Called without the lock, because it can be a function passed in through the options.
  std::optional<BackendServicesConfig::AnalyticsEndpoint> configuration = configurationProvider_();
  // Without an endpoint the gate stays closed and the client is not set up, but waiting callers
  // still get their answer.
  if (!installationId || !configuration) {
    completeStartupEvaluation();
    return;
  }
  {
    std::lock_guard lock(stateLock_);
    // Shut down, or completed by a blank identifier, since this task was started: a task that
    // starts late must not open the gate again.
    if (isShutDown_ || !startupRunning_) return;
    // Stored, and the gate set, in the same hold as the check above. A shutdown therefore comes
    // either before, and is seen, or after, and closes the gate again.
    activeCredentials_ = std::move(configuration);
    sendGate_->setEnabled(!localAnalyticsOptedOut_);
  }
  initializeClientIfNeeded();
  sendAppLaunchedIfEligible();
  bool available = false;
  {
    std::lock_guard lock(stateLock_);
    available = isStartedLocked();
  }
  // Answers the waiters first. completeStartupEvaluation then finds launchAvailabilityResolved_
  // set and just marks the evaluation as done.
  resolveLaunchAvailability(available);
  completeStartupEvaluation();
}

void ZuviRezedTelemetryService::initializeClientIfNeeded() {
  std::optional<BackendServicesConfig::AnalyticsEndpoint> endpoint;
  {
    std::lock_guard lock(stateLock_);
    if (!sdkInitialized_) {
      // Claimed under the lock, so one call at most gets the endpoint and sets up the client. If
      // shutdown has cleared the credentials meanwhile, endpoint stays empty and the set-up is
      // skipped.
      sdkInitialized_ = true;
      endpoint = activeCredentials_;
    }
  }
  // Initialised while the user has not said yes too: the gate refuses everything until then, and
  // a later yes sends at once.
  if (endpoint) {
    AnalyticsClient::Options options;
    options.endpoint = std::move(*endpoint);
    // Pairs with the ready() call at the end, which comes after the global properties and the
    // identification have been handed over.
    options.waitUntilReady = true;
    // The filter shares ownership of the gate and does not refer to the service, so it stays
    // usable if the client outlives the service; shutdown has closed the gate by then.
    options.filter = [gate = sendGate_](const AnalyticsPayload& payload) { return gate->allows(payload); };
    options.disabled = false;
    analyticsClient_->initialize(std::move(options));
    analyticsClient_->setGlobalProperties(globalProperties_);
  }
  identifyInstallation();
  if (endpoint) analyticsClient_->ready();
}

void ZuviRezedTelemetryService::identifyInstallation() {
  std::optional<std::string> installationId;
  {
    std::lock_guard lock(stateLock_);
    installationId = installationId_;
  }
  if (installationId) analyticsClient_->identify(*installationId);
}

void ZuviRezedTelemetryService::sendAppLaunchedIfEligible() {
  bool send = false;
  {
    std::lock_guard lock(stateLock_);
    if (isStartedLocked() && !appLaunchedSent_) {
      // Set before the event is handed over, so start-up and a consent change running at the same
      // time send it once. The mark stays whatever becomes of the payload.
      appLaunchedSent_ = true;
      send = true;
    }
  }
  if (send) analyticsClient_->track(std::string(kAppLaunchedEvent), nlohmann::json::object());
}

void ZuviRezedTelemetryService::resolveLaunchAvailability(bool available) {
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(stateLock_);
    // The first answer wins; a later one is ignored.
    if (launchAvailabilityResolved_) return;
    launchAvailabilityResolved_ = true;
    // Whoever swaps the map out under the lock owns its waiters, so cancelWaiter no longer finds
    // them and cannot resume them a second time.
    waiters.swap(launchAvailabilityContinuations_);
  }
  resumeAll(std::move(waiters), available);
}

// Ends the start-up phase, whether or not an evaluation ran. From here on startIfConfigured starts
// no task and awaitLaunchTelemetryAvailability parks nobody.
void ZuviRezedTelemetryService::completeStartupEvaluation() {
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
  bool available = false;
  {
    std::lock_guard lock(stateLock_);
    startupRunning_ = false;
    startupTask_ = platform::TaskHandle();
    startupEvaluationCompleted_ = true;
    available = isStartedLocked();
    // Waiters are taken here if nothing has answered them yet; otherwise the map stays empty and
    // resumeAll does nothing.
    if (!launchAvailabilityResolved_) {
      launchAvailabilityResolved_ = true;
      waiters.swap(launchAvailabilityContinuations_);
    }
  }
  resumeAll(std::move(waiters), available);
}

void ZuviRezedTelemetryService::resumeAll(std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters,
                                          bool value) {
  for (auto& [id, waiter] : waiters) waiter->resume(value);
}

// ---- Launch availability --------------------------------------------------------------------------

asio::awaitable<bool> ZuviRezedTelemetryService::awaitLaunchTelemetryAvailability() {
  {
    std::lock_guard lock(stateLock_);
    if (isStartedLocked()) co_return true;
  }
  // Fetched before suspending, so the initiation below can see a cancellation that has already
  // arrived.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // Written on the caller's executor, just before the caller resumes.
  bool answer = false;
  // Turns the stored callback into something the coroutine can await: it stays suspended until the
  // handler runs, which also keeps answer valid for the reference captured here.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &answer, cancellation](auto handler) {
        // Slot and executor are read before the handler is moved into the callback; afterwards
        // they could no longer be taken from it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        const asio::any_io_executor home = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->resume = platform::resumptionOf<bool>(
            asio::bind_executor(home, [handler = std::move(handler), &answer](bool value) mutable {
              answer = value;
              // Asio wants the slot emptied before the operation completes, or a later signal
              // would reach a wait that is already over.
              asio::get_associated_cancellation_slot(handler).clear();
              std::move(handler)();
            }));
        std::optional<bool> immediate;
        std::uint64_t id = 0;
        {
          std::lock_guard lock(stateLock_);
          id = ++nextWaiterId_;
          // Tested under the lock before parking: a caller cancelled meanwhile is never left parked.
          if (cancellation.cancelled() != asio::cancellation_type::none) {
            immediate = false;
          } else if (isStartedLocked()) {
            immediate = true;
          } else if (!launchAvailabilityResolved_ && startupRunning_) {
            // The handler goes in before the waiter is visible to anyone who could resume it.
            if (slot.is_connected()) {
              // Holds a weak reference and the id instead of the waiter. A signal that comes late
              // finds no service or no entry and does nothing.
              slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (const auto service = weak.lock()) service->cancelWaiter(id);
              });
            }
            launchAvailabilityContinuations_.emplace(id, waiter);
          } else {
            // No evaluation is running, so there is nothing to wait for. A call made before
            // startIfConfigured gets false at once and does not wait for a start to come.
            immediate = false;
          }
        }
        // Resumed after the lock is released; a waiter answered this way was never put in the map.
        if (immediate) waiter->resume(*immediate);
      },
      asio::use_awaitable);
  co_return answer;
}

void ZuviRezedTelemetryService::cancelWaiter(std::uint64_t id) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(stateLock_);
    const auto found = launchAvailabilityContinuations_.find(id);
    // A missing entry means that the waiter was already taken to be resumed with the real answer,
    // which then stands.
    if (found == launchAvailabilityContinuations_.end()) return;
    waiter = std::move(found->second);
    launchAvailabilityContinuations_.erase(found);
  }
  waiter->resume(false);
}

// ---- Consent ------------------------------------------------------------------------------------

void ZuviRezedTelemetryService::setAnalyticsOptedOut(bool optedOut) {
  // Stored first and regardless of the service's state, so that a later start reads the new
  // choice.
  defaults_.setBool(AnalyticsConsent::kOptedOutKey, optedOut);
  bool resumes = false;
  {
    std::lock_guard lock(stateLock_);
    localAnalyticsOptedOut_ = optedOut;
    // Opting out closes the gate in the same hold of the lock. Opting in while the service is not
    // started leaves it closed here; an evaluation still to come opens it from
    // localAnalyticsOptedOut_.
    resumes = isStartedLocked() && !optedOut && !isShutDown_;
    sendGate_->setEnabled(resumes);
  }
  if (!resumes) return;
  {
    std::lock_guard lock(stateLock_);
    if (!installationId_) return;
  }
  // The identification goes first, so the launch event follows it. That event is sent here if
  // start-up has not already sent it.
  identifyInstallation();
  sendAppLaunchedIfEligible();
}

// ---- Payloads -----------------------------------------------------------------------------------

void ZuviRezedTelemetryService::trackEvent(std::string_view name, const nlohmann::json& properties) {
  // The name is checked as given, so it must be trimmed before: " app_open " goes out as
  // "app_open".
  const std::string trimmed = trimWhitespaceAndNewlines(name);
  {
    std::lock_guard lock(stateLock_);
    if (!isStartedLocked()) return;
  }
  if (trimmed.empty() || !ZuviRezedPayloadPolicy::isSafeEventName(trimmed)) return;
  std::optional<nlohmann::json> cleaned = ZuviRezedPayloadPolicy::sanitizedProperties(properties);
  // One refused key or value drops the whole event.
  if (!cleaned) return;
  analyticsClient_->track(trimmed, std::move(*cleaned));
}

void ZuviRezedTelemetryService::incrementProfileCounter(std::string_view property, std::int64_t by) {
  const std::string trimmed = trimWhitespaceAndNewlines(property);
  std::optional<std::string> installationId;
  {
    std::lock_guard lock(stateLock_);
    // An increment of zero would change nothing and is dropped; a negative one passes on.
    if (!isStartedLocked() || by == 0) return;
    installationId = installationId_;
  }
  // An empty property needs no test of its own, because isSafePropertyKey refuses it.
  if (!installationId || !ZuviRezedPayloadPolicy::isSafePropertyKey(trimmed)) return;
  analyticsClient_->increment(*installationId, trimmed, by);
}

// This path goes round the client, so its filter is not asked: the started check and the cleaning
// here decide what leaves.
void ZuviRezedTelemetryService::identifyProfile(const nlohmann::json& properties) {
  std::optional<std::string> installationId;
  std::optional<BackendServicesConfig::AnalyticsEndpoint> endpoint;
  {
    std::lock_guard lock(stateLock_);
    if (!isStartedLocked()) return;
    installationId = installationId_;
    endpoint = activeCredentials_;
  }
  if (!installationId || !endpoint) return;
  std::optional<nlohmann::json> cleaned = ZuviRezedPayloadPolicy::sanitizedProperties(properties);
  if (!cleaned) return;
  // The coroutine gets its own copies and a share of the identifier, and needs nothing from the
  // service once it is spawned.
  platform::coSpawn(executor_, sendProfileProperties(profileIdentifier_, std::move(*endpoint),
                                                     std::move(*installationId), std::move(*cleaned)));
}

// ---- Teardown -----------------------------------------------------------------------------------

void ZuviRezedTelemetryService::shutdown() {
  // May run more than once, for instance by hand and then from the destructor: the second run
  // finds no waiters and an empty handle.
  platform::TaskHandle task;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(stateLock_);
    // Never reset, so an evaluation that gets going late stops at its check and startIfConfigured
    // refuses to begin another.
    isShutDown_ = true;
    task = startupTask_;
    startupTask_ = platform::TaskHandle();
    startupRunning_ = false;
    activeCredentials_.reset();
    sendGate_->setEnabled(false);
    launchAvailabilityResolved_ = true;
    waiters.swap(launchAvailabilityContinuations_);
  }
  // Cancelled and resumed outside the lock, so code that runs as a result can take it.
  task.cancel();
  resumeAll(std::move(waiters), false);
}

}  // namespace quorvel
