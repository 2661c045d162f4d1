// The one thing the source coordinator asks of the alert that shows online cost warnings: where to
// send the user's answer. The coordinator installs its handler when it starts in automatic mode.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/online/OnlineSourceCostWarningPolicy.h"

namespace quorvel {

class CostWarningPresenting {
 public:
  // The user's answer to one warning, carrying the whole warning.
  struct SourceAction {
    enum class Kind { continueProcessing, abortProcessing };

    static SourceAction continueProcessing(OnlineSourceCostWarningPending warning) {
      return SourceAction{Kind::continueProcessing, std::move(warning)};
    }
    static SourceAction abortProcessing(OnlineSourceCostWarningPending warning) {
      return SourceAction{Kind::abortProcessing, std::move(warning)};
    }

    bool operator==(const SourceAction&) const = default;

    Kind kind = Kind::continueProcessing;
    OnlineSourceCostWarningPending warning;
  };

  // Awaited on the main queue. An empty function is no handler.
  using ActionHandler = std::function<asio::awaitable<void>(SourceAction)>;

  virtual ~CostWarningPresenting() = default;

  // Replaces the stored handler; the one installed before is dropped.
  virtual void configure(ActionHandler actionHandler) = 0;
};

}  // namespace quorvel
