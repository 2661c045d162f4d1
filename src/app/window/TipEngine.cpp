/*
 * Chooses the tip each group shows and tells observers when that choice moves to another tip. A
 * parameter change or a first invalidation makes the engine walk its list of groups; each group
 * recomputes the index of its first eligible tip and, if that changed, posts one main-queue job
 * per live observer. Groups enter the list in makeGroup and leave it in their destructor, so a
 * group must be destroyed before its engine.
 */
#include "app/window/TipEngine.h"

#include <algorithm>
#include <utility>

#include "platform/MainQueue.h"

namespace quorvel {

// ---- Parameter ---------------------------------------------------------------------------------------

void TipParameter::setValue(bool value) {
  if (value_ == value) return;
  value_ = value;
  engine_.reevaluateGroups();
}

// ---- Engine ------------------------------------------------------------------------------------------

TipEngine::~TipEngine() = default;

TipEngine& TipEngine::shared() {
  static TipEngine* engine = new TipEngine();
  return *engine;
}

platform::MainQueue& TipEngine::mainQueue() {
  return mainQueue_ != nullptr ? *mainQueue_ : platform::MainQueue::shared();
}

void TipEngine::invalidate(std::string_view tipId, TipInvalidationReason /*reason*/) {
  // A repeated invalidation inserts nothing and ends here, without another pass over the groups.
  if (!invalidated_.insert(std::string(tipId)).second) return;
  reevaluateGroups();
}

bool TipEngine::isInvalidated(std::string_view tipId) const {
  return invalidated_.contains(std::string(tipId));
}

std::unique_ptr<TipGroup> TipEngine::makeGroup(std::vector<Tip> tips) {
  std::unique_ptr<TipGroup> group(new TipGroup(*this, std::move(tips)));
  // The engine keeps a plain pointer and owns nothing; the group's destructor takes it out again.
  groups_.push_back(group.get());
  return group;
}

void TipEngine::reevaluateGroups() {
  // Re-evaluating only queues announcements, so no group comes or goes during the loop.
  for (TipGroup* group : groups_) group->reevaluate();
}

void TipEngine::remove(TipGroup* group) { std::erase(groups_, group); }

// ---- Group -------------------------------------------------------------------------------------------

TipGroup::TipGroup(TipEngine& engine, std::vector<Tip> tips)
    : engine_(engine),
      tips_(std::move(tips)),
      current_(computeCurrent()),
      liveness_(std::make_shared<const bool>(true)) {}

TipGroup::~TipGroup() { engine_.remove(this); }

const Tip* TipGroup::currentTip() const { return current_ ? &tips_[*current_] : nullptr; }

// Also runs in the constructor's initializer list, so it may read only members declared before
// current_.
std::optional<std::size_t> TipGroup::computeCurrent() const {
  for (std::size_t index = 0; index < tips_.size(); ++index) {
    const Tip& tip = tips_[index];
    if (!engine_.isInvalidated(tip.id) && tip.ruleHolds()) return index;
  }
  return std::nullopt;
}

TipGroup::Observation TipGroup::observeCurrentTip(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  // Ended observations are cleared out only here; until then reevaluate passes over them because
  // their lock fails.
  std::erase_if(observers_, [](const std::weak_ptr<Handler>& observer) { return observer.expired(); });
  observers_.push_back(shared);
  if (current_) announce(shared, *current_);
  return Observation(std::move(shared));
}

void TipGroup::reevaluate() {
  const std::optional<std::size_t> current = computeCurrent();
  // Compared by index: with tips A and B, invalidating A moves 0 to 1 and announces B, while
  // invalidating B first leaves 0 and announces nothing.
  if (current == current_) return;
  // Stored even when no tip is left, so that a return to the same tip counts as a change and is
  // announced.
  current_ = current;
  if (!current_) return;
  for (const std::weak_ptr<Handler>& observer : observers_) {
    if (std::shared_ptr<Handler> handler = observer.lock()) announce(handler, *current_);
  }
}

void TipGroup::announce(const std::shared_ptr<Handler>& handler, std::size_t index) {
  // The tip travels by value and the handler weakly: the group or the observation may be gone by
  // the time the job runs, and then nothing is announced.
  engine_.mainQueue().post([group = std::weak_ptr<const bool>(liveness_),
                            weak = std::weak_ptr<Handler>(handler), tip = tips_[index]] {
    if (group.expired()) return;
    // The locked pointer keeps the handler alive through the call, even if the handler resets its
    // own observation.
    if (std::shared_ptr<Handler> live = weak.lock()) (*live)(tip);
  });
}

void TipGroup::Observation::reset() { handler_.reset(); }

}  // namespace quorvel
