// Signposts: named intervals (begin/end with an id) and single events, grouped by a subsystem and
// a category, for looking at where time goes. A log made with tracing off records nothing and
// costs one flag test per call; one made with tracing on appends records to a sink kept in memory,
// which tests and diagnostics read back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class Clock;

using SignpostId = std::uint64_t;

// For events that are not part of an interval.
inline constexpr SignpostId kSignpostIdExclusive = 1;

enum class SignpostType : std::uint8_t { begin, end, event };

struct SignpostRecord {
  SignpostType type = SignpostType::event;
  std::string subsystem;
  std::string category;
  std::string name;
  SignpostId id = kSignpostIdExclusive;
  std::string message;
  std::chrono::steady_clock::time_point time;
};

// Keeps the most recent records; the oldest go first once the capacity is reached, so a long
// traced run cannot grow without bound.
class SignpostSink {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  explicit SignpostSink(std::size_t capacity = kDefaultCapacity);
  SignpostSink(const SignpostSink&) = delete;
  SignpostSink& operator=(const SignpostSink&) = delete;

  // Never destroyed.
  static SignpostSink& shared();

  void append(SignpostRecord record);
  std::vector<SignpostRecord> records() const;
  void clear();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<SignpostRecord> records_;
};

class SignpostLog {
 public:
  // Records go to sink with times from clock; both must outlive the log.
  SignpostLog(std::string subsystem, std::string category, bool enabled);
  SignpostLog(std::string subsystem, std::string category, bool enabled, SignpostSink& sink,
              const Clock& clock);

  bool enabled() const { return enabled_; }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // A new id on every call, unique in the process, also when the log is off (callers keep ids
  // whatever the switch says).
  static SignpostId makeId();

  void begin(std::string_view name, SignpostId id, std::string_view message = {}) const {
    if (enabled_) append(SignpostType::begin, name, id, message);
  }
  void end(std::string_view name, SignpostId id, std::string_view message = {}) const {
    if (enabled_) append(SignpostType::end, name, id, message);
  }
  void event(std::string_view name, std::string_view message = {},
             SignpostId id = kSignpostIdExclusive) const {
    if (enabled_) append(SignpostType::event, name, id, message);
  }

 private:
  void append(SignpostType type, std::string_view name, SignpostId id, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
  bool enabled_;
  SignpostSink* sink_;
  const Clock* clock_;
};

}  // namespace quorvel::platform
