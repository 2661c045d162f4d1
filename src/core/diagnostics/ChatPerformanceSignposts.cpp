/*
 * Passes chat timing marks to a signpost log, the shared one unless the caller supplies another.
 * An interval is closed by handing end the same name and the id that begin returned.
 */
#include "core/diagnostics/ChatPerformanceSignposts.h"

#include <string>

#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/shell/BuildInfo.h"

namespace quorvel {

bool ChatPerformanceSignposts::enabled() {
  // Read on the first call and then fixed for the life of the process.
  static const bool value = ChatDebugFlags::enabled();
  return value;
}

const platform::SignpostLog& ChatPerformanceSignposts::log() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const auto* value = new platform::SignpostLog(
      BuildInfo::main().bundleIdentifier().value_or(std::string(kFallbackSubsystem)), std::string(kCategory),
      enabled());
  return *value;
}

ChatPerformanceSignposts::ID ChatPerformanceSignposts::begin(std::string_view name,
                                                             const platform::SignpostLog& log) {
  const ID id{platform::SignpostLog::makeId()};
  log.begin(name, id.value);
  return id;
}

void ChatPerformanceSignposts::end(std::string_view name, ID id, const platform::SignpostLog& log) {
  log.end(name, id.value);
}

void ChatPerformanceSignposts::event(std::string_view name, std::optional<std::string_view> detail,
                                     const platform::SignpostLog& log) {
  log.event(name, detail.value_or(std::string_view()));
}

}  // namespace quorvel
