// The line every password check of the web server waits in: a few checks at once, a few logins
// waiting behind them, and every further login refused at once, so no crowd of clients can queue
// up checks that would keep a right password waiting for minutes. While the line is full, the
// logins that stand worst are the ones refused: a login that stands better takes the place of such
// a one, and goes first when a check ends, so a flood of wrong passwords from many addresses keeps
// no one else's password out. The web server's login road (WebServerLogin.cpp) holds one, on the
// server's queue, and says how each login stands when it comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "web/credentials/LoginThrottleKey.h"
#include "web/server/WebServerListener.h"

namespace quorvel {

namespace platform {
class Clock;
class Timer;
}  // namespace platform

class WebLoginQueue {
 public:
  // A check holds a core for its whole time (bcrypt at cost 12), and the people who share one
  // password seldom log in at once: two at a time keep a login quick and leave the machine's other
  // cores to everything else. The server runs them on two threads of their own.
  static constexpr std::size_t kMaxRunning = 2;
  // Behind two running checks, the last of eight waits four checks' time: about a second.
  static constexpr std::size_t kMaxWaiting = 8;
  // A login that waits longer than a request may take to send its head is refused, so a client
  // waiting for its answer holds its connection no longer than one still sending its request.
  static constexpr std::chrono::seconds kMaxWait = kWebServerRequestHeadTimeLimit;
  // What a refused login is told to wait: about the time the line takes to move on.
  static constexpr std::chrono::seconds kRetryAfter{1};
  // A login refused for load that comes back within this once its wait is over comes as it was
  // told, and stands before the logins that come fresh: a client that honours the wait, or a person
  // who tries again at once.
  static constexpr std::chrono::seconds kComeBackWithin{2};

  enum class Place {
    taken,       // the check may run now; leave() once it has ended
    full,        // the line was full: refused at once
    timedOut,    // waited kMaxWait without a place
    clientGone,  // the waiting task was cancelled: its client has gone
    displaced,   // gave its place in the full line to a login of a key that had not failed
  };

  // How a login stands when it comes, best first. loggedIn: its key gave the right password within
  // the throttle's window; returned: it comes back as it was told after a refusal for load; fresh:
  // nothing is known of it; impatient: it comes back sooner than it was told. A key that failed
  // recently stands below them all, whatever it came as.
  enum class Standing { loggedIn, returned, fresh, impatient };

  // Whether logins counted under the key failed recently (the throttle's window); asked on the
  // executor whenever the line is full or a place frees.
  using FailedRecently = std::function<bool(const LoginThrottleKey& key)>;

  // Every member is called on executor (the server's queue), where every wait resumes too.
  WebLoginQueue(platform::Clock& clock, asio::any_io_executor executor, FailedRecently failedRecently);
  ~WebLoginQueue();
  WebLoginQueue(const WebLoginQueue&) = delete;
  WebLoginQueue& operator=(const WebLoginQueue&) = delete;

  // A place among the running checks for a login counted under key (its throttle key). Logins of
  // one key run one at a time, in arrival order, so the throttle check, the check and the failure
  // record of one never interleave with another's of that key; other keys pass them meanwhile, and
  // the logins that stand better pass those that stand worse.
  asio::awaitable<Place> enter(LoginThrottleKey key, Standing standing = Standing::fresh);
  // Gives a taken place back; the first waiting login of the best standing whose key may run takes it.
  void leave(const LoginThrottleKey& key);

 private:
  struct Waiter {
    std::uint64_t id = 0;
    LoginThrottleKey key;
    Standing standing = Standing::fresh;
    std::function<void(Place)> resume;
    std::unique_ptr<platform::Timer> deadline;
  };

  bool canRun(const LoginThrottleKey& key) const;
  // 0 for the best standing; a key that failed recently below every standing.
  int rank(const LoginThrottleKey& key, Standing standing) const;
  template <class Handler>
  void wait(const LoginThrottleKey& key, Standing standing, Handler handler);
  // Ends the wait of the waiter with the id, if it still waits.
  void endWait(std::uint64_t id, Place place);
  void startWaitersThatMayRun();

  platform::Clock& clock_;
  asio::any_io_executor executor_;
  FailedRecently failedRecently_;
  std::unordered_set<LoginThrottleKey> runningKeys_;  // one running check each
  std::vector<Waiter> waiters_;                       // in arrival order
  std::uint64_t nextWaiterId_ = 0;
};

}  // namespace quorvel
