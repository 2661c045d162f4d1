// The watcher batches the library's disk refused, in the order they met the refusal. Each waits
// for its turn once the disk takes writes again, and a batch that comes while any waits queues
// behind them, so that a file's changes are applied in the order they were seen (an edit before a
// deletion, a deletion before the file's return). Main queue only, held by the sources coordinator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

namespace quorvel {

class RefusedWatcherBatches {
 public:
  using Ticket = std::uint64_t;

  bool anyWaiting() const { return !line_.empty(); }
  // A place at the end of the line.
  Ticket join() {
    line_.push_back(next_);
    return next_++;
  }
  bool isTurn(Ticket ticket) const { return !line_.empty() && line_.front() == ticket; }
  // The batch is done, or ends: it leaves the line wherever it stands.
  void leave(Ticket ticket) { line_.erase(std::remove(line_.begin(), line_.end(), ticket), line_.end()); }

 private:
  std::deque<Ticket> line_;
  Ticket next_ = 0;
};

}  // namespace quorvel
