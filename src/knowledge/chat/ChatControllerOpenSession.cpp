// The chat controller's reads of the open session that the chat model rebuilds its view from: the
// turns and the session's citation numbering, each after the lazy restore of the history.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/chat/ChatController.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

asio::awaitable<std::vector<ChatTurn>> ChatController::currentHistory() {
  auto body = [](ChatController& self) -> asio::awaitable<std::vector<ChatTurn>> {
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    co_return self.turns_;
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

asio::awaitable<std::map<std::int64_t, std::int64_t>> ChatController::currentCitationNumbers() {
  auto body = [](ChatController& self) -> asio::awaitable<std::map<std::int64_t, std::int64_t>> {
    auto restoring = self.ensureHistoryLoaded();
    co_await std::move(restoring);
    co_return self.citationNumberByItemId_;
  };
  return platform::awaitOn(queue_->executor(), body(*this));
}

}  // namespace quorvel
