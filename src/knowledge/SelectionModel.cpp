#include "knowledge/SelectionModel.h"

#include <cstdint>
#include <utility>

#include "analytics/AnalyticsCounters.h"
#include "core/text/IcuText.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

// Only single items and item lists count as selected items; days, dayparts and tags add nothing.
std::int64_t selectedItemCount(const TimelineSelection& selection) {
  if (selection.as<TimelineSelection::Item>() != nullptr) return 1;
  if (const auto* items = selection.as<TimelineSelection::Items>()) {
    return static_cast<std::int64_t>(items->ids.size());
  }
  return 0;
}

}  // namespace

bool TimelineSelection::Tag::operator==(const Tag& other) const {
  return canonicallyEquivalent(name, other.name);
}

SelectionModel::SelectionModel(platform::UserDefaults* defaults) : defaults_(defaults) {}

void SelectionModel::setSelection(std::optional<TimelineSelection> selection, Trigger trigger) {
  if (selection == selection_) return;
  selection_ = std::move(selection);

  if (trigger == Trigger::userAction && selection_.has_value()) {
    const std::int64_t count = selectedItemCount(*selection_);
    if (count > 0) {
      AnalyticsCounters::incrementItemsSelected(
          count, defaults_ != nullptr ? *defaults_ : platform::UserDefaults::standard());
    }
  }

  for (const std::shared_ptr<SelectionModelObserver>& observer : observers_.snapshot()) {
    // A copy per call: an observer that changes the selection from inside its callback must not see
    // the value it was handed change under it, and the observers after it get the newer value.
    const std::optional<TimelineSelection> current = selection_;
    observer->selectionModel(*this, current, trigger);
  }
}

void SelectionModel::addObserver(const std::shared_ptr<SelectionModelObserver>& observer) {
  observers_.add(observer);
}

void SelectionModel::removeObserver(const SelectionModelObserver* observer) { observers_.remove(observer); }

}  // namespace quorvel
