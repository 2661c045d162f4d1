/*
 * Hands out helper processes and tracks whether the program can be started. A request takes a
 * waiting process from the pool or, when there is none, has the program located and started.
 * take() itself changes no availability state: its users report through unavailable() and
 * available(), and changed() turns those reports into one log line and one handler call per
 * change. The mutex guards the locator, the flag and the handler.
 */
#include "sources/extraction/HelperProgram.h"

#include <utility>

#include "core/diagnostics/LogManager.h"
#include "platform/HelperProcess.h"
#include "platform/HelperProcessPool.h"
#include "platform/Resources.h"

namespace quorvel {

namespace {

// "a, b or c".
std::string joinedPaths(const std::vector<std::filesystem::path>& paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += i + 1 == paths.size() ? " or " : ", ";
    joined += paths[i].string();
  }
  return joined;
}

}  // namespace

HelperProgram::Locator HelperProgram::installed(std::string_view name) {
  // The name is copied into the closure because the view may not outlive this call.
  return [name = std::string(name)]() -> Location {
    return {platform::helperProgramPath(name), platform::helperProgramCandidates(name)};
  };
}

HelperProgram::Locator HelperProgram::at(std::optional<std::filesystem::path> program) {
  return [program = std::move(program)]() -> Location {
    if (!program) return {};
    return {program, {*program}};
  };
}

// Members are initialised in the order of their declaration: name_ is ready for installed(name_),
// whose argument has been moved from, and installed_ is ready before locator_ may fall back to it.
HelperProgram::HelperProgram(std::string name, std::string description, Locator locator,
                             std::size_t maxWaiting, std::size_t maxWaitingResidentBytes)
    : name_(std::move(name)),
      description_(std::move(description)),
      installed_(installed(name_)),
      pool_(std::make_unique<platform::HelperProcessPool>(maxWaiting, maxWaitingResidentBytes)),
      locator_(locator ? std::move(locator) : installed_) {}

HelperProgram::~HelperProgram() = default;

std::unique_ptr<platform::HelperProcess> HelperProgram::take(bool& fresh, std::string& failure) {
  fresh = false;
  if (std::unique_ptr<platform::HelperProcess> waiting = pool_->take()) return waiting;
  fresh = true;
  Locator locator;
  {
    // Only the copy is made under the lock; the lookup and the start below run without it, so a
    // slow one does not hold up other threads.
    std::lock_guard lock(mutex_);
    locator = locator_;
  }
  const Location location = locator();
  if (!location.program) {
    failure =
        name_ + " is missing or not executable" +
        (location.lookedAt.empty() ? std::string() : " (looked for " + joinedPaths(location.lookedAt) + ")");
    return nullptr;
  }
  std::unique_ptr<platform::HelperProcess> started =
      platform::HelperProcess::start(*location.program, failure);
  if (!started) failure = "could not start " + failure;
  return started;
}

void HelperProgram::giveBack(std::unique_ptr<platform::HelperProcess> process) {
  pool_->giveBack(std::move(process));
}

void HelperProgram::unavailable(const std::string& why) { changed(why); }

void HelperProgram::available() { changed(std::nullopt); }

void HelperProgram::changed(std::optional<std::string> unavailability) {
  AvailabilityHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Repeated reports of the same state end here, even with another reason: the first report's
    // reason is the one logged and passed on.
    if (unavailable_ == unavailability.has_value()) return;
    unavailable_ = unavailability.has_value();
    handler = handler_;
  }
  if (unavailability) {
    LogError(description_ + " is unavailable (" + *unavailability + "); what it reads waits until it is back",
             LogCategory::indexing);
  } else {
    LogInfo(description_ + " is back; what waited for it is read now", LogCategory::indexing);
  }
  // Called through the copy and after the lock is released, so a handler may call back into this
  // object without deadlocking on mutex_.
  if (handler) handler(unavailability);
}

void HelperProgram::setAvailabilityHandler(AvailabilityHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HelperProgram::setLocatorForTesting(Locator locator) {
  std::lock_guard lock(mutex_);
  locator_ = locator ? std::move(locator) : installed_;
}

}  // namespace quorvel
