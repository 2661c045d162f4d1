// The work an owner must see end before it goes and that nothing else awaits: a server's open
// connections, the jobs its requests post and leave. Each piece holds a token while it runs (copies
// share one), and drained() resumes its caller once no token is held. Thread-safe; tokens may
// outlive it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace quorvel::platform {

class InFlightWork {
 public:
  // Held by the piece of work; the piece has ended when the last copy goes.
  using Token = std::shared_ptr<const void>;

  InFlightWork();
  InFlightWork(const InFlightWork&) = delete;
  InFlightWork& operator=(const InFlightWork&) = delete;

  Token enter() const;
  // Resumes the awaiting coroutine, on its own executor, once no token is held (at once when none is).
  asio::awaitable<void> drained() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
