// The pipeline request log: what each chat completion or embeddings request made for an item's
// stage was, how long it took and how it ended, as an information line and an automation event.
#include "ai/online/OpenRouterClient.h"

#include <charconv>
#include <map>
#include <string>

#include "ai/online/TaskCancellation.h"
#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Clock.h"
#include "platform/UrlError.h"

namespace quorvel {

namespace {

// The shortest text that reads back as the same double.
std::string shortestDecimal(double value) {
  // The shortest form of a double takes at most 24 characters, so 64 leave ample room and the "0"
  // below is only a fallback.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

// Looks the key up with find because operator[] would insert an empty entry for a missing key.
std::string valueOr(const UIAutomationEvent::Data& data, const std::string& key, std::string_view fallback) {
  auto found = data.find(key);
  return found == data.end() ? std::string(fallback) : found->second;
}

// An absent or empty value leaves an entry already stored under the key untouched. The recorder
// relies on this when it sets the same key twice.
void setWhenPresent(UIAutomationEvent::Data& data, const std::string& key,
                    const std::optional<std::string>& value) {
  if (value && !value->empty()) data[key] = *value;
}

}  // namespace

// Sorts an ending into one of a few fixed words. A null pointer means success; otherwise the
// exception is rethrown here merely to find its type, and none leaves this function.
std::string OpenRouterClient::requestOutcome(const std::exception_ptr& error) {
  if (!error) return "success";
  // Asked before the type is examined, so whatever isTaskCancellation recognises counts as
  // cancelled and not as an error.
  if (isTaskCancellation(error)) return "cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const platform::UrlError& failure) {
    // A cancelled transfer can also arrive as a URL error. It gets the same word as a cancelled
    // task, and only the time-out has a word of its own among the other codes.
    switch (failure.code()) {
      case platform::UrlError::Code::cancelled:
        return "cancelled";
      case platform::UrlError::Code::timedOut:
        return "timeout";
      default:
        return "transportError";
    }
  } catch (const OpenRouterError&) {
    return "providerError";
  } catch (const OpenRouterStreamError&) {
    return "providerError";
  } catch (...) {
    return "error";
  }
}

// Gathers the request's facts once in a string map, then sends that map as the event and builds
// the log line from it, so the two agree. Without a context there is no item or stage to name, and
// nothing is recorded.
void OpenRouterClient::recordPipelineRequest(
    const std::optional<OnlineSourceCostWarningCostContext>& context, std::string_view requestKind,
    std::string_view model, std::int64_t promptCharacters, std::chrono::system_clock::time_point startedAt,
    const std::exception_ptr& error, const std::optional<std::string>& requestId,
    const std::optional<std::string>& providerName, const RequestLogOutputs& outputs) {
  if (!context) return;
  platform::Clock& clock = outputs.clock != nullptr ? *outputs.clock : platform::Clock::system();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow() - startedAt).count();
  // The elapsed time comes from the wall clock, which may be set back during a request; a negative
  // span is recorded as 0.
  const std::int64_t elapsedMs = elapsed < 0 ? 0 : elapsed;
  // Seconds since the Unix epoch with their fraction, so a start at 1500 ms after it gives 1.5.
  const double startedAtUnix = std::chrono::duration<double>(startedAt.time_since_epoch()).count();

  UIAutomationEvent::Data data;
  data["requestKind"] = std::string(requestKind);
  data["stage"] = std::string(toString(context->stage));
  data["itemId"] = std::to_string(context->itemId);
  data["sourceId"] = std::to_string(context->sourceId);
  data["model"] = std::string(model);
  data["promptCharacters"] = std::to_string(promptCharacters < 0 ? 0 : promptCharacters);
  data["startedAtUnix"] = shortestDecimal(startedAtUnix);
  data["elapsedMs"] = std::to_string(elapsedMs);
  data["outcome"] = requestOutcome(error);
  setWhenPresent(data, "requestId", requestId);
  setWhenPresent(data, "provider", providerName);
  if (error) {
    // Rethrown a second time to reach the members of the concrete type. The request id and
    // provider that a service error carries replace the caller's, but only where they are not
    // empty. Errors of other types add no details beyond the outcome.
    try {
      std::rethrow_exception(error);
    } catch (const OpenRouterError& failure) {
      data["outerStatus"] = std::to_string(failure.outerStatus);
      data["effectiveStatus"] = std::to_string(failure.status);
      setWhenPresent(data, "providerCode", failure.providerCode);
      setWhenPresent(data, "requestId", failure.requestId);
      setWhenPresent(data, "provider", failure.providerName);
    } catch (const platform::UrlError& failure) {
      data["urlErrorCode"] = std::to_string(static_cast<int>(failure.code()));
    } catch (...) {
    }
  }

  UIAutomationEventLog& events = outputs.events != nullptr ? *outputs.events : UIAutomationEventLog::shared();
  events.record(UIAutomationEvent::Kind::onlineRequest, data);

  // Entries that were never set, such as the two statuses after a success, appear as "none", so
  // each line has the same fields in the same order.
  const std::string line =
      "[OpenRouterRequest] kind=" + std::string(requestKind) + " stage=" + data["stage"] +
      " item=" + data["itemId"] + " source=" + data["sourceId"] + " model=" + std::string(model) +
      " promptChars=" + data["promptCharacters"] + " elapsedMs=" + data["elapsedMs"] +
      " outcome=" + valueOr(data, "outcome", "unknown") + " outer=" + valueOr(data, "outerStatus", "none") +
      " effective=" + valueOr(data, "effectiveStatus", "none") +
      " provider=" + valueOr(data, "provider", "none") + " requestId=" + valueOr(data, "requestId", "none");
  LogManager& logger = outputs.logger != nullptr ? *outputs.logger : LogManager::shared();
  logger.info(line, LogCategory::openrouter);
}

}  // namespace quorvel
