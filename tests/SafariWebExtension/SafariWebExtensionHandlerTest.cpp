/*
 * Drives the extension request handler with hand-built requests and checks what comes out of it:
 * the completion recorded by the context and the clip files on disk. A test wraps a JSON message
 * in an item, puts it into a recording context and calls beginRequest, then reads the completions
 * straight away, so the reply has to be there when that call returns. The fixture's handler works
 * on a temporary world, while the last test uses a default-built handler and the app group
 * container.
 */
#include "SafariWebExtension/SafariWebExtensionHandler.h"

#include <any>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ClipperShared/ClipTestSupport.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/JsonCoding.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SystemPaths.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

// A request as the extension runtime would hand it over, recording every completion.
class RecordingContext : public ExtensionContext {
 public:
  explicit RecordingContext(std::vector<std::any> items) : items_(std::move(items)) {}

  const std::vector<std::any>& inputItems() const override { return items_; }
  void completeRequest(std::vector<ExtensionItem> items) override { completions.push_back(std::move(items)); }

  // One outer entry per completeRequest call, so a request answered twice shows up as size 2 and
  // an empty reply as one empty inner vector.
  std::vector<std::vector<ExtensionItem>> completions;

 private:
  std::vector<std::any> items_;
};

std::any itemWithMessage(json message) {
  return ExtensionItem{.userInfo = ExtensionUserInfo{{json("message"), std::move(message)}}};
}

json validMessage() {
  return {{"url", "HTTPS://Example.com:443/a/?utm_source=x&b=2#f"}, {"title", "T"}, {"content", "C"}};
}

class SafariWebExtensionHandlerTest : public ::testing::Test {
 protected:
  // The one reply dictionary of a request that was answered.
  json replyTo(std::vector<std::any> items) {
    RecordingContext context(std::move(items));
    handler_.beginRequest(context);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function returning void. It
    // does not stop the helper, so the sizes are tested again before anything is indexed. The null
    // JSON returned on failure can't equal an expected reply object.
    EXPECT_EQ(context.completions.size(), 1u);
    if (context.completions.size() != 1 || context.completions[0].size() != 1) {
      ADD_FAILURE() << "not one reply item";
      return nullptr;
    }
    const ExtensionItem& item = context.completions[0][0];
    EXPECT_TRUE(item.userInfo.has_value());
    if (!item.userInfo || item.userInfo->size() != 1) return nullptr;
    EXPECT_EQ(item.userInfo->front().first, json("message"));
    return item.userInfo->front().second;
  }

  json replyTo(json message) { return replyTo(std::vector<std::any>{itemWithMessage(std::move(message))}); }

  std::vector<std::string> clipFiles() const {
    return testing_support::sortedEntryNames(world_.files.clipsFolder());
  }

  // Members are built in the order of declaration: the clock takes the executor, and the handler
  // takes the world's files and the clock, so the handler has to stay last.
  testing_support::ClipWorld world_;
  platform::ManualExecutor executor_;
  platform::ManualClock clock_{executor_};
  SafariWebExtensionHandler handler_{world_.files, clock_};
};

TEST_F(SafariWebExtensionHandlerTest, CompletesWithNoItemsWhenTheRequestCarriesNoMessage) {
  // The valid message in second place does not rescue this dictionary: the number 7 as a key is
  // enough for no message to be found.
  ExtensionUserInfo nonTextKey{{json(7), json("x")}, {json("message"), validMessage()}};
  ExtensionUserInfo otherKey{{json("Message"), validMessage()}};
  // The second request shows that the handler does not search on: its first item is a plain
  // string, and the good item behind it is ignored. The "Message" case shows that the key is
  // matched with its case.
  const std::vector<std::vector<std::any>> requests = {
      {},
      {std::any(std::string("not an extension item")), itemWithMessage(validMessage())},
      {std::any(ExtensionItem{})},
      {std::any(ExtensionItem{.userInfo = nonTextKey})},
      {std::any(ExtensionItem{.userInfo = otherKey})},
      {std::any(ExtensionItem{.userInfo = ExtensionUserInfo{}})},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    RecordingContext context(requests[i]);
    handler_.beginRequest(context);
    ASSERT_EQ(context.completions.size(), 1u) << i;
    EXPECT_TRUE(context.completions[0].empty()) << i;
  }
  EXPECT_FALSE(fs::exists(world_.files.clipsFolder()));
}

TEST_F(SafariWebExtensionHandlerTest, WritesAValidMessageAndRepliesSuccess) {
  // The star is given inside metadata, not as a top-level field, and still has to reach isStarred,
  // while the unrelated "n" must survive in rawMetadata.
  json message = validMessage();
  message["metadata"] = {{"starred", true}, {"n", 1}};
  EXPECT_EQ(replyTo(message), json({{"success", true}}));

  const std::vector<std::string> files = clipFiles();
  ASSERT_EQ(files.size(), 1u);
  const ChromeClipEnvelope envelope = ChromeClipEnvelope::load(world_.files.clipsFolder() / files[0]);
  EXPECT_EQ(envelope.stableId, "url:39bd791a2952a31558ccdcd51bdde25b84b1858ae2b8f4b595e2876a0209a8e3");
  EXPECT_TRUE(envelope.isStarred);
  EXPECT_EQ(envelope.rawMetadata["n"], 1);
}

TEST_F(SafariWebExtensionHandlerTest, RepliesEachFailureWithItsOwnDescription) {
  // Each variant spoils one thing in an otherwise valid message, so the error text can be traced
  // to that change. The number 1 is not taken as a boolean for "starred".
  json withoutContent = validMessage();
  withoutContent.erase("content");
  json starredNumber = validMessage();
  starredNumber["starred"] = 1;
  json noAddress = validMessage();
  noAddress["url"] = "";
  // An array passes the check for object or array and fails later as wrongly formatted, whereas a
  // string, number or null stops at that first check. An empty address is well-formed text, so it
  // gets as far as the URL step.
  const struct {
    json message;
    std::string error;
  } cases[] = {
      {withoutContent, "The data couldn’t be read because it is missing."},
      {starredNumber, "The data couldn’t be read because it isn’t in the correct format."},
      {json::array({validMessage()}), "The data couldn’t be read because it isn’t in the correct format."},
      {json("hello"), "The message is not a JSON object or array."},
      {json(5), "The message is not a JSON object or array."},
      {json(nullptr), "The message is not a JSON object or array."},
      {noAddress, "Could not canonicalize URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyTo(c.message), json({{"success", false}, {"error", c.error}})) << c.message;
  }
  EXPECT_TRUE(clipFiles().empty());
}

TEST_F(SafariWebExtensionHandlerTest, WithoutTheContainerEveryMessageIsStorageUnavailable) {
  // The handler was already built by the fixture, so the expected reply relies on it seeing this
  // change to world_.files.
  world_.files.container.reset();
  EXPECT_EQ(replyTo(validMessage()), json({{"success", false}, {"error", "Storage unavailable"}}));
  EXPECT_TRUE(testing_support::sortedEntryNames(world_.temp.path()).empty());
}

TEST(SafariWebExtensionHandler, TheDefaultHandlerWritesIntoTheSharedFolder) {
  const auto container = platform::appGroupContainer("group.ch.halvenor.Quorvel");
  ASSERT_TRUE(container.has_value());
  // Clips left in the container by an earlier run would spoil the count of one below.
  fs::remove_all(*container / "WebClips");

  RecordingContext context({itemWithMessage(validMessage())});
  SafariWebExtensionHandler().beginRequest(context);
  ASSERT_EQ(context.completions.size(), 1u);
  EXPECT_EQ(testing_support::sortedEntryNames(*container / "WebClips").size(), 1u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
