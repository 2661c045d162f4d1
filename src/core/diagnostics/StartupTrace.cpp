/*
 * Turns start-up marks into lines on standard error and signposts, through one shared state that
 * the first mark creates while tracing is on. The static calls test the flag, copy the text and
 * post it to the state's serial queue. On that queue the private methods keep the open spans and
 * the finished durations, so those maps need no lock; the mutex covers only creating and looking
 * up the shared state. The first processed mark also arms a timer, whose handler sends the report
 * down the same path as an ordinary event.
 */
#include "core/diagnostics/StartupTrace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/settings/EnvironmentSwitch.h"
#include "core/shell/BuildInfo.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

constexpr std::string_view kSeparator = " \u2014 ";
constexpr std::string_view kLinePrefix = ".startup - ";
constexpr std::string_view kEventSignpost = "StartupEvent";
constexpr std::string_view kSpanSignpost = "StartupSpan";
constexpr std::string_view kReportName = "Startup report";
constexpr std::string_view kNoSpansDetail = "No spans recorded.";

// Allocated once and not freed, so a thread that still marks during process exit can lock it.
std::mutex& sharedStateMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Never destroyed: marks and the report timer may still arrive while the process exits.
std::shared_ptr<StartupTrace::State>& sharedStateSlot() {
  static auto* slot = new std::shared_ptr<StartupTrace::State>();
  return *slot;
}

// Creates the state under the lock, so two threads making the first mark together get the same
// one. The trace's zero point is read during that creation, so elapsed times count from the first
// mark and not from process launch.
std::shared_ptr<StartupTrace::State> sharedState() {
  std::lock_guard lock(sharedStateMutex());
  auto& slot = sharedStateSlot();
  if (!slot) {
    std::string subsystem =
        BuildInfo::main().bundleIdentifier().value_or(std::string(StartupTrace::kFallbackSubsystem));
    slot = StartupTrace::State::create(
        platform::Clock::system(),
        std::make_unique<platform::SerialQueue>(std::string(StartupTrace::kQueueLabel),
                                                platform::GlobalQueue::shared().executor()),
        platform::SignpostLog(std::move(subsystem), std::string(StartupTrace::kSignpostCategory), true));
  }
  return slot;
}

// Takes ownership of the text, because the caller's view may no longer be valid when the queue
// runs the mark. An absent detail stays distinct from an empty one.
std::optional<std::string> copied(std::optional<std::string_view> detail) {
  if (!detail) return std::nullopt;
  return std::string(*detail);
}

std::string withDetail(std::string_view text, std::optional<std::string_view> detail) {
  std::string result(text);
  if (detail) {
    result += kSeparator;
    result += *detail;
  }
  return result;
}

}  // namespace

bool StartupTrace::enabled() {
  static const bool value = environmentSwitch(kEnvironmentVariable);
  return value;
}

void StartupTrace::event(std::string_view name, std::optional<std::string_view> detail) {
  // Tested before sharedState(), so with tracing off no state, queue or timer is created.
  if (!enabled()) return;
  sharedState()->postEvent(name, detail);
}

void StartupTrace::begin(std::string_view name, std::optional<std::string_view> detail) {
  if (!enabled()) return;
  sharedState()->postBegin(name, detail);
}

void StartupTrace::end(std::string_view name, std::optional<std::string_view> detail) {
  if (!enabled()) return;
  sharedState()->postEnd(name, detail);
}

std::shared_ptr<StartupTrace::State> StartupTrace::existingState() {
  std::lock_guard lock(sharedStateMutex());
  return sharedStateSlot();
}

StartupTrace::State::State(platform::Clock& clock, std::unique_ptr<platform::SerialQueue> queue,
                           platform::SignpostLog log, LineWriter writer)
    : clock_(clock),
      queue_(std::move(queue)),
      t0Uptime_(clock.steadyNow()),
      log_(std::move(log)),
      writer_(std::move(writer)) {}

StartupTrace::State::~State() = default;

std::shared_ptr<StartupTrace::State> StartupTrace::State::create(platform::Clock& clock,
                                                                 std::unique_ptr<platform::SerialQueue> queue,
                                                                 platform::SignpostLog log,
                                                                 LineWriter writer) {
  // The constructor is private, out of reach of std::make_shared. Handing the object to a
  // shared_ptr is also what makes weak_from_this() work in the post methods.
  return std::shared_ptr<State>(new State(clock, std::move(queue), std::move(log), std::move(writer)));
}

void StartupTrace::State::postEvent(std::string_view name, std::optional<std::string_view> detail) {
  // The closure holds the state weakly: a waiting mark does not keep the state alive, and is
  // dropped if the state goes first.
  queue_->post([weak = weak_from_this(), name = std::string(name), detail = copied(detail)] {
    if (auto self = weak.lock()) self->recordEvent(name, detail);
  });
}

void StartupTrace::State::postBegin(std::string_view name, std::optional<std::string_view> detail) {
  queue_->post([weak = weak_from_this(), name = std::string(name), detail = copied(detail)] {
    if (auto self = weak.lock()) self->begin(name, detail);
  });
}

void StartupTrace::State::postEnd(std::string_view name, std::optional<std::string_view> detail) {
  queue_->post([weak = weak_from_this(), name = std::string(name), detail = copied(detail)] {
    if (auto self = weak.lock()) self->end(name, detail);
  });
}

std::map<std::string, std::int64_t> StartupTrace::State::durationsMs() {
  return queue_->sync([this] { return durationsMs_; });
}

std::vector<std::string> StartupTrace::State::openSpanNames() {
  return queue_->sync([this] {
    std::vector<std::string> names;
    // The map is ordered by key, so the names come out sorted.
    for (const auto& [name, span] : spans_) names.push_back(name);
    return names;
  });
}

bool StartupTrace::State::isReportScheduled() {
  return queue_->sync([this] { return reportTask_ != nullptr; });
}

std::int64_t StartupTrace::State::millisecondsSince(std::chrono::steady_clock::time_point start) const {
  // Floor of the elapsed time; a clock that went backwards counts as no time.
  const auto elapsed = clock_.steadyNow() - start;
  if (elapsed.count() <= 0) return 0;
  // The cast truncates, so 1,999 microseconds count as 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::string StartupTrace::State::traceLine(std::int64_t elapsedMs, std::string_view name,
                                           std::optional<std::string_view> detail) {
  std::string text = "[Startup +" + std::to_string(elapsedMs) + "ms] ";
  text += name;
  // An elapsed time of 12, the name "db" and the detail "open" give ".startup - [Startup +12ms] db
  // — open"; an empty detail adds no separator.
  if (detail && !detail->empty()) {
    text += kSeparator;
    text += *detail;
  }
  return std::string(kLinePrefix) + text;
}

std::string StartupTrace::State::reportDetail(const std::map<std::string, std::int64_t>& durationsMs) {
  if (durationsMs.empty()) return std::string(kNoSpansDetail);
  std::vector<std::pair<std::string, std::int64_t>> entries(durationsMs.begin(), durationsMs.end());
  // Longest first, with the name breaking ties so that the order is fixed: a=5, b=9 and c=5 give
  // "b=9ms, a=5ms, c=5ms".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  // Cut after sorting, so the entries dropped are the shortest.
  if (entries.size() > kReportEntryLimit) entries.resize(kReportEntryLimit);
  std::string detail;
  for (const auto& [name, ms] : entries) {
    if (!detail.empty()) detail += ", ";
    detail += name + "=" + std::to_string(ms) + "ms";
  }
  return detail;
}

void StartupTrace::State::writeToStandardError(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  // A write may take only part of the line: if 10 of 30 bytes go out, data moves on by 10 and 20
  // are left for the next round.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again. Any other error silently drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void StartupTrace::State::recordEvent(std::string_view name, std::optional<std::string_view> detail) {
  // The report itself passes through here too; reportTask_ is set by then, so it does not start
  // another timer.
  scheduleReportIfNeeded();
  const std::int64_t elapsed = millisecondsSince(t0Uptime_);
  writer_(traceLine(elapsed, name, detail) + "\n");
  // The signpost keeps an empty detail's separator, unlike the line.
  log_.event(kEventSignpost, withDetail(name, detail));
}

void StartupTrace::State::begin(std::string_view name, std::optional<std::string_view> detail) {
  scheduleReportIfNeeded();
  const Span span{clock_.steadyNow(), platform::SignpostLog::makeId()};
  // A second begin replaces the open span; its signpost interval is left without an end.
  spans_.insert_or_assign(std::string(name), span);
  log_.begin(kSpanSignpost, span.signpostId, withDetail(name, detail));
  recordEvent(std::string(name) + " begin", detail);
}

void StartupTrace::State::end(std::string_view name, std::optional<std::string_view> detail) {
  scheduleReportIfNeeded();
  // Spans are found by name alone, so two of the same name cannot nest: after begin, begin, end,
  // the second span is closed and a further end counts as missing its begin.
  auto it = spans_.find(name);
  if (it == spans_.end()) {
    recordEvent(std::string(name) + " end (missing begin)", detail);
    return;
  }
  // Copied before the erase, which invalidates the iterator.
  const Span span = it->second;
  spans_.erase(it);
  const std::int64_t duration = millisecondsSince(span.startedAtUptime);
  // A repeated name keeps its latest duration, not the sum or the longest: 40 ms followed by 15 ms
  // leaves 15.
  durationsMs_.insert_or_assign(std::string(name), duration);
  const std::string ms = std::to_string(duration) + "ms";
  // The id stored by begin() ties this signpost to its start, so that both form one interval.
  log_.end(kSpanSignpost, span.signpostId, std::string(name) + " (" + ms + ")");
  // The duration leads the detail: a 15 ms span ended with "ok" is written as "15ms — ok".
  const std::string endDetail = withDetail(ms, detail);
  recordEvent(std::string(name) + " end", std::string_view(endDetail));
}

void StartupTrace::State::scheduleReportIfNeeded() {
  // Reached only from work on the queue, so this test and the assignment below cannot race.
  if (reportTask_) return;
  reportTask_ = clock_.makeTimer(queue_->executor());
  reportTask_->expiresAfter(kReportDelay);
  // Whether the wait ends at the deadline or is cancelled, the report follows if the state lives.
  reportTask_->asyncWait([weak = weak_from_this()](std::error_code) {
    // The state owns the timer that holds this handler; a strong capture would keep the state
    // alive until the wait ended.
    if (auto self = weak.lock()) self->emitReport();
  });
}

void StartupTrace::State::emitReport() {
  // Only ended spans have a duration, so one still open adds nothing to the report.
  recordEvent(kReportName, std::string_view(reportDetail(durationsMs_)));
}

}  // namespace quorvel
