// Every page of the browser interface lets the browser load images only from the page's own origin
// and data: the pages show outside text (notes, clips, answers), and an image of any other host
// would have the owner's browser ask it, this machine's and its network's addresses too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/WebContentWorld.h"
#include "web/chat/WebChatSessionHandlers.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class PageImagePolicyTest : public testing::Test, protected testing_support::WebContentWorld {};

TEST_F(PageImagePolicyTest, EveryPageLoadsImagesFromItsOwnOriginAndDataOnly) {
  addStandardSources();
  storePassword();
  const std::filesystem::path folder = dir / "notes";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "note.md") << "# Note\n\n![beacon](http://127.0.0.2/b.png)\n";
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(6, 'folder', '" +
      folder.string() + "', 'A', 'Disk notes', 1, 0)");
  const std::int64_t note =
      addItem(6, "note", newYork("2024-05-01 10:00"), "Note", "![beacon](http://127.0.0.2/b.png)",
              nlohmann::json{{"filepath", (folder / "note.md").string()}});
  const std::string session = "tessaro_session=" + loggedInToken(address("192.168.1.20"));
  const std::vector<std::string> pages = {
      "/login",
      "/login?error=1",
      "/",
      "/?q=beacon",
      "/item/" + stableUUIDOf(note),
      "/item/00000000-0000-4000-8000-0000000000ff",
      "/original/" + std::to_string(note),
      "/original/987654",
      "/clip",
      "/clip?url=https%3A%2F%2Fexample.org%2F",
      "/clip/status?id=missing",
  };
  for (const std::string& target : pages) {
    SCOPED_TRACE(target);
    const HTTPResponse answer = plain(browser(apiRequest("GET", target, {}, {{"cookie", session}})));
    ASSERT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = answer.headers.at("Content-Security-Policy");
    EXPECT_NE(policy.find("; img-src 'self' data:;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("http:"), std::string::npos) << policy;
    EXPECT_EQ(answer.body.find("<img src=\"http"), std::string::npos);
  }
  // And the answers that are pages of their own.
  for (const HTTPResponse& answer :
       {WebChatSessionHandlers::handleChatPage(apiRequest("GET", "/chat")),
        WebServer::rateLimitedHTMLResponse(3), WebServer::loginQueueFullHTMLResponse(1),
        HTTPResponse::html(WebServer::simpleErrorPage("Error", "Something failed."), 500, {})}) {
    EXPECT_NE(answer.headers.at("Content-Security-Policy").find("; img-src 'self' data:;"),
              std::string::npos);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
