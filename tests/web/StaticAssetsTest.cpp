/*
 * Writes small files into a temporary resources directory, points a WebServer at it and compares
 * the answers of its asset handlers: status, body and the full set of headers. The directory must
 * be set before a handler is called, as the handlers look the file up there. The last test sets
 * none and so reads the resources that ship with the program. Content types and the rate-limit
 * answers are checked through static functions, which need neither files nor a server.
 */
#include "platform/AtomicFile.h"
#include "platform/Resources.h"
#include "support/TempDir.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorvel {
namespace {

using testing_support::TempDir;

// Makes the parent folders first, so a test can name a nested path directly. The bytes come as a
// string_view, so zero bytes in them are kept.
void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  platform::writeFileAtomically(file, bytes, 0644);
}

void expectNotFound(const HTTPResponse& response) {
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(response.body, "Not found");
  // The whole header map is compared, so an extra header fails too. The no-store value keeps a
  // browser from remembering that a file was missing.
  EXPECT_EQ(response.headers,
            (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}));
}

TEST(RateLimitAnswersTest, JsonAndPageNameTheWait) {
  const HTTPResponse api = WebServer::rateLimitedAPIResponse(7);
  EXPECT_EQ(api.statusCode, 429);
  // The wait is given twice, as bare seconds in the header for programs and as a sentence in the
  // body for people; both must carry the same number.
  EXPECT_EQ(api.headers.at("Retry-After"), "7");
  EXPECT_EQ(api.body, R"({"error":"Too many requests. Try again in 7s."})");
  const HTTPResponse page = WebServer::rateLimitedHTMLResponse(7);
  EXPECT_EQ(page.statusCode, 429);
  EXPECT_EQ(page.headers.at("Retry-After"), "7");
  EXPECT_EQ(page.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Too Many Requests \xE2\x80\x94 tessaro</title>"), std::string::npos);
  EXPECT_NE(page.body.find(">Try again in 7s.</div>"), std::string::npos);
}

TEST(ContentTypeTest, ExtensionsInAnyCase) {
  EXPECT_EQ(WebServer::contentType("JPG"), "image/jpeg");
  EXPECT_EQ(WebServer::contentType("css"), "text/css; charset=utf-8");
  EXPECT_EQ(WebServer::contentType("js"), "application/javascript; charset=utf-8");
  EXPECT_EQ(WebServer::contentType("Tiff"), "image/tiff");
  EXPECT_EQ(WebServer::contentType("woff2"), "font/woff2");
  EXPECT_EQ(WebServer::contentType("otf"), "font/otf");
  // An empty extension is treated like an unknown one: both give the generic binary type.
  EXPECT_EQ(WebServer::contentType(""), "application/octet-stream");
  EXPECT_EQ(WebServer::contentType("exe"), "application/octet-stream");
}

TEST(StaticAssetsTest, ServesEachFileWithItsTypeAndCaching) {
  TempDir resources;
  writeFile(resources / "Markdown/marked.min.js", "marked");
  writeFile(resources / "Web/app.js", "app");
  // The length is passed because the literal begins with a zero byte; without it the string would
  // end there and the icon would be an empty file.
  writeFile(resources / "Web/favicon.ico", std::string("\0\0\1\0", 4));
  writeFile(resources / "Web/phosphor/style.css", ".ph{}");
  writeFile(resources / "Web/phosphor/Phosphor.woff2", "wOF2");
  WebServer server;
  server.setResourcesDirectory(resources.path());

  const struct {
    HTTPResponse response;
    std::string body;
    std::string type;
    // The application script is answered with no-store, so a browser fetches it anew, while the
    // other assets may be kept for 86400 seconds, one day.
    std::string caching;
  } cases[] = {
      {server.handleMarkedJS(), "marked", "application/javascript; charset=utf-8", "public, max-age=86400"},
      {server.handleAppJS(), "app", "application/javascript; charset=utf-8", "no-store"},
      {server.handleFavicon(), std::string("\0\0\1\0", 4), "image/x-icon", "public, max-age=86400"},
      {server.handlePhosphorAsset("/static/phosphor/style.css"), ".ph{}", "text/css; charset=utf-8",
       "public, max-age=86400"},
      {server.handlePhosphorAsset("/static/phosphor/Phosphor.woff2"), "wOF2", "font/woff2",
       "public, max-age=86400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.statusCode, 200) << c.type;
    EXPECT_EQ(c.response.body, c.body);
    EXPECT_EQ(c.response.headers, (HTTPHeaders{{"Content-Type", c.type}, {"Cache-Control", c.caching}}));
  }
}

TEST(StaticAssetsTest, FallsBackToTheTopLevelAndRefusesEmptyOrMissingFiles) {
  TempDir resources;
  // There is no Web folder copy of this file, so the handler has to go on to the top level of the
  // resources.
  writeFile(resources / "app.js", "top");
  // The file exists but has no bytes, and is answered like a missing one instead of with an empty
  // 200.
  writeFile(resources / "Web/favicon.ico", "");
  // Icon files fall back to the top level by bare name, without the phosphor folder.
  writeFile(resources / "Phosphor.ttf", "ttf");
  WebServer server;
  server.setResourcesDirectory(resources.path());
  EXPECT_EQ(server.handleAppJS().body, "top");
  EXPECT_EQ(server.handlePhosphorAsset("/static/phosphor/Phosphor.ttf").headers.at("Content-Type"),
            "font/ttf");
  expectNotFound(server.handleFavicon());
  expectNotFound(server.handleMarkedJS());
  expectNotFound(server.handlePhosphorAsset("/static/phosphor/Phosphor.woff"));
}

TEST(StaticAssetsTest, OnlyTheFiveIconFontNamesReachTheDisk) {
  TempDir resources;
  // Files a loose check would serve: another name in the folder, and a file outside it.
  writeFile(resources / "Web/phosphor/Style.css", "no");
  writeFile(resources / "Web/phosphor/other.css", "no");
  // This is where "/static/phosphor/../x" would lead if the path were simply joined to the folder;
  // the next file is the target of "../../x". Because both exist, a 404 shows that the name was
  // refused and not that the file was absent.
  writeFile(resources / "Web/x", "secret");
  writeFile(resources / "x", "secret");
  WebServer server;
  server.setResourcesDirectory(resources.path());
  // The names must match exactly: a capital letter, a trailing slash, an extra folder or a
  // different prefix is enough for a refusal.
  for (const char* path : {"/static/phosphor/Style.css", "/static/phosphor/../x", "/static/phosphor/../../x",
                           "/static/phosphor/other.css", "/static/phosphor/", "/static/phosphor/style.css/",
                           "/static/phosphor/x/style.css", "/static/x", "/Static/phosphor/style.css"}) {
    expectNotFound(server.handlePhosphorAsset(path));
  }
}

TEST(StaticAssetsTest, ShippedAssetsAreFound) {
  const std::optional<std::filesystem::path> shipped = platform::resourcesDirectory();
  ASSERT_TRUE(shipped);
  // No resources directory is set here, so the server has to find the shipped one by itself.
  const WebServer server;
  const HTTPResponse app = server.handleAppJS();
  ASSERT_EQ(app.statusCode, 200);
  for (const char* name :
       {"escapeAngleBrackets", "parseMarkdown", "sanitizeLinksAndImages", "renderMarkdownInto"}) {
    // Looks for the assignment to window, not just the name, since a mere call of the function
    // would also contain the name.
    EXPECT_NE(app.body.find(std::string("window.") + name + " ="), std::string::npos) << name;
  }
  const HTTPResponse icons = server.handlePhosphorAsset("/static/phosphor/style.css");
  ASSERT_EQ(icons.statusCode, 200);
  for (const char* icon : {"ph-play-circle", "ph-file-text", "ph-folder", "ph-globe", "ph-compass",
                           "ph-envelope", "ph-rss", "ph-book"}) {
    // The dot before and the brace after make this match a whole class rule; "ph-book" alone would
    // also be found inside a longer class name.
    EXPECT_NE(icons.body.find(std::string(".") + icon + " {"), std::string::npos) << icon;
  }
  EXPECT_EQ(server.handleFavicon().statusCode, 200);
  // No font file is shipped: the style sheet draws the icons itself.
  EXPECT_EQ(server.handlePhosphorAsset("/static/phosphor/Phosphor.woff2").statusCode, 404);
  // The Markdown library is looked for at a system path and may not be installed, so its handler
  // is checked on machines that have it.
  if (std::filesystem::exists("/usr/share/javascript/marked/marked.min.js")) {
    const HTTPResponse marked = server.handleMarkedJS();
    ASSERT_EQ(marked.statusCode, 200);
    EXPECT_NE(marked.body.find("parse"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel
