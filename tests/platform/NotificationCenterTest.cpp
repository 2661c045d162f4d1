/*
 * Posts named notices, with and without a payload, and compares a log of the handlers that ran
 * with the expected order, thread and payload. An observer stays registered for as long as the
 * token returned by addObserver lives, so the tests keep tokens in locals and end them by reset,
 * assignment, move or destruction. With no executor, or an empty one, the handler runs inside
 * post; with one, the delivery is queued and runs later, provided that both token and center still
 * exist. The log and other captured locals are held by reference and must outlive the deliveries.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using Calls = std::vector<std::string>;

// Records "<observer>:<notice>" for every delivery.
NotificationCenter::Handler recorder(Calls& calls, std::string observer) {
  // The log is captured by reference, so it must outlive the handler; the name is copied because
  // the parameter is gone once this function returns.
  return [&calls, observer](const Notification& n) { calls.push_back(observer + ":" + n.name); };
}

TEST(NotificationCenter, DeliversInRegistrationOrderToMatchingNamesAndToAllObservers) {
  NotificationCenter center;
  Calls calls;
  auto a = center.addObserver("x", recorder(calls, "a"));
  // An empty name matches every notice, and this observer still keeps its place in line: "x"
  // reaches a, all, d in that order, while "z" reaches all alone.
  auto all = center.addObserver("", recorder(calls, "all"));
  auto c = center.addObserver("y", recorder(calls, "c"));
  auto d = center.addObserver("x", recorder(calls, "d"));

  center.post("x");
  center.post("y");
  center.post("z");
  // A name is matched whole, not as a prefix.
  center.post("xy");
  EXPECT_EQ(calls, (Calls{"a:x", "all:x", "d:x", "all:y", "c:y", "all:z", "all:xy"}));
}

TEST(NotificationCenter, PayloadIsReadAsThePostedType) {
  NotificationCenter center;
  std::optional<Notification> seen;
  // Copies the notice out, so its payload can still be examined after post has returned.
  auto token = center.addObserver("n", [&](const Notification& n) { seen = n; });

  center.post("n", std::vector<std::int64_t>{1, 2, 3});
  ASSERT_TRUE(seen.has_value());
  ASSERT_NE(seen->payloadAs<std::vector<std::int64_t>>(), nullptr);
  EXPECT_EQ(*seen->payloadAs<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{1, 2, 3}));
  // Another type, even a close one, gives nothing rather than a bad cast.
  EXPECT_EQ(seen->payloadAs<std::vector<int>>(), nullptr);
  EXPECT_EQ(seen->payloadAs<std::string>(), nullptr);

  // A post without a payload replaces the copy in seen, so asking for a type must now give null.
  center.post("n");
  EXPECT_FALSE(seen->payload.has_value());
  EXPECT_EQ(seen->payloadAs<int>(), nullptr);
}

TEST(NotificationCenter, EveryObserverSeesTheSamePayload) {
  NotificationCenter center;
  std::vector<const std::string*> addresses;
  auto first = center.addObserver(
      "n", [&](const Notification& n) { addresses.push_back(n.payloadAs<std::string>()); });
  auto second = center.addObserver(
      "n", [&](const Notification& n) { addresses.push_back(n.payloadAs<std::string>()); });
  center.post("n", std::string(1000, 'p'));
  ASSERT_EQ(addresses.size(), 2u);
  // Without this check two null pointers would compare equal below and the test would pass with no
  // payload read.
  ASSERT_NE(addresses[0], nullptr);
  // One notice shared by all observers, not a copy for each.
  EXPECT_EQ(addresses[0], addresses[1]);
}

TEST(NotificationCenter, ATokenThatIsGoneGetsNothingMore) {
  NotificationCenter center;
  Calls calls;
  auto reset = center.addObserver("n", recorder(calls, "reset"));
  auto replaced = center.addObserver("n", recorder(calls, "replaced"));
  auto moved = center.addObserver("n", recorder(calls, "moved"));
  std::optional<NotificationCenter::Observation> scoped = center.addObserver("n", recorder(calls, "scoped"));

  center.post("n");
  reset.reset();
  EXPECT_FALSE(reset);
  reset.reset();  // a second reset is harmless
  // Assigning over a live token ends the observation it held.
  replaced = center.addObserver("other", recorder(calls, "replacement"));
  // Moving a token hands the observation on; the moved-from token must not end it.
  NotificationCenter::Observation movedTo = std::move(moved);
  // This is the optional's reset: it destroys the token, so the observation ends through the
  // destructor and not through the token's own reset.
  scoped.reset();
  center.post("n");
  center.post("other");

  // The first "n" reaches all four; the second reaches only the observation now held by movedTo,
  // and "other" reaches only the replacement.
  EXPECT_EQ(calls, (Calls{"reset:n", "replaced:n", "moved:n", "scoped:n", "moved:n", "replacement:other"}));
}

TEST(NotificationCenter, ATokenMayOutliveItsCenter) {
  NotificationCenter::Observation token;
  {
    NotificationCenter center;
    token = center.addObserver("n", [](const Notification&) {});
    EXPECT_TRUE(token);
  }
  // The center is already destroyed here, so ending the observation must work without it.
  token.reset();
  EXPECT_FALSE(token);
}

TEST(NotificationCenter, AnObserverMayEndItsOwnObservationDuringDelivery) {
  NotificationCenter center;
  Calls calls;
  // Declared ahead of its registration so that the handler can capture it by reference and end it
  // from inside.
  NotificationCenter::Observation self;
  // The handler's captures must stay alive while it runs, though its token just let go of it.
  auto marker = std::make_shared<std::string>("self");
  self = center.addObserver("n", [&calls, &self, marker](const Notification& n) {
    self.reset();
    calls.push_back(*marker + ":" + n.name);
  });
  // Drops the test's own reference, leaving the string owned by the handler's captures alone.
  // Reading *marker after self.reset() therefore depends on the handler being kept alive until it
  // returns.
  marker.reset();
  auto after = center.addObserver("n", recorder(calls, "after"));

  center.post("n");
  center.post("n");
  EXPECT_EQ(calls, (Calls{"self:n", "after:n", "after:n"}));
}

TEST(NotificationCenter, AnObserverMayEndAnotherDuringDelivery) {
  NotificationCenter center;
  Calls calls;
  NotificationCenter::Observation earlier;
  // Still empty when remover captures it; the registration after remover fills it, which places
  // "later" behind remover in the delivery order.
  NotificationCenter::Observation later;
  earlier = center.addObserver("n", recorder(calls, "earlier"));
  auto remover = center.addObserver("n", [&](const Notification& n) {
    calls.push_back("remover:" + n.name);
    earlier.reset();
    later.reset();
  });
  later = center.addObserver("n", recorder(calls, "later"));

  center.post("n");
  center.post("n");
  // "later" was ended before its turn came in the first delivery, so it never runs.
  EXPECT_EQ(calls, (Calls{"earlier:n", "remover:n", "remover:n"}));
}

TEST(NotificationCenter, AnObserverAddedDuringDeliveryWaitsForTheNextNotice) {
  NotificationCenter center;
  Calls calls;
  std::vector<NotificationCenter::Observation> added;
  auto adder = center.addObserver("n", [&](const Notification&) {
    // The token is stored because dropping it would end the new observation at once. The second
    // post adds "added1" too, but only "added0" was registered before that post began, so the log
    // holds one entry.
    added.push_back(center.addObserver("n", recorder(calls, "added" + std::to_string(added.size()))));
  });
  center.post("n");
  EXPECT_TRUE(calls.empty());
  center.post("n");
  EXPECT_EQ(calls, (Calls{"added0:n"}));
}

TEST(NotificationCenter, AnObserverMayPostFromItsHandler) {
  NotificationCenter center;
  Calls calls;
  // Registered before "all", so the nested post of 1 + 1 = 2 runs to its end before the outer
  // notice gets past this handler.
  auto relay = center.addObserver("first", [&](const Notification& n) {
    calls.push_back("relay:" + n.name);
    center.post("second", *n.payloadAs<int>() + 1);
  });
  auto all = center.addObserver("", [&](const Notification& n) {
    calls.push_back("all:" + n.name + "=" + std::to_string(*n.payloadAs<int>()));
  });

  center.post("first", 1);
  // Delivery on the posting thread is synchronous, so the inner notice arrives first.
  EXPECT_EQ(calls, (Calls{"relay:first", "all:second=2", "all:first=1"}));
}

TEST(NotificationCenter, AnEmptyExecutorMeansThePostingThread) {
  NotificationCenter center;
  Calls calls;
  // A default-constructed any_io_executor has no target, and submitting work to it throws
  // bad_executor, so the center has to recognise it and call the handler directly.
  auto token = center.addObserver("n", asio::any_io_executor(), recorder(calls, "empty"));
  auto after = center.addObserver("n", recorder(calls, "after"));
  EXPECT_NO_THROW(center.post("n"));
  EXPECT_EQ(calls, (Calls{"empty:n", "after:n"}));
}

TEST(NotificationCenter, DeliversOntoTheObserversExecutorNotThePostingThread) {
  NotificationCenter center;
  asio::io_context io;
  Calls calls;
  std::optional<std::thread::id> handlerThread;
  auto onIo = center.addObserver("n", io.get_executor(), [&](const Notification& n) {
    handlerThread = std::this_thread::get_id();
    calls.push_back("io:" + std::to_string(*n.payloadAs<int>()));
  });
  auto direct = center.addObserver("n", recorder(calls, "direct"));

  center.post("n", 7);
  // Nothing ran on the executor yet: the posting thread did not call the handler.
  EXPECT_EQ(calls, (Calls{"direct:n"}));

  // Started after the post because run() returns as soon as no work is left; the queued delivery
  // is what keeps it going.
  std::thread runner([&] { io.run(); });
  // Read before join, since a joined thread reports the empty id.
  const auto runnerId = runner.get_id();
  runner.join();
  EXPECT_EQ(calls, (Calls{"direct:n", "io:7"}));
  EXPECT_EQ(handlerThread, runnerId);
}

TEST(NotificationCenter, AQueuedDeliveryIsDroppedWhenItsTokenEndsFirst) {
  NotificationCenter center;
  asio::io_context io;
  int deliveries = 0;
  auto token = center.addObserver("n", io.get_executor(), [&](const Notification&) { ++deliveries; });
  center.post("n");
  center.post("n");
  token.reset();
  // Two deliveries were posted before the token ended, so a count of 2 would mean that the token
  // is checked only when posting.
  io.run();
  EXPECT_EQ(deliveries, 0);
}

TEST(NotificationCenter, AQueuedDeliveryIsDroppedWhenTheCenterIsGone) {
  asio::io_context io;
  int deliveries = 0;
  // Lives outside the block, so it is the center's end alone that drops the delivery.
  NotificationCenter::Observation token;
  {
    NotificationCenter center;
    token = center.addObserver("n", io.get_executor(), [&](const Notification&) { ++deliveries; });
    center.post("n");
  }
  io.run();
  EXPECT_EQ(deliveries, 0);
}

TEST(NotificationCenter, DeliversInOrderOnAStrandOfAThreadPool) {
  NotificationCenter center;
  asio::thread_pool pool(4);
  // The pool has four threads, but a strand runs its handlers one at a time and in order, which is
  // why received needs no lock.
  auto strand = asio::make_strand(pool.get_executor());
  std::vector<int> received;  // touched only on the strand
  std::promise<std::thread::id> lastThread;
  auto token = center.addObserver("n", strand, [&](const Notification& n) {
    EXPECT_TRUE(strand.running_in_this_thread());
    received.push_back(*n.payloadAs<int>());
    // The size equals 100 exactly once, so the promise is set once; a second set_value would
    // throw.
    if (received.size() == 100) lastThread.set_value(std::this_thread::get_id());
  });

  for (int i = 0; i < 100; ++i) center.post("n", i);
  auto done = lastThread.get_future();
  EXPECT_NE(done.get(), std::this_thread::get_id());
  // Waits until the pool's work is finished, so no handler is still using the locals when received
  // is read here.
  pool.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(received, expected);
}

TEST(NotificationCenter, ConcurrentPostsAndObserverChangesAreSafe) {
  // Observers come and go on some threads while others post; every delivery must find a live
  // handler. Meant to fail under a sanitizer if the center's lists are touched unlocked.
  NotificationCenter center;
  // Atomic because both posting threads may run the steady handler at the same moment.
  std::atomic<int> deliveries{0};
  auto steady = center.addObserver("n", [&](const Notification&) { deliveries.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) center.post("n");
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The token dies at the end of each pass, so every pass registers and removes an observer
        // while posts are under way.
        auto token = center.addObserver("n", [&](const Notification&) {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Two posting threads times 2000 posts; the short-lived observers count nothing, so the total
  // doesn't depend on timing.
  EXPECT_EQ(deliveries.load(), 4000);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
