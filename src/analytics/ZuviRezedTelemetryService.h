// The one gateway between the program and the product-analytics service. It starts the analytics
// client once per process with the build's credentials and the installation identifier as the
// profile, holds everything back while the user has not said yes, runs every payload through the
// payload policy, and tells whoever asks whether launch telemetry is delivered. A build without
// credentials or service address sends nothing, ever.
//
// Any thread. All state is behind the state lock, the send gate behind its own, always taken in
// that order; neither is held while the client, the network or a waiting caller is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/AnalyticsZuviRezedTelemetryProviding.h"
#include "core/settings/BackendServicesConfig.h"
#include "core/shell/AppVersionInfo.h"
#include "platform/Coroutines.h"

namespace quorvel {

class AnalyticsClient;
class ZuviRezedProfileIdentifying;
class ZuviRezedSendGate;
namespace platform {
class UserDefaults;
}

class ZuviRezedTelemetryService final : public AnalyticsZuviRezedTelemetryProviding,
                                        public std::enable_shared_from_this<ZuviRezedTelemetryService> {
 public:
  static constexpr std::string_view kAppLaunchedEvent = "app_launched";
  static constexpr std::string_view kBuildConfigurationProperty = "build_configuration";
  static constexpr std::string_view kAppReleaseProperty = "app_release";

  using ConfigurationProvider = std::function<std::optional<BackendServicesConfig::AnalyticsEndpoint>()>;

  struct Options {
    // The user's opt-out lives here: the standard store when null.
    platform::UserDefaults* defaults = nullptr;
    // The build's credentials and service address: BackendServicesConfig's reading of the
    // program's build values when empty.
    ConfigurationProvider configurationProvider;
    // The direct profile request: the live one over the shared HTTP client when null.
    std::shared_ptr<ZuviRezedProfileIdentifying> profileIdentifier;
    // The analytics client: one over the shared HTTP client on executor when null.
    std::shared_ptr<AnalyticsClient> analyticsClient;
    // Where the start-up evaluation and the profile requests run: the shared pool when empty.
    asio::any_io_executor executor;
    // The global properties: the program's version and build type when absent.
    std::optional<AppVersionInfo> versionInfo;
    std::optional<std::string> buildConfiguration;
  };

  // Own it through a std::shared_ptr: its tasks hold it weakly.
  explicit ZuviRezedTelemetryService(Options options);
  ~ZuviRezedTelemetryService() override;
  ZuviRezedTelemetryService(const ZuviRezedTelemetryService&) = delete;
  ZuviRezedTelemetryService& operator=(const ZuviRezedTelemetryService&) = delete;

  // The program's service, made on first use; never destroyed.
  static ZuviRezedTelemetryService& shared();

  // Records the identifier (trimmed) and the stored opt-out, and starts the start-up evaluation
  // once per process. A blank identifier completes the evaluation at once: no analytics in this
  // process.
  void startIfConfigured(std::string_view installationId);

  bool isStarted() const override;
  asio::awaitable<bool> awaitLaunchTelemetryAvailability() override;
  void setAnalyticsOptedOut(bool optedOut) override;
  void identifyProfile(const nlohmann::json& properties) override;
  void trackEvent(std::string_view name, const nlohmann::json& properties) override;
  void incrementProfileCounter(std::string_view property, std::int64_t by) override;

  // Stops everything: the evaluation is cancelled, waiting callers get false, the gate closes and
  // no later start begins another evaluation. The analytics client stays initialised.
  void shutdown();

 private:
  struct Waiter;

  bool isStartedLocked() const { return sdkInitialized_ && !localAnalyticsOptedOut_; }

  static asio::awaitable<void> runStartupEvaluation(std::weak_ptr<ZuviRezedTelemetryService> weakService);
  void evaluateStartup();
  void initializeClientIfNeeded();
  void identifyInstallation();
  void sendAppLaunchedIfEligible();
  void resolveLaunchAvailability(bool available);
  void completeStartupEvaluation();
  static void resumeAll(std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters, bool value);
  void parkOrAnswer(const std::shared_ptr<Waiter>& waiter, bool cancelled);
  void cancelWaiter(std::uint64_t id);

  platform::UserDefaults& defaults_;
  const ConfigurationProvider configurationProvider_;
  const std::shared_ptr<ZuviRezedProfileIdentifying> profileIdentifier_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<AnalyticsClient> analyticsClient_;
  const nlohmann::json globalProperties_;
  // Shared with the client's filter, which may be asked after the service is gone.
  const std::shared_ptr<ZuviRezedSendGate> sendGate_;

  // "quorvel.zuvirezed.telemetry.state-lock": taken before the gate's lock, never after it.
  mutable std::mutex stateLock_;
  std::optional<std::string> installationId_;
  // Set from the moment an evaluation is decided on until it completes; the handle follows as
  // soon as the task exists.
  bool startupRunning_ = false;
  platform::TaskHandle startupTask_;
  bool startupEvaluationCompleted_ = false;
  bool sdkInitialized_ = false;
  bool appLaunchedSent_ = false;
  bool localAnalyticsOptedOut_ = true;
  std::optional<BackendServicesConfig::AnalyticsEndpoint> activeCredentials_;
  bool launchAvailabilityResolved_ = false;
  // After shutdown() nothing starts or opens the gate again.
  bool isShutDown_ = false;
  std::uint64_t nextWaiterId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> launchAvailabilityContinuations_;
};

}  // namespace quorvel
