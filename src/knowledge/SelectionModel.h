// The one current selection of the main window and the observers that follow it: the timeline,
// the sidebar, the toolbar, the status bar and the chat-scope resolver all read this single value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/shell/WeakObserverTable.h"

namespace quorvel {
namespace platform {
class UserDefaults;
}

// What is selected: one item, several items (caller's order, duplicates kept), a day, a part of a
// day (hours startHour through endHour, both included) or a tag.
class TimelineSelection {
 public:
  using Date = std::chrono::system_clock::time_point;
  // Ids in order; dates as the same instant.
  struct Item {
    std::int64_t itemId = 0;
    bool operator==(const Item&) const = default;
  };
  struct Items {
    std::vector<std::int64_t> ids;
    bool operator==(const Items&) const = default;
  };
  struct Day {
    Date day;
    bool operator==(const Day&) const = default;
  };
  struct Daypart {
    Date day;
    std::int64_t startHour = 0;
    std::int64_t endHour = 0;
    bool operator==(const Daypart&) const = default;
  };
  // Names by canonical equivalence (NFC).
  struct Tag {
    std::string name;
    bool operator==(const Tag& other) const;
  };
  using Value = std::variant<Item, Items, Day, Daypart, Tag>;

  static TimelineSelection item(std::int64_t itemId) { return TimelineSelection(Item{itemId}); }
  static TimelineSelection items(std::vector<std::int64_t> ids) {
    return TimelineSelection(Items{std::move(ids)});
  }
  static TimelineSelection day(Date day) { return TimelineSelection(Day{day}); }
  static TimelineSelection daypart(Date day, std::int64_t startHour, std::int64_t endHour) {
    return TimelineSelection(Daypart{day, startHour, endHour});
  }
  static TimelineSelection tag(std::string name) { return TimelineSelection(Tag{std::move(name)}); }

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  // Same case and equal payloads.
  bool operator==(const TimelineSelection&) const = default;

 private:
  explicit TimelineSelection(Value value) : value_(std::move(value)) {}
  Value value_;
};

class SelectionModel;

// Where a change came from: the timeline's own row selection is the user's; every other change
// (buttons, deep links, help mode, moves) is programmatic. Only the user's are counted.
enum class SelectionModelTrigger { userAction, programmatic };

class SelectionModelObserver {
 public:
  virtual ~SelectionModelObserver() = default;
  // On the main queue; selection is the model's value at the moment of this call.
  virtual void selectionModel(SelectionModel& model, const std::optional<TimelineSelection>& selection,
                              SelectionModelTrigger trigger) = 0;
};

// Main queue only. One per application environment; the selection is never saved.
class SelectionModel {
 public:
  using Trigger = SelectionModelTrigger;

  // defaults receives the usage counter of user selections; the standard store when null.
  explicit SelectionModel(platform::UserDefaults* defaults = nullptr);
  SelectionModel(const SelectionModel&) = delete;
  SelectionModel& operator=(const SelectionModel&) = delete;

  const std::optional<TimelineSelection>& selection() const { return selection_; }

  // An equal value (or none over none) stores, counts and announces nothing. Calls may nest from
  // inside an observer; each observer receives the value stored at the moment it is called.
  void setSelection(std::optional<TimelineSelection> selection, Trigger trigger);
  void clear(Trigger trigger) { setSelection(std::nullopt, trigger); }

  // Held weakly; the same object registers once.
  void addObserver(const std::shared_ptr<SelectionModelObserver>& observer);
  void removeObserver(const SelectionModelObserver* observer);

 private:
  platform::UserDefaults* defaults_;
  std::optional<TimelineSelection> selection_;
  WeakObserverTable<SelectionModelObserver> observers_;
};

}  // namespace quorvel
