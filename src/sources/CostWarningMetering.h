// What the source coordinator asks of the online cost meter, which holds a source back once its
// online processing is about to cost more than the user agreed to. Until the meter exists the
// shared instance holds nothing.
#pragma once

#include <asio/awaitable.hpp>

namespace quorvel {

class CostWarningMetering {
 public:
  virtual ~CostWarningMetering() = default;

  static CostWarningMetering& shared();

  // Holds again the sources whose warning was still open at the last quit and shows it again.
  virtual asio::awaitable<void> replayPendingWarnings();
};

}  // namespace quorvel
