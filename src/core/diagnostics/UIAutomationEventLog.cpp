/*
 * Builds events, converts them to and from JSON, and hands them to a recorder as lines of text.
 * record() takes the time and normalises the data on the caller's thread, then gives the recorder
 * a closure that produces the JSON text. The recorder also receives the function that picks and
 * opens the file. For the shared log, the environment flags decide whether it is on and which path
 * it uses. In the other direction, fromJson() rejects a malformed event as a whole instead of
 * returning part of it.
 */
#include "core/diagnostics/UIAutomationEventLog.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/json/JsonLinesFile.h"
#include "core/settings/EnvironmentSwitch.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/SerialQueue.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using Kind = UIAutomationEvent::Kind;

// Both conversions use this table, so a name that is written can be read back. A new kind needs
// its own row and a larger array size; without a row toString() would write it as "bootstrap".
constexpr std::array<std::pair<Kind, std::string_view>, 17> kKindNames = {{
    {Kind::bootstrap, "bootstrap"},
    {Kind::setSwitch, "setSwitch"},
    {Kind::epochTransition, "epochTransition"},
    {Kind::watcherLifecycle, "watcherLifecycle"},
    {Kind::queueDrain, "queueDrain"},
    {Kind::timelineReload, "timelineReload"},
    {Kind::modeRestore, "modeRestore"},
    {Kind::pipelineGate, "pipelineGate"},
    {Kind::itemsMutated, "itemsMutated"},
    {Kind::manualSummary, "manualSummary"},
    {Kind::chatBudget, "chatBudget"},
    {Kind::onlineRequest, "onlineRequest"},
    {Kind::onlineAdaptive, "onlineAdaptive"},
    {Kind::pipelineTerminalFailure, "pipelineTerminalFailure"},
    {Kind::chunkProjection, "chunkProjection"},
    {Kind::pipelineStageProgress, "pipelineStageProgress"},
    {Kind::timelineFailurePresentation, "timelineFailurePresentation"},
}};

std::unique_ptr<JsonLinesFile> openLogFile(const std::filesystem::path& path) {
  // This overload throws when a folder cannot be created, whereas a failed removal below is
  // ignored.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Every run starts with an empty file; a file that cannot be removed is emptied by the open.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return JsonLinesFile::create(path);
}

}  // namespace

std::string_view toString(UIAutomationEvent::Kind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return "bootstrap";
}

// The match is exact, letter case included, and an unknown name gives nothing instead of a default
// kind.
std::optional<UIAutomationEvent::Kind> uiAutomationEventKindFromString(std::string_view raw) {
  for (const auto& [value, name] : kKindNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

// The ordered type keeps insertion order, so a line reads like
// {"t":12.5,"kind":"queueDrain","data":{"left":"0"}}.
nlohmann::ordered_json UIAutomationEvent::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["t"] = t;
  json["kind"] = std::string(toString(kind));
  if (data) json["data"] = *data;
  return json;
}

// Keys other than the three known ones are ignored. A missing or mistyped "t" or "kind", an
// unknown kind, or a data value that is not a string rejects the whole event.
std::optional<UIAutomationEvent> UIAutomationEvent::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto t = json.find("t");
  auto kind = json.find("kind");
  if (t == json.end() || !t->is_number() || kind == json.end() || !kind->is_string()) return std::nullopt;
  auto parsedKind = uiAutomationEventKindFromString(kind->get<std::string>());
  if (!parsedKind) return std::nullopt;
  UIAutomationEvent event;
  event.t = t->get<double>();
  event.kind = *parsedKind;
  // A null "data" counts as absent. An empty object gives an event with empty data, which does not
  // compare equal to an event without data.
  if (auto data = json.find("data"); data != json.end() && !data->is_null()) {
    if (!data->is_object()) return std::nullopt;
    Data values;
    for (const auto& [key, value] : data->items()) {
      if (!value.is_string()) return std::nullopt;
      values.emplace(key, value.get<std::string>());
    }
    event.data = std::move(values);
  }
  return event;
}

bool UIAutomationFlags::enabled() {
  static const bool value = environmentSwitch(kEnabledVariable);
  return value;
}

std::optional<std::string> UIAutomationFlags::logPath() {
  static const std::optional<std::string> value = [] {
    const auto raw = platform::environmentValue(kLogPathVariable);
    return logPathFromValue(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return value;
}

std::optional<std::string> UIAutomationFlags::logPathFromValue(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> UIAutomationFlags::hookValue(const char* variable) {
  if (!enabled()) return std::nullopt;
  // Not kept in a static, unlike the two flags above, so each call asks for the variable again.
  const auto raw = platform::environmentValue(variable);
  // The view points into raw, which outlives the call; the result is a string of its own.
  return logPathFromValue(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

// Takes both inputs as arguments, so a test does not depend on what the statics have already fixed
// for the process.
std::optional<std::string> UIAutomationFlags::hookValueFrom(bool automationEnabled,
                                                            std::optional<std::string_view> value) {
  return automationEnabled ? logPathFromValue(value) : std::nullopt;
}

UIAutomationEventLog& UIAutomationEventLog::shared() {
  // The lambda runs once even when several threads call first, and the flags it reads are fixed
  // from then on.
  static auto* log = [] {
    auto path = UIAutomationFlags::logPath();
    return new UIAutomationEventLog(
        UIAutomationFlags::enabled(), path ? std::optional<std::filesystem::path>(*path) : std::nullopt,
        platform::UserDefaults::standard(), platform::Clock::system(),
        std::make_unique<platform::SerialQueue>(std::string(kQueueLabel),
                                                platform::GlobalQueue::shared().executor()));
  }();
  return *log;
}

std::string UIAutomationEventLog::fileName(std::chrono::system_clock::time_point now) {
  // The fraction is dropped: 1,700,000,000.9 seconds give
  // "quorvel_ui_automation_1700000000.jsonl", so two calls within one second return the same name.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::string(kFilePrefix) + std::to_string(seconds) + std::string(kFileExtension);
}

// The recorder gets a function that chooses and opens the file, not an open file. A given path
// takes priority over the folder, and the time in a default name is read when that function runs.
UIAutomationEventLog::UIAutomationEventLog(bool enabled, std::optional<std::filesystem::path> logPath,
                                           platform::UserDefaults& defaults, platform::Clock& clock,
                                           std::unique_ptr<platform::SerialQueue> queue,
                                           std::optional<std::filesystem::path> temporaryFolder)
    : enabled_(enabled),
      clock_(clock),
      recorder_("UIAutomationEventLog", std::string(kLastPathKey), defaults, std::move(queue),
                [&clock, logPath = std::move(logPath), temporaryFolder = std::move(temporaryFolder)] {
                  // Resolved against the working folder at the time of opening, so a later change
                  // of folder does not alter where the path points.
                  if (logPath) return openLogFile(std::filesystem::absolute(*logPath));
                  // The default file sits in the per-user 0700 folder, out of other users' reach.
                  const std::filesystem::path folder =
                      temporaryFolder ? *temporaryFolder : platform::privateTemporaryDirectory();
                  return openLogFile(folder / fileName(clock.wallNow()));
                }) {}

UIAutomationEvent::Data UIAutomationEventLog::normalizedPayload(const UIAutomationEvent::Data& data) {
  UIAutomationEvent::Data result;
  for (const auto& [key, value] : data) {
    std::string trimmedKey = trimWhitespaceAndNewlines(key);
    std::string trimmedValue = trimWhitespaceAndNewlines(value);
    if (trimmedKey.empty() || trimmedValue.empty()) continue;
    // Different keys can become equal once trimmed, and then the later one in map order wins: " a"
    // with "1" and "a" with "2" leave "2", since a space sorts before a letter.
    result.insert_or_assign(std::move(trimmedKey), std::move(trimmedValue));
  }
  return result;
}

void UIAutomationEventLog::record(UIAutomationEvent::Kind kind, const UIAutomationEvent::Data& data) {
  // Checked first, so a disabled log neither reads the clock nor passes anything to the recorder.
  if (!enabled_) return;
  UIAutomationEvent event;
  event.kind = kind;
  // A floating-point duration keeps the fraction: 1,500 ms after the epoch becomes 1.5.
  event.t = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
  // When no entry survives, data stays unset and the line has no "data" key.
  if (auto normalized = normalizedPayload(data); !normalized.empty()) event.data = std::move(normalized);
  // The closure owns the event, so nothing in it refers to the caller's map after this returns.
  recorder_.append([event = std::move(event)] { return event.toJson().dump(); });
}

}  // namespace quorvel
