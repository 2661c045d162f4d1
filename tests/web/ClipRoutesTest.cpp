// The clip routes over the browser route table with a real clipper whose queue runs on the world's
// manual executor: the JSON request and its errors, the job status, the two-step clip page, the
// form post and the status page. The clipper never reaches the network: its name lookups answer a
// public address when a URL is checked and nothing when the queued job fetches it, so every job
// ends within the same run of the executor. Last, the whole road of a saved link to a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "platform/HttpClient.h"
#include "sources/clips/WebServerClipper.h"
#include "support/ContentCoding.h"
#include "support/LocalHttpServer.h"
#include "web/WebContentWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Job = WebServerClipper::Job;
using State = WebServerClipper::State;

class ClipRoutesTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  ClipRoutesTest()
      : ClipRoutesTest([this](WebServerClipper::Options& options) {
          options.hostAddressResolver = [this](const std::string& host) {
            const int count = ++lookups[host];
            // The check before queueing (odd lookups) passes; the job's own fetch (even ones) is
            // refused.
            if (host == "clip.test" && count % 2 == 1) return std::vector<IPAddress>{address("203.0.113.5")};
            return std::vector<IPAddress>{};
          };
          options.queueExecutor = manual.executor();
        }) {}
  // The clipper over the world's folder, settings and clock, its other options as adjust sets them.
  explicit ClipRoutesTest(const std::function<void(WebServerClipper::Options&)>& adjust) {
    WebServerClipper::Options options;
    options.clipsDirectoryProvider = [this] { return dir / "WebClips"; };
    options.httpClient = &http;
    options.defaults = &defaults;
    options.clock = &clock;
    options.logger = &logger;
    options.releaseIdentifier = "1.2 (45)";
    options.processStatusFile = dir / "no-status";
    adjust(options);
    clipper = WebServerClipper::create(std::move(options));
    server->setClipper(clipper);
    storePassword();
    session = loggedInToken(address("192.168.1.20"));
  }
  ~ClipRoutesTest() override {
    server->setClipper(nullptr);
    clipper.reset();
    manual.runUntilIdle();
  }

  HTTPResponse ask(std::string_view method, std::string_view target, std::string body = {},
                   std::map<std::string, std::string> headers = {}) {
    headers.emplace("cookie", "tessaro_session=" + session);
    return plain(browser(apiRequest(method, target, std::move(body), std::move(headers))));
  }
  HTTPResponse postForm(std::string body) { return ask("POST", "/clip", std::move(body)); }
  static std::string errorOf(const HTTPResponse& response) {
    const nlohmann::json body = bodyOf(response);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
  static bool has(const HTTPResponse& response, std::string_view text) {
    return response.body.find(text) != std::string::npos;
  }
  int lookupsOf(const std::string& host) { return lookups[host]; }

  platform::HttpClient http;
  LogManager logger{defaults};
  std::map<std::string, int> lookups;
  std::shared_ptr<WebServerClipper> clipper;
  std::string session;
};

TEST_F(ClipRoutesTest, TheJSONRequestRefusesWhatCannotBeQueuedAndQueuesNothingThen) {
  // Lengths count user-perceived characters: 2049 of them are too long, 2048 of three bytes each
  // are not (the clipper then judges the URL); 2048 ASCII ones are queued.
  std::string accented;
  for (int i = 0; i < 2048 - 18; ++i) accented += "e\xCC\x81";
  const std::string accentedURL = "https://clip.test/" + accented;
  const std::string longest = "https://clip.test/" + std::string(2048 - 18, 'a');
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"url":"  "})", 400, "URL required."},
      {R"({"url":" \n"})", 400, "URL required."},
      {R"({"url":5})", 400, "Invalid request."},
      {R"({"link":"https://clip.test/"})", 400, "Invalid request."},
      {"", 400, "Invalid request."},
      {nlohmann::json({{"url", accentedURL + "e"}}).dump(), 400, "URL too long (max 2048 characters)."},
      {nlohmann::json({{"url", longest + "a"}}).dump(), 400, "URL too long (max 2048 characters)."},
  };
  for (const Case& c : cases) {
    const HTTPResponse answer = ask("POST", "/api/clip", c.body);
    EXPECT_EQ(answer.statusCode, c.status) << c.body;
    EXPECT_EQ(errorOf(answer), c.error) << c.body;
  }
  EXPECT_EQ(lookupsOf("clip.test"), 0);
  EXPECT_NE(errorOf(ask("POST", "/api/clip", nlohmann::json({{"url", accentedURL}}).dump())),
            "URL too long (max 2048 characters).");

  // The clipper's own refusal: its message, and no job.
  const HTTPResponse refused = ask("POST", "/api/clip", R"({"url":"https://intranet.test/"})");
  EXPECT_EQ(refused.statusCode, 400);
  EXPECT_FALSE(errorOf(refused).empty());

  const HTTPResponse accepted = ask("POST", "/api/clip", nlohmann::json({{"url", longest}}).dump());
  EXPECT_EQ(accepted.statusCode, 202) << accepted.body;
}

TEST_F(ClipRoutesTest, AnAcceptedClipIsFollowedThroughItsJobId) {
  const HTTPResponse accepted = ask("POST", "/api/clip", R"({"url":"  https://clip.test/page \n"})");
  ASSERT_EQ(accepted.statusCode, 202) << accepted.body;
  const nlohmann::json body = bodyOf(accepted);
  EXPECT_EQ(body["ok"], true);
  const std::string id = body["job"]["id"];
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(body["job"]["url"], "https://clip.test/page");

  const HTTPResponse status = ask("GET", "/api/clip/jobs/" + id);
  EXPECT_EQ(status.statusCode, 200);
  const nlohmann::json job = bodyOf(status);
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["url"], "https://clip.test/page");
  EXPECT_FALSE(job.contains("ok"));

  const HTTPResponse unknown = ask("GET", "/api/clip/jobs/0b6c7a8e-0000-4000-8000-000000000001");
  EXPECT_EQ(unknown.statusCode, 404);
  EXPECT_EQ(errorOf(unknown), "Not found");
}

TEST_F(ClipRoutesTest, TheClipPageShowsTheEntryCardOrTheEscapedConfirmation) {
  const HTTPResponse blank = ask("GET", "/clip?url=%20%20");
  EXPECT_EQ(blank.statusCode, 200);
  EXPECT_TRUE(has(blank, "<title>Web Clipping \xE2\x80\x94 tessaro</title>"));
  EXPECT_TRUE(has(blank, "Add URL"));
  EXPECT_FALSE(has(blank, "Confirm clip"));
  EXPECT_FALSE(has(blank, "Enter a valid URL."));
  EXPECT_TRUE(has(blank, "<form method=\"POST\" action=\"/logout\">"));

  const HTTPResponse error = ask("GET", "/clip?error=1");
  EXPECT_TRUE(has(error, "Add URL"));
  EXPECT_TRUE(has(error, "Enter a valid URL."));

  const HTTPResponse confirm = ask("GET", "/clip?url=https%3A%2F%2Fclip.test%2F%3Fq%3D%3Cb%3E%22x%22");
  EXPECT_TRUE(has(confirm, "Confirm clip"));
  const std::string escaped = "https://clip.test/?q=&lt;b&gt;&quot;x&quot;";
  EXPECT_TRUE(has(confirm, ">" + escaped + "</div>"));
  EXPECT_TRUE(has(confirm, "<input type=\"hidden\" name=\"url\" value=\"" + escaped + "\" />"));
  EXPECT_FALSE(has(confirm, "<b>"));
}

TEST_F(ClipRoutesTest, TheFormPostQueuesTheURLAndRedirectsToItsStatusPage) {
  const HTTPResponse empty = postForm("url=+++");
  EXPECT_EQ(empty.statusCode, 302);
  EXPECT_EQ(empty.headers.at("Location"), "/clip?error=1");
  EXPECT_EQ(postForm("").headers.at("Location"), "/clip?error=1");
  EXPECT_EQ(lookupsOf("clip.test"), 0);

  const HTTPResponse tooLong = postForm("url=https://clip.test/" + std::string(2048, 'a'));
  EXPECT_EQ(tooLong.statusCode, 400);
  EXPECT_TRUE(has(tooLong, "Bad Request"));
  EXPECT_TRUE(has(tooLong, "URL too long (max 2048 characters)."));

  const HTTPResponse refused = postForm("url=https%3A%2F%2Fintranet.test%2F");
  EXPECT_EQ(refused.statusCode, 400);
  EXPECT_TRUE(has(refused, "Bad Request"));

  // The URL the confirmation card posted back arrives unchanged.
  const HTTPResponse queued = postForm("url=+https%3A%2F%2Fclip.test%2F%3Fa%3D1%26b%3D2%0A");
  ASSERT_EQ(queued.statusCode, 302);
  const std::string location = queued.headers.at("Location");
  ASSERT_TRUE(location.starts_with("/clip/status?id="));
  const std::string id = location.substr(std::string_view("/clip/status?id=").size());
  const std::optional<Job> job = run(clipper->job(id));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->url, "https://clip.test/?a=1&b=2");

  // The job has ended (its fetch was refused), so its page stays.
  const HTTPResponse page = ask("GET", location);
  EXPECT_EQ(page.statusCode, 200);
  EXPECT_TRUE(has(page, "<title>Clip Status \xE2\x80\x94 tessaro</title>"));
  EXPECT_FALSE(has(page, "http-equiv=\"refresh\""));
  EXPECT_TRUE(has(page, "https://clip.test/?a=1&amp;b=2"));
  EXPECT_TRUE(has(page, "<a href=\"/clip/status?id=" + id + "\">Refresh</a>"));
}

TEST_F(ClipRoutesTest, TheStatusPageAnswersAMissingOrUnknownIdWithStatus200) {
  for (const std::string target : {"/clip/status", "/clip/status?id=%20"}) {
    const HTTPResponse page = ask("GET", target);
    EXPECT_EQ(page.statusCode, 200) << target;
    EXPECT_TRUE(has(page, "Missing job id")) << target;
    EXPECT_TRUE(has(page, "Open /clip to start a new clip.")) << target;
  }
  const HTTPResponse unknown = ask("GET", "/clip/status?id=nope");
  EXPECT_EQ(unknown.statusCode, 200);
  EXPECT_TRUE(has(unknown, "Clip job not found."));
}

TEST_F(ClipRoutesTest, TheStatusPageShowsEachStateAndReloadsOnlyWhileTheJobIsUnfinished) {
  struct Case {
    State state;
    std::optional<std::string> error;
    std::optional<std::string> stableUUID;
    std::vector<std::string> shown;
    bool reloads;
  };
  const std::vector<Case> cases = {
      {State::queued, {}, {}, {"<h2>Queued\xE2\x80\xA6</h2>", "Waiting to start."}, true},
      {State::running, {}, {}, {"<h2>Clipping\xE2\x80\xA6</h2>", "Fetching and extracting content."}, true},
      {State::completed,
       {},
       "u-<1>",
       {"<h2>Saved</h2>",
        "Done. <a href=\"/item/u-&lt;1&gt;\">View item</a> or <a href=\"/\">return to timeline</a>."},
       false},
      {State::completed, {}, {}, {"Done. <a href=\"/\">Return to timeline</a>."}, false},
      {State::failed, "Bad <page>", {}, {"<h2>Failed</h2>", "Bad &lt;page&gt;"}, false},
      {State::failed, {}, {}, {"Unknown error."}, false},
  };
  for (const Case& c : cases) {
    Job job;
    job.id = "a-1";
    job.url = "https://clip.test/";
    job.state = c.state;
    job.error = c.error;
    job.stableUUID = c.stableUUID;
    job.outputFilename = "clip \"1\".json";
    const std::string page = WebServer::clipStatusPage(job, "a-1");
    for (const std::string& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    const std::size_t refresh = page.find("<meta http-equiv=\"refresh\" content=\"2\" />");
    EXPECT_EQ(refresh != std::string::npos, c.reloads) << toString(c.state);
    if (c.reloads) {
      EXPECT_LT(refresh, page.find("<title>"));
    }
    EXPECT_NE(page.find("File: clip &quot;1&quot;.json"), std::string::npos);
  }
}

TEST_F(ClipRoutesTest, TheShortcutsClipTokenQueuesAClipAndOpensNothingElse) {
  const std::string token = tokens.generateAndSaveToken();
  const std::map<std::string, std::string> bearer = {{"authorization", "Bearer " + token}};
  const HTTPResponse accepted =
      plain(browser(apiRequest("POST", "/api/clip", R"({"url":"https://clip.test/shortcut"})", bearer)));
  ASSERT_EQ(accepted.statusCode, 202) << accepted.body;
  const std::string id = bodyOf(accepted)["job"]["id"];
  EXPECT_EQ(plain(browser(apiRequest("GET", "/api/clip/jobs/" + id, {}, bearer))).statusCode, 401);
}

TEST_F(ClipRoutesTest, AClipTokenThatDoesNotVerifyOpensNothingAndQueuesNothing) {
  traceConnections();
  HTTPRequest value =
      apiRequest("POST", "/api/clip", R"({"url":"https://clip.test/"})",
                 {{"authorization", "Bearer " + WebServerShortcutTokenStore::generateToken()}});
  const HTTPResponse answer = plain(browser(std::move(value)));
  untraceConnections();
  EXPECT_EQ(answer.statusCode, 401);
  EXPECT_EQ(statementsRun(), 0u);
  EXPECT_EQ(lookupsOf("clip.test"), 0);
}

// The road a link saved through POST /api/clip takes to the page and back into the clip folder: a
// clipper on its own queue that reaches a real HTTP server on 127.0.0.1 as the public host
// "clip.test". The server answers as some servers do whatever the request asked: compressed.
class ClipRouteFetchTest : public ClipRoutesTest {
 protected:
  ClipRouteFetchTest()
      : ClipRoutesTest([this](WebServerClipper::Options& options) {
          options.hostAddressResolver = [](const std::string& host) {
            return host == "clip.test" ? std::vector<IPAddress>{*IPAddress::parse("203.0.113.5")}
                                       : std::vector<IPAddress>{};
          };
          options.sessionConfigurationProvider = [this] {
            WebServerClipper::SessionConfiguration session;
            session.connectTo.push_back({"clip.test", 80, "127.0.0.1", pages.port()});
            return session;
          };
        }) {
    std::filesystem::create_directories(dir / "WebClips");
    std::filesystem::permissions(dir / "WebClips", std::filesystem::perms::owner_all);
  }

  void answerCompressed(const std::string& path, std::string body, std::string coding = "gzip") {
    pages.routes().Get(path, [body, coding](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Encoding", coding);
      response.set_content(body, "text/html; charset=utf-8");
    });
  }

  // The clip file the job that POST /api/clip queued for the URL wrote, once the job has ended.
  nlohmann::json clipOf(const std::string& url) {
    const HTTPResponse accepted = ask("POST", "/api/clip", nlohmann::json({{"url", url}}).dump());
    EXPECT_EQ(accepted.statusCode, 202) << accepted.body;
    const std::string id = bodyOf(accepted)["job"]["id"];
    nlohmann::json job;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      // The fetch runs on the clipper's own queue and the HTTP client's thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      job = bodyOf(ask("GET", "/api/clip/jobs/" + id));
    } while ((job["state"] == "queued" || job["state"] == "running") &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(job["state"], "completed") << job.dump();
    if (!job.contains("outputFilename")) return {};
    std::ifstream file(dir / "WebClips" / job["outputFilename"].get<std::string>());
    return nlohmann::json::parse(file);
  }

  testing_support::LocalHttpServer pages;
};

TEST_F(ClipRouteFetchTest, AGzipPageIsSavedAsItsTextAndAGzipBombAsItsURLAlone) {
  answerCompressed("/page", testing_support::compressed("<html><head><title>Packed café</title></head><body>"
                                                        "<p>Words that came packed small.</p></body></html>",
                                                        testing_support::Compression::gzip));
  // A quarter of a megabyte that decodes to 64 MiB, far past the bound of a clipped page.
  answerCompressed("/bomb", testing_support::gzipBomb(std::size_t{64} << 20));

  const nlohmann::json page = clipOf("http://clip.test/page");
  EXPECT_EQ(page["title"], "Packed café");
  EXPECT_NE(page["content"].get<std::string>().find("Words that came packed small."), std::string::npos)
      << page["content"];

  const nlohmann::json bomb = clipOf("http://clip.test/bomb");
  EXPECT_EQ(bomb["title"], WebServerClipper::kUnknownTitle);
  EXPECT_EQ(bomb["content"], WebServerClipper::fallbackContent("http://clip.test/bomb"));
  EXPECT_EQ(pages.receivedCount(), 2u);
}

// A page of 65,541 bytes in raw deflate whose stream ends in a long blank: zlib still holds its
// last five bytes once it has read the whole answer, and the page is saved whole.
TEST_F(ClipRouteFetchTest, ARawDeflatePageWhoseLastBytesComeAfterItsInputIsSavedAsItsText) {
  std::string page =
      "<html><head><title>Packed caf\u00e9</title></head><body><p>Words before a long blank.</p>";
  page.resize(65'541, '\n');
  answerCompressed("/page", testing_support::compressed(page, testing_support::Compression::rawDeflate),
                   "deflate");
  const nlohmann::json clip = clipOf("http://clip.test/page");
  EXPECT_EQ(clip["title"], "Packed café");
  EXPECT_NE(clip["content"].get<std::string>().find("Words before a long blank."), std::string::npos)
      << clip["content"];
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
