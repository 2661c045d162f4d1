// What a Feedbin sync reports when it delivered what it could but not every newly starred entry:
// entries the service sent in a form that could not be read (skipped, each logged with its id), and
// entries not received: left out of the answer to the request for them, or never reached by the
// starred pages read in its place. The watcher posts it as a sync failure and the alert shows its
// description; only entries not received keep the sync from recording its time. The missing
// entries come up again at the next sync, but for those too large to read, which are not asked for
// again while they stay starred: the description says which.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sources/feedbin/FeedbinClient.h"

namespace quorvel {

class FeedbinSyncIncomplete : public std::runtime_error {
 public:
  // How many skipped entries failed at one member ("published"; empty for an entry that is not an
  // object at all), or were too large to read.
  struct SkippedCause {
    std::string member;
    std::int64_t count = 0;
    bool tooLarge = false;
    bool operator==(const SkippedCause&) const = default;
  };

  // How new entries went unreceived.
  enum class Unreached {
    // The request for them failed, and the starred pages read in its place ended before them.
    pagesEnded,
    // The answer to the request for them did not list them.
    leftOut,
  };

  // unreached of requested new entries were neither delivered nor skipped.
  FeedbinSyncIncomplete(const std::vector<FeedbinUnreadableEntry>& skipped, std::int64_t unreached,
                        std::int64_t requested, Unreached why = Unreached::pagesEnded);

  // By member, in the order of their names, the entries too large to read last.
  const std::vector<SkippedCause>& skippedCauses() const { return causes_; }
  std::int64_t skippedCount() const { return skipped_; }
  std::int64_t unreachedCount() const { return unreached_; }
  // Whether any of the missing entries is asked for again at the next sync (all but those too large
  // to read are).
  bool isTriedAgain() const;
  // Names the kinds of shortfall, not their counts: the same causes make the same signature, so
  // the alert's repeat suppression holds back a repeat but not a new cause.
  std::string signature() const;

 private:
  std::vector<SkippedCause> causes_;
  std::int64_t skipped_ = 0;
  std::int64_t unreached_ = 0;
};

}  // namespace quorvel
