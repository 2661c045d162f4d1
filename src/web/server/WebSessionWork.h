// What each session of the browser interface has under way: the requests being answered for it and
// its streamed answers, each with the way to end its connection. A session's end (a logout, a new
// password, the listener's stop, its expiry met by a check) ends them all, so nothing goes on
// serving a browser whose session is gone; a session keeps a few event streams, and one more ends
// its oldest. The web server holds one beside its sessions and calls it under the sessions' lock,
// which orders a session's end against the work that joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class WebSessionWork {
 public:
  // A chat open in a browser tab holds one event stream, and the tabs of one browser share its
  // session; a browser keeps no more than six connections to one server, so a session with more
  // streams than this would leave its browser hardly a connection for anything else.
  static constexpr std::size_t kMaxEventStreamsPerSession = 4;

  enum class Kind {
    request,      // a request being answered, or a streamed answer its client cannot take up again
    eventStream,  // a stream its client reopens by itself when it ends
  };

  // What ends work's connection; called with no lock held.
  using End = std::function<void()>;

  struct State;

  // Held by the work while it runs; dropping it forgets the work, from any thread.
  class Binding {
   public:
    Binding() = default;
    ~Binding();
    Binding(Binding&& other) noexcept;
    Binding& operator=(Binding&& other) noexcept;
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    friend class WebSessionWork;
    Binding(std::weak_ptr<State> state, std::uint64_t id);
    void release();

    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  WebSessionWork();
  ~WebSessionWork();
  WebSessionWork(const WebSessionWork&) = delete;
  WebSessionWork& operator=(const WebSessionWork&) = delete;

  // Registers work of the session's token. The event streams of the session beyond the limit, the
  // oldest first, are forgotten and their ends added to ended, for the caller to run.
  Binding bind(const std::string& token, Kind kind, End end, std::vector<End>& ended);
  // Forgets the session's work and hands back its ends, for the caller to run.
  std::vector<End> takeSession(const std::string& token);
  // The same for every session.
  std::vector<End> takeAll();

 private:
  std::shared_ptr<State> state_;
};

// Work of a session while it runs, and when that session expires.
struct SessionBoundWork {
  WebSessionWork::Binding binding;
  std::chrono::system_clock::time_point sessionExpiresAt;
};

}  // namespace quorvel
