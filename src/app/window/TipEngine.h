// The program's own tips: cards with an id, a title, a message and actions, shown one at a time by
// an ordered group. A tip's one display rule asks a transient Boolean parameter to be true; there is
// no pacing between tips. Invalidations are kept by tip id in memory for the life of the process,
// so callers that want a fresh tip give it a fresh id. The walkthrough is built on it. Main queue
// only: every call and every announcement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel {

namespace platform {
class MainQueue;
}

class TipEngine;
class TipGroup;

enum class TipInvalidationReason { actionPerformed };

// A Boolean that tip rules compare with true. Transient: it starts false in every process and is
// never stored. Changing it re-evaluates the engine's groups.
class TipParameter {
 public:
  explicit TipParameter(TipEngine& engine) : engine_(engine) {}
  TipParameter(const TipParameter&) = delete;
  TipParameter& operator=(const TipParameter&) = delete;

  bool value() const { return value_; }
  void setValue(bool value);

 private:
  TipEngine& engine_;
  bool value_ = false;
};

struct TipAction {
  std::string identifier;
  std::string title;
  bool operator==(const TipAction&) const = default;
};

struct Tip {
  std::string id;
  std::string title;
  std::string message;
  std::vector<TipAction> actions;
  // The display rule: the tip may be current only while this parameter is true. Null: no rule.
  // The parameter outlives every group holding the tip.
  const TipParameter* shownWhile = nullptr;

  bool ruleHolds() const { return shownWhile == nullptr || shownWhile->value(); }
};

class TipEngine {
 public:
  // Announcements go to mainQueue: the shared main queue when null (looked up on first use).
  explicit TipEngine(platform::MainQueue* mainQueue = nullptr) : mainQueue_(mainQueue) {}
  ~TipEngine();
  TipEngine(const TipEngine&) = delete;
  TipEngine& operator=(const TipEngine&) = delete;

  // The program's engine; never destroyed.
  static TipEngine& shared();

  // The launch's set-up. The store lives in memory and there is no display pacing to choose, so
  // there is nothing that could fail; later calls do nothing either.
  void configure() { isConfigured_ = true; }
  bool isConfigured() const { return isConfigured_; }

  // Marks the tip as done for this process; every group showing it moves on.
  void invalidate(std::string_view tipId, TipInvalidationReason reason);
  bool isInvalidated(std::string_view tipId) const;

  // A group over the tips in priority order; it lives as long as the caller keeps it, and goes
  // before the engine.
  std::unique_ptr<TipGroup> makeGroup(std::vector<Tip> tips);

 private:
  friend class TipGroup;
  friend class TipParameter;

  platform::MainQueue& mainQueue();
  void reevaluateGroups();
  void remove(TipGroup* group);

  platform::MainQueue* mainQueue_;
  bool isConfigured_ = false;
  std::unordered_set<std::string> invalidated_;
  std::vector<TipGroup*> groups_;
};

// Tips in priority order. Its current tip is the first one that is not invalidated and whose rule
// holds; each time that changes to a tip, the observers hear of it.
class TipGroup {
 public:
  using Handler = std::function<void(const Tip&)>;

  // Ends the observer's announcements when destroyed or reset, also those already queued (as does
  // the group's destruction).
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&&) noexcept = default;
    ~Observation() { reset(); }
    void reset();
    explicit operator bool() const { return handler_ != nullptr; }

   private:
    friend class TipGroup;
    explicit Observation(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}
    std::shared_ptr<Handler> handler_;
  };

  ~TipGroup();
  TipGroup(const TipGroup&) = delete;
  TipGroup& operator=(const TipGroup&) = delete;

  const std::vector<Tip>& tips() const { return tips_; }
  // Nothing while no tip is current.
  const Tip* currentTip() const;

  // The handler gets the current tip in a later job of the main queue: at once when there is one,
  // then after each change to another tip (or back to a tip after none). Nothing is announced while
  // no tip is current.
  [[nodiscard]] Observation observeCurrentTip(Handler handler);

 private:
  friend class TipEngine;
  TipGroup(TipEngine& engine, std::vector<Tip> tips);

  std::optional<std::size_t> computeCurrent() const;
  void reevaluate();
  void announce(const std::shared_ptr<Handler>& handler, std::size_t index);

  TipEngine& engine_;
  std::vector<Tip> tips_;
  std::optional<std::size_t> current_;
  std::vector<std::weak_ptr<Handler>> observers_;
  // Queued announcements hold it weakly: a destroyed group announces nothing more.
  std::shared_ptr<const bool> liveness_;
};

}  // namespace quorvel
