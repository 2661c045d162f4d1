/*
 * Turns the begin, end and event calls that passed the log's switch into records that own their
 * text, and keeps them in a bounded queue. The sink's mutex guards that queue, so logs on several
 * threads may share one sink. Readers get a copy, which later appends do not change.
 */
#include "platform/Signpost.h"

#include <atomic>
#include <utility>

#include "platform/Clock.h"

namespace quorvel::platform {

// A capacity of 0 becomes 1, as append() pops before it pushes and would otherwise pop from an
// empty deque.
SignpostSink::SignpostSink(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SignpostSink& SignpostSink::shared() {
  static auto* sink = new SignpostSink();
  return *sink;
}

void SignpostSink::append(SignpostRecord record) {
  std::lock_guard lock(mutex_);
  // With capacity 3 and a, b, c held, appending d drops a and leaves b, c, d.
  if (records_.size() == capacity_) records_.pop_front();
  records_.push_back(std::move(record));
}

std::vector<SignpostRecord> SignpostSink::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

void SignpostSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

SignpostLog::SignpostLog(std::string subsystem, std::string category, bool enabled)
    : SignpostLog(std::move(subsystem), std::move(category), enabled, SignpostSink::shared(),
                  Clock::system()) {}

SignpostLog::SignpostLog(std::string subsystem, std::string category, bool enabled, SignpostSink& sink,
                         const Clock& clock)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      enabled_(enabled),
      sink_(&sink),
      clock_(&clock) {}

SignpostId SignpostLog::makeId() {
  // Starts above the exclusive id so an interval never shares it.
  static std::atomic<SignpostId> next{kSignpostIdExclusive + 1};
  // Relaxed order is enough, as only the number's uniqueness matters; the first call returns 2.
  return next.fetch_add(1, std::memory_order_relaxed);
}

void SignpostLog::append(SignpostType type, std::string_view name, SignpostId id,
                         std::string_view message) const {
  sink_->append(SignpostRecord{.type = type,
                               .subsystem = subsystem_,
                               .category = category_,
                               .name = std::string(name),
                               .id = id,
                               .message = std::string(message),
                               .time = clock_->steadyNow()});
}

}  // namespace quorvel::platform
