// Links reaching the delegate's handlers on the GUI loop: the program's own arguments before
// anything else, a later start's links followed by a reopen, and what a start does when the
// channel cannot be used. Two deliveries of one test process meet in a private runtime folder.
#include "app/qt/QtDeepLinkDelivery.h"

#include "app/qt/QtMainQueue.h"
#include "platform/LocalInstanceChannel.h"
#include "platform/SystemPaths.h"
#include "support/TempDir.h"

#include "QtLoopTestSupport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Role = QtDeepLinkDelivery::Role;
using testing_support::runLoopUntil;

std::vector<std::string> texts(const std::vector<Url>& urls) {
  std::vector<std::string> result;
  for (const Url& url : urls) result.push_back(url.absoluteString());
  return result;
}

std::vector<Url> urls(const std::vector<std::string>& texts) {
  std::vector<Url> result;
  for (const std::string& text : texts) result.push_back(*Url::parse(text));
  return result;
}

TEST(QtDeepLinkDeliveryArguments, ArgumentsThatParseAsUrlsWithASchemeAreLinks) {
  struct Case {
    const char* argument;
    bool isLink;
  };
  const std::vector<Case> cases = {
      {"tessaro://review", true},
      {"TESSARO://ITEM/0B4E/", true},
      {"zel-qiv://search?q=a+b", true},
      {"https://a.example", true},
      {"mailto:someone@a.example", true},
      {"/home/someone/notes.md", false},
      {"notes.md", false},
      {"-platform", false},
      {"offscreen", false},
      {"", false},
      {"tessaro://item/with space", false},
      {"://nothing", false},
  };
  std::vector<const char*> argv = {"Quorvel"};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    argv.push_back(c.argument);
    if (c.isLink) expected.push_back(c.argument);
    SCOPED_TRACE(c.argument);
    const char* single[] = {"Quorvel", c.argument};
    EXPECT_EQ(QtDeepLinkDelivery::linksFromArguments(2, single).size(), c.isLink ? 1u : 0u);
  }
  // The program's own name is never a link, and the order is kept.
  EXPECT_EQ(texts(QtDeepLinkDelivery::linksFromArguments(static_cast<int>(argv.size()), argv.data())),
            expected);
  const char* nameOnly[] = {"tessaro://review"};
  EXPECT_TRUE(QtDeepLinkDelivery::linksFromArguments(1, nameOnly).empty());
}

// What one delivery's handlers saw, in order, and whether each call came on the main queue.
struct Calls {
  std::vector<std::string> events;
  bool allOnMainQueue = true;
};

class QtDeepLinkDeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::environmentValue("XDG_RUNTIME_DIR");
    ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  }

  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  fs::path runtime() const { return root_.path() / "run"; }
  fs::path socketPath() const { return runtime() / "quorvel" / "instance.socket"; }

  QtDeepLinkDelivery::Handlers handlers(Calls& calls) {
    platform::MainQueue& main = queue_.mainQueue();
    return {[&calls, &main](const std::vector<Url>& links) {
              calls.allOnMainQueue = calls.allOnMainQueue && main.isCurrent();
              std::string event = "open";
              for (const std::string& text : texts(links)) event += " " + text;
              calls.events.push_back(event);
            },
            [&calls, &main](const std::string& activationToken) {
              calls.allOnMainQueue = calls.allOnMainQueue && main.isCurrent();
              calls.events.push_back(activationToken.empty() ? "reopen" : "reopen with " + activationToken);
            }};
  }

  // Before the queue, which needs the application.
  QCoreApplication& application_ = testing_support::qtApplication();
  testing_support::TempDir root_;
  std::optional<std::string> saved_;
  QtMainQueue queue_;
};

TEST_F(QtDeepLinkDeliveryTest, LaterStartsHandTheirLinksToTheFirstWhichReopensEachTime) {
  Calls first;
  QtDeepLinkDelivery firstDelivery(queue_.mainQueue(), handlers(first));
  ASSERT_EQ(firstDelivery.start(urls({"tessaro://item/1"})), Role::firstInstance);
  // Posted, not called: the arguments' links reach the delegate from the loop, before any later job.
  EXPECT_TRUE(first.events.empty());

  Calls second;
  QtDeepLinkDelivery secondDelivery(queue_.mainQueue(), handlers(second));
  EXPECT_EQ(secondDelivery.start(urls({"tessaro://review", "https://a.example"})), Role::handedOver);
  Calls third;
  QtDeepLinkDelivery thirdDelivery(queue_.mainQueue(), handlers(third));
  EXPECT_EQ(thirdDelivery.start({}), Role::handedOver);
  // Lines from the socket are only ever taken as links: words and fragments are dropped.
  EXPECT_EQ(platform::LocalInstanceChannel::start({"plain words", "quorvel://chat?context=ALL"}).outcome,
            platform::LocalInstanceChannel::Outcome::handedOver);
  // A start its launcher gave an activation token hands it over for the window's activation, with
  // or without links; it is never taken for a link.
  Calls fourth;
  QtDeepLinkDelivery fourthDelivery(queue_.mainQueue(), handlers(fourth));
  EXPECT_EQ(fourthDelivery.start(urls({"tessaro://review"}), "kwin-1234_TIME56"), Role::handedOver);
  QtDeepLinkDelivery fifthDelivery(queue_.mainQueue(), handlers(fourth));
  EXPECT_EQ(fifthDelivery.start({}, "token:with/odd=parts"), Role::handedOver);

  const std::vector<std::string> expected = {
      "open tessaro://item/1",
      "open tessaro://review https://a.example",
      "reopen",
      "reopen",
      "open quorvel://chat?context=ALL",
      "reopen",
      "open tessaro://review",
      "reopen with kwin-1234_TIME56",
      "reopen with token:with/odd=parts",
  };
  EXPECT_TRUE(runLoopUntil([&] { return first.events.size() >= expected.size(); }));
  EXPECT_EQ(first.events, expected);
  EXPECT_TRUE(first.allOnMainQueue);
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(third.events.empty());
  EXPECT_TRUE(fourth.events.empty());
}

TEST_F(QtDeepLinkDeliveryTest, UnusableChannelLeavesTheStartAloneWithItsOwnLinks) {
  ASSERT_EQ(::mkdir((runtime() / "quorvel").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((runtime() / "quorvel").c_str(), 0755), 0);
  Calls calls;
  QtDeepLinkDelivery delivery(queue_.mainQueue(), handlers(calls));
  EXPECT_EQ(delivery.start(urls({"tessaro://review"})), Role::alone);
  EXPECT_TRUE(runLoopUntil([&] { return !calls.events.empty(); }));
  EXPECT_EQ(calls.events, std::vector<std::string>{"open tessaro://review"});
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(QtDeepLinkDeliveryTest, RunningInstanceThatDoesNotAnswerKeepsTheLinksFromThisStart) {
  ASSERT_EQ(::mkdir((runtime() / "quorvel").c_str(), 0700), 0);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  Calls calls;
  platform::LocalInstanceChannel::Options options;
  options.exchangeTimeout = 200ms;
  QtDeepLinkDelivery delivery(queue_.mainQueue(), handlers(calls), options);
  EXPECT_EQ(delivery.start(urls({"tessaro://review"})), Role::unanswered);
  // The process ends; nothing of its own is to be opened.
  runLoopUntil([] { return false; }, 50ms);
  EXPECT_TRUE(calls.events.empty());
  ::close(silent);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
