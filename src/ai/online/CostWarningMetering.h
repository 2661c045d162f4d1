// What the source coordinator asks of the online cost meter, which holds a source back once its
// online processing is about to cost more than the user agreed to. The shared instance here holds
// nothing, for coordinators built without a meter; the program installs the real meter.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineSourceCostWarningPolicy.h"

namespace quorvel {

class CostWarningMetering {
 public:
  virtual ~CostWarningMetering() = default;

  static CostWarningMetering& shared();

  // Holds again the sources whose warning was still open at the last quit and shows it again.
  virtual asio::awaitable<void> replayPendingWarnings();
  // The user's answers: continue releases the source's hold, abort keeps it stopped; both forget
  // its pending warning. clearSource forgets everything the meter holds of the source.
  virtual asio::awaitable<void> continueProcessing(std::int64_t sourceId);
  virtual asio::awaitable<void> abortProcessing(std::int64_t sourceId);
  virtual asio::awaitable<void> clearSource(std::int64_t sourceId);
  // Starts metering a newly added source; a source the user already answered for is left alone.
  virtual asio::awaitable<void> registerSource(OnlineSourceCostWarningRegistration registration);
};

}  // namespace quorvel
