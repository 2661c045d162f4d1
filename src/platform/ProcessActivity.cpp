/*
 * Keeps a mutex-guarded list of activities, which begin extends and end shortens by token.
 */
#include "platform/ProcessActivity.h"

#include <algorithm>
#include <utility>

namespace quorvel::platform {

ProcessActivity& ProcessActivity::shared() {
  static auto* activity = new ProcessActivity();
  return *activity;
}

ProcessActivity::Token ProcessActivity::begin(std::uint64_t options, std::string reason) {
  std::lock_guard lock(mutex_);
  // Tokens count up from 1 and are not reused, so ending one twice cannot remove another activity.
  const Token token = nextToken_++;
  held_.push_back(Activity{token, options, std::move(reason)});
  return token;
}

void ProcessActivity::end(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [token](const Activity& activity) { return activity.token == token; });
}

std::vector<ProcessActivity::Activity> ProcessActivity::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace quorvel::platform
