/*
 * Answers history loads with false after running at most the readiness hook; deep-link loads take
 * the same path.
 */
#include "ui/chat/PlaceholderChatViewAdapter.h"

namespace quorvel {

asio::awaitable<bool> PlaceholderChatViewAdapter::loadHistorySession(std::int64_t /*id*/) {
  // An unset hook counts as ready; calling an empty std::function would throw.
  if (hooks_.historySessionLoadReadinessCheck) {
    auto checking = hooks_.historySessionLoadReadinessCheck();
    if (!co_await std::move(checking)) co_return false;
  }
  // No session has a stored location here.
  co_return false;
}

asio::awaitable<bool> PlaceholderChatViewAdapter::loadHistorySessionForDeepLink(std::int64_t id) {
  auto loading = loadHistorySession(id);
  co_return co_await std::move(loading);
}

}  // namespace quorvel
