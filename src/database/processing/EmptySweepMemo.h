// Which of the processing store's repair sweeps last found nothing, and the state of the database
// they found it in (see DatabaseReading). While that state is the same, the sweep would find nothing
// again, so a library at rest is not read through every few seconds. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "database/DatabaseReading.h"

namespace quorvel {

class EmptySweepMemo {
 public:
  using Reading = DatabaseReading;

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
