// Which of the processing store's repair sweeps last found nothing, and the state of the database
// they found it in: the engine's write commit count, the read connection they ran on and its data
// version (which moves when any other connection commits), and what else the answer depends on
// (the current Set, a bound text). While all of it is the same, the sweep would find nothing again,
// so a library at rest is not read through every few seconds. Any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel {

class EmptySweepMemo {
 public:
  struct Reading {
    std::uint64_t writeCommits = 0;
    sqlite3* connection = nullptr;
    std::int64_t dataVersion = 0;
    std::string scope;
    bool operator==(const Reading&) const = default;
  };

  bool stillEmpty(std::string_view sweep, const Reading& now) const {
    std::lock_guard lock(mutex_);
    const auto found = empty_.find(sweep);
    return found != empty_.end() && found->second == now;
  }

  void record(std::string_view sweep, Reading before, bool foundNothing) {
    std::lock_guard lock(mutex_);
    if (foundNothing) {
      empty_.insert_or_assign(std::string(sweep), std::move(before));
    } else if (const auto found = empty_.find(sweep); found != empty_.end()) {
      empty_.erase(found);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Reading, std::less<>> empty_;
};

}  // namespace quorvel
