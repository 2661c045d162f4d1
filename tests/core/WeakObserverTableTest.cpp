// The weak observer table: it never keeps an observer alive, registers an object once, and a pass
// over its snapshot sees only the observers that were live when the pass began.
#include "core/shell/WeakObserverTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

struct Listener {
  int calls = 0;
};

std::vector<Listener*> pointers(const std::vector<std::shared_ptr<Listener>>& live) {
  std::vector<Listener*> out;
  for (const auto& listener : live) out.push_back(listener.get());
  return out;
}

TEST(WeakObserverTable, ReleasedObserversDropOutWithoutBeingRemoved) {
  WeakObserverTable<Listener> table;
  auto kept = std::make_shared<Listener>();
  auto released = std::make_shared<Listener>();
  ASSERT_TRUE(table.add(kept));
  ASSERT_TRUE(table.add(released));
  Listener* const releasedAddress = released.get();

  const std::weak_ptr<Listener> watch = released;
  released.reset();

  EXPECT_TRUE(watch.expired()) << "the table must not keep an observer alive";
  EXPECT_FALSE(table.contains(releasedAddress));
  EXPECT_EQ(pointers(table.snapshot()), std::vector<Listener*>{kept.get()});
}

TEST(WeakObserverTable, RegistersAnObjectOnceAndRemovesOnlyThatObject) {
  WeakObserverTable<Listener> table;
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();

  EXPECT_TRUE(table.add(first));
  EXPECT_FALSE(table.add(first));
  EXPECT_FALSE(table.add(nullptr));
  EXPECT_TRUE(table.add(second));
  EXPECT_EQ(pointers(table.snapshot()), (std::vector<Listener*>{first.get(), second.get()}));

  table.remove(first.get());
  Listener stranger;
  table.remove(&stranger);  // not registered: nothing happens
  EXPECT_FALSE(table.contains(first.get()));
  EXPECT_EQ(pointers(table.snapshot()), std::vector<Listener*>{second.get()});

  // Once removed, the same object may register again.
  EXPECT_TRUE(table.add(first));
  EXPECT_EQ(pointers(table.snapshot()), (std::vector<Listener*>{second.get(), first.get()}));
}

TEST(WeakObserverTable, AnObserverAddedDuringAPassIsCalledFromTheNextPass) {
  WeakObserverTable<Listener> table;
  auto early = std::make_shared<Listener>();
  auto late = std::make_shared<Listener>();
  table.add(early);

  const auto pass = [&table, &late] {
    for (const auto& listener : table.snapshot()) {
      ++listener->calls;
      table.add(late);
    }
  };
  pass();
  EXPECT_EQ(early->calls, 1);
  EXPECT_EQ(late->calls, 0);

  pass();
  EXPECT_EQ(early->calls, 2);
  EXPECT_EQ(late->calls, 1);
}

TEST(WeakObserverTable, ASnapshotKeepsItsObserversAliveForThePass) {
  WeakObserverTable<Listener> table;
  auto observer = std::make_shared<Listener>();
  const std::weak_ptr<Listener> watch = observer;
  table.add(observer);

  const std::vector<std::shared_ptr<Listener>> pass = table.snapshot();
  observer.reset();
  // Released by its owner in the middle of a pass, it is still safe to call until the pass ends.
  EXPECT_FALSE(watch.expired());
  ASSERT_EQ(pass.size(), 1u);
  ++pass.front()->calls;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
