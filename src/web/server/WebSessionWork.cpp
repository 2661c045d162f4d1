/*
 * Keeps the work under way in two maps behind one mutex: entries by session token, and tokens by
 * work id. bind enters work in both, and the binding it returns takes it out again when dropped.
 * takeSession, takeAll or a bind beyond the stream limit may take it out sooner, handing its end
 * to the caller. Whichever comes first gets the entry, so a later release finds nothing and
 * changes nothing. No end is run here.
 */
#include "web/server/WebSessionWork.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorvel {

struct WebSessionWork::State {
  struct Entry {
    std::uint64_t id = 0;
    Kind kind = Kind::request;
    End end;
  };

  std::mutex mutex;
  // Token → its work, oldest first.
  std::unordered_map<std::string, std::vector<Entry>> bySession;
  // Work id → its session's token, for the bindings that go.
  std::unordered_map<std::uint64_t, std::string> sessionOf;
  // Raised before use, so ids start at 1 and 0 can mark a binding that holds no work.
  std::uint64_t nextId = 0;

  // With the lock held.
  void takeInto(std::vector<Entry>& entries, std::vector<End>& ended) {
    for (Entry& entry : entries) {
      sessionOf.erase(entry.id);
      ended.push_back(std::move(entry.end));
    }
    entries.clear();
  }
};

// The pointer is weak so that a binding may outlive the WebSessionWork that made it; its release
// then does nothing.
WebSessionWork::Binding::Binding(std::weak_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

WebSessionWork::Binding::~Binding() { release(); }

// The id is zeroed in the source, whose destructor must not forget the work that has moved on.
WebSessionWork::Binding::Binding(Binding&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

WebSessionWork::Binding& WebSessionWork::Binding::operator=(Binding&& other) noexcept {
  if (this != &other) {
    // Work already held is forgotten before the other's is taken over.
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void WebSessionWork::Binding::release() {
  // Holds the state, and so its mutex, until this call is done, even if its owner goes meanwhile.
  const std::shared_ptr<State> state = state_.lock();
  if (!state || id_ == 0) return;
  // Dropped outside the lock: an end may hold what owns this binding.
  End dropped;
  {
    std::lock_guard lock(state->mutex);
    const auto session = state->sessionOf.find(id_);
    if (session != state->sessionOf.end()) {
      const auto work = state->bySession.find(session->second);
      if (work != state->bySession.end()) {
        std::vector<State::Entry>& entries = work->second;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [this](const State::Entry& entry) { return entry.id == id_; });
        if (found != entries.end()) {
          dropped = std::move(found->end);
          entries.erase(found);
        }
        // The last work takes the session's entry with it, so idle sessions leave no empty lists
        // behind.
        if (entries.empty()) state->bySession.erase(work);
      }
      state->sessionOf.erase(session);
    }
  }
  id_ = 0;
}

WebSessionWork::WebSessionWork() : state_(std::make_shared<State>()) {}

WebSessionWork::~WebSessionWork() = default;

WebSessionWork::Binding WebSessionWork::bind(const std::string& token, Kind kind, End end,
                                             std::vector<End>& ended) {
  std::lock_guard lock(state_->mutex);
  std::vector<State::Entry>& entries = state_->bySession[token];
  if (kind == Kind::eventStream) {
    const auto isStream = [](const State::Entry& entry) { return entry.kind == Kind::eventStream; };
    auto streams = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), isStream));
    // Makes room for one more: with four streams open the oldest goes, three stay and the new one
    // is again the fourth. Requests are stepped over and do not count.
    for (auto oldest = entries.begin(); streams >= kMaxEventStreamsPerSession && oldest != entries.end();) {
      if (!isStream(*oldest)) {
        ++oldest;
        continue;
      }
      state_->sessionOf.erase(oldest->id);
      ended.push_back(std::move(oldest->end));
      oldest = entries.erase(oldest);
      --streams;
    }
  }
  const std::uint64_t id = ++state_->nextId;
  entries.push_back(State::Entry{id, kind, std::move(end)});
  state_->sessionOf.emplace(id, token);
  return Binding(state_, id);
}

std::vector<WebSessionWork::End> WebSessionWork::takeSession(const std::string& token) {
  std::vector<End> ended;
  std::lock_guard lock(state_->mutex);
  const auto found = state_->bySession.find(token);
  if (found == state_->bySession.end()) return ended;
  // The ends have to be moved out before the erase destroys the list.
  state_->takeInto(found->second, ended);
  state_->bySession.erase(found);
  return ended;
}

std::vector<WebSessionWork::End> WebSessionWork::takeAll() {
  std::vector<End> ended;
  std::lock_guard lock(state_->mutex);
  for (auto& [token, entries] : state_->bySession) state_->takeInto(entries, ended);
  state_->bySession.clear();
  return ended;
}

}  // namespace quorvel
