// The main queue on a loop the program runs itself (the GUI loop in the desktop program), and the
// installation of the program's queue as the shared one.
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

// The test's own io_context, run on the test thread, stands in for the program's GUI loop.
TEST(MainQueueOnProgramLoop, RunsPostsFromAnyThreadInOrderOnTheLoopThreadAndStopEndsTheLoop) {
  asio::io_context context;
  std::atomic<int> stopLoopCalls = 0;
  MainQueue main(context.get_executor(), [&] {
    ++stopLoopCalls;
    context.stop();
  });
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      main.post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    main.post([&] { main.stop(); });
  });
  // The loop's owner runs it, as QApplication::exec() does in the program.
  auto guard = asio::make_work_guard(context);
  context.run();
  poster.join();

  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(stopLoopCalls, 1);
}

TEST(MainQueueOnProgramLoop, IsCurrentAnywhereOnTheLoopThreadAndNowhereElse) {
  asio::io_context context;
  MainQueue main(context.get_executor(), [&] { context.stop(); });
  std::vector<bool> seen;
  main.post([&] { seen.push_back(main.isCurrent()); });
  // Work the loop runs without going through the queue, as a window system's event handler.
  asio::post(context, [&] { seen.push_back(main.isCurrent()); });
  main.post([&] { main.stop(); });
  context.run();

  EXPECT_TRUE(main.isCurrent()) << "the constructing thread is the loop's";
  bool onOtherThread = true;
  std::thread([&] { onOtherThread = main.isCurrent(); }).join();
  EXPECT_FALSE(onOtherThread);
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

TEST(MainQueueOnProgramLoop, RunIsTheLoopOwnersAndAFatalErrorHere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context context;
        MainQueue main(context.get_executor(), [] {});
        main.run();
      },
      "Fatal error: MainQueue.run on a loop the program runs itself");
}

// Each of these runs in a fresh process: shared() can be made or set only once per process.
TEST(MainQueueShared, SetSharedInstallsTheProgramsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context context;
        MainQueue main(context.get_executor(), [] {});
        MainQueue::setShared(main);
        std::vector<MainQueue*> seen(8, nullptr);
        std::vector<std::thread> readers;
        for (auto& slot : seen) readers.emplace_back([&slot] { slot = &MainQueue::shared(); });
        for (auto& reader : readers) reader.join();
        bool allSame = &MainQueue::shared() == &main;
        for (MainQueue* queue : seen) allSame = allSame && queue == &main;
        std::_Exit(allSame ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MainQueueShared, ThreadsRacingToMakeTheSharedQueueGetOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go = false;
        std::vector<MainQueue*> seen(8, nullptr);
        std::vector<std::thread> readers;
        for (auto& slot : seen) {
          readers.emplace_back([&slot, &go] {
            while (!go) std::this_thread::yield();
            slot = &MainQueue::shared();
          });
        }
        go = true;
        for (auto& reader : readers) reader.join();
        bool allSame = true;
        for (MainQueue* queue : seen) allSame = allSame && queue == seen.front() && queue != nullptr;
        std::_Exit(allSame ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MainQueueShared, SettingAfterTheSharedQueueWasMadeOrSetIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MainQueue::shared();
        asio::io_context context;
        MainQueue main(context.get_executor(), [] {});
        MainQueue::setShared(main);
      },
      "Fatal error: MainQueue.setShared after the shared main queue was already made or set");
  EXPECT_DEATH(
      {
        asio::io_context context;
        MainQueue first(context.get_executor(), [] {});
        MainQueue second(context.get_executor(), [] {});
        MainQueue::setShared(first);
        MainQueue::setShared(second);
      },
      "Fatal error: MainQueue.setShared after the shared main queue was already made or set");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
