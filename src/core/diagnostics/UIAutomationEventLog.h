// A machine-readable trail of the program's internal state changes, for automated user-interface
// test runs to wait for and check. On when QUORVEL_UI_AUTOMATION is set to anything but "0"; each
// event is one JSON line in the file named by QUORVEL_UI_AUTOMATION_LOG_PATH, or else in
// "quorvel_ui_automation_<seconds>.jsonl" of the user's private temporary folder. The file starts
// empty at every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/diagnostics/JsonLinesRecorder.h"

namespace quorvel {
namespace platform {
class Clock;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class UIAutomationFlags {
 public:
  static constexpr const char* kEnabledVariable = "QUORVEL_UI_AUTOMATION";
  static constexpr const char* kLogPathVariable = "QUORVEL_UI_AUTOMATION_LOG_PATH";

  UIAutomationFlags() = delete;

  // Each read from the environment once.
  static bool enabled();
  static std::optional<std::string> logPath();

  // The value trimmed of white space and line breaks; nothing when absent or blank.
  static std::optional<std::string> logPathFromValue(std::optional<std::string_view> value);

  // A test hook's own variable, read as the log path is, and only while automation is on.
  static std::optional<std::string> hookValue(const char* variable);
  // The same from given values, for tests: automationEnabled as enabled().
  static std::optional<std::string> hookValueFrom(bool automationEnabled,
                                                  std::optional<std::string_view> value);
};

struct UIAutomationEvent {
  enum class Kind : std::uint8_t {
    bootstrap,
    setSwitch,
    epochTransition,
    watcherLifecycle,
    queueDrain,
    timelineReload,
    modeRestore,
    pipelineGate,
    itemsMutated,
    manualSummary,
    chatBudget,
    onlineRequest,
    onlineAdaptive,
    pipelineTerminalFailure,
    chunkProjection,
    pipelineStageProgress,
    timelineFailurePresentation,
  };

  using Data = std::map<std::string, std::string>;

  // Seconds since 1970 (with fraction) when record was called.
  double t = 0;
  Kind kind = Kind::bootstrap;
  // Absent when nothing was left after normalisation.
  std::optional<Data> data;

  bool operator==(const UIAutomationEvent&) const = default;

  // "t", "kind" and, when there is data, "data".
  nlohmann::ordered_json toJson() const;
  static std::optional<UIAutomationEvent> fromJson(const nlohmann::json& json);
};

std::string_view toString(UIAutomationEvent::Kind kind);
std::optional<UIAutomationEvent::Kind> uiAutomationEventKindFromString(std::string_view raw);

class UIAutomationEventLog {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.ui-automation-recorder";
  static constexpr std::string_view kFilePrefix = "quorvel_ui_automation_";
  static constexpr std::string_view kFileExtension = ".jsonl";
  static constexpr std::string_view kLastPathKey = "lastUIAutomationLogPath";

  // From UIAutomationFlags, on the standard settings and the system clock; never destroyed.
  static UIAutomationEventLog& shared();

  // logPath, when given, is used as given (a relative path counts from the working folder);
  // otherwise the file goes to temporaryFolder, or platform::privateTemporaryDirectory() when that
  // is not given either. defaults and clock must outlive the log.
  UIAutomationEventLog(bool enabled, std::optional<std::filesystem::path> logPath,
                       platform::UserDefaults& defaults, platform::Clock& clock,
                       std::unique_ptr<platform::SerialQueue> queue,
                       std::optional<std::filesystem::path> temporaryFolder = std::nullopt);

  // Callable from any thread; returns at once. t is taken here, on the caller's thread.
  void record(UIAutomationEvent::Kind kind, const UIAutomationEvent::Data& data = {});

  bool enabled() const { return enabled_; }
  platform::SerialQueue& queue() { return recorder_.queue(); }
  std::optional<std::filesystem::path> url() { return recorder_.filePath(); }

  // Keys and values trimmed of white space and line breaks; entries with either empty dropped.
  static UIAutomationEvent::Data normalizedPayload(const UIAutomationEvent::Data& data);
  // "quorvel_ui_automation_<whole seconds since 1970>.jsonl"
  static std::string fileName(std::chrono::system_clock::time_point now);

 private:
  const bool enabled_;
  platform::Clock& clock_;
  JsonLinesRecorder recorder_;
};

}  // namespace quorvel
