/*
 * Runs the clipper's page fetch against a real local server and checks each outcome in three
 * places: the job's state, the JSON clip on disk and the one summary line in the log. Each test
 * adds its routes, calls makeClipper and then clips a URL, which blocks until the job has ended.
 * Failures fall into two groups: a page that could not be fetched or read still completes with a
 * fallback clip that records the URL, while a refused address fails the job and leaves no file.
 */
#include "sources/clips/WebServerClipper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/CanonicalURL.h"
#include "sources/clips/WebClipperWorld.h"
#include "support/ContentCoding.h"
#include "support/OwnAddressListener.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::WebClipperWorld;

// Adds the routes that several tests share; the rest are registered by the test that needs them.
class WebServerClipperFetch : public WebClipperWorld {
 protected:
  WebServerClipperFetch() {
    serve("/page", html("A page", "<p>Some words to keep.</p>"));
    // "/r/N" redirects N times before the page.
    server.routes().Get(R"(/r/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      // The number counts down in the path itself, so the server keeps no state: "/r/2" leads to
      // "/r/1", then "/r/0", which is two redirects and three requests. The pattern admits digits
      // only, so stoi always has a number to read.
      const int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content(html("Arrived", "<p>After the redirects.</p>"), "text/html");
        return;
      }
      response.status = 302;
      // A relative target, so each hop also checks that the clipper resolves it against the
      // current URL.
      response.set_header("Location", "/r/" + std::to_string(left - 1));
    });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      // The error answer has a complete page as its body, so a fallback clip shows that the status
      // decided and not a lack of text.
      response.set_content(html("Not found", "<p>No such page.</p>"), "text/html");
    });
  }

  // The fallback clip a job wrote, checked for the parts every fallback has.
  nlohmann::json fallbackClip(const Job& job, const std::string& postedURL) {
    // Uses EXPECT throughout because ASSERT works only in functions that return void. The file is
    // read only if the job names one.
    EXPECT_EQ(job.state, State::completed) << job.error.value_or("");
    if (!job.outputFilename) return {};
    const nlohmann::json json = clipFile(*job.outputFilename);
    EXPECT_EQ(json["title"], "Unknown title, URL saved");
    // The content names the URL that was posted. The "url" field is left to the callers, since
    // after redirects it can be a different one.
    EXPECT_EQ(json["content"], Clipper::fallbackContent(postedURL));
    EXPECT_EQ(json["metadata"], (nlohmann::json{{"browser", "Server"}, {"browserVersion", kRelease}}));
    return json;
  }
};

TEST_F(WebServerClipperFetch, APageThatAnswers404GivesAFallbackClipAndOneSummaryLine) {
  makeClipper();
  std::vector<std::string> lines;
  const Job job = clip("http://clip.test/missing", lines);
  const nlohmann::json json = fallbackClip(job, "http://clip.test/missing");
  EXPECT_EQ(json["url"], "http://clip.test/missing");
  const std::string stableId = CanonicalURL::canonicalize("http://clip.test/missing")->stableId;
  EXPECT_EQ(json["stable_id"], stableId);
  // The file name is the fixed time, a dash and the stable id without its first four characters.
  EXPECT_EQ(job.outputFilename, "2024-05-01T12:34:56Z-" + stableId.substr(4) + ".json");
  const std::string content = json["content"];
  EXPECT_TRUE(content.starts_with("Content could not be saved.\n\n"));
  EXPECT_TRUE(content.ends_with("\n\nOriginal URL: http://clip.test/missing"));
  EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test/missing final=http://clip.test/missing "
                                         "status=404 redirects=0 failure=http_error")));
  // hasLine shows that the right line is there; counting shows that no second summary with other
  // values was printed.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("fetch summary") != std::string::npos; }),
      1);
}

TEST_F(WebServerClipperFetch, EveryHopIsCheckedOnceAndConnectsOnlyToTheAddressesThatPassed) {
  makeClipper();
  const Job job = clip("http://clip.test/r/2");
  ASSERT_EQ(job.state, State::completed);
  // The job's own check, then one per redirect.
  EXPECT_EQ(lookupsOf("clip.test"), 3);

  const std::vector<platform::HttpRequest> requests = sentRequests();
  // An ASSERT, because the loop below indexes urls by the same positions.
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> urls = {"http://clip.test/r/2", "http://clip.test/r/1",
                                         "http://clip.test/r/0"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const platform::HttpRequest& request = requests[i];
    EXPECT_EQ(request.url, urls[i]);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers, (std::vector<platform::HttpHeader>{{"User-Agent", "tessaro Server"}}));
    ASSERT_EQ(request.resolvePins.size(), 1u);
    EXPECT_EQ(request.resolvePins[0].host, "clip.test");
    EXPECT_EQ(request.resolvePins[0].port, 80);
    // The request carries the very addresses that were checked. Without the pins the client would
    // resolve the name again and could connect to an address that no check has seen.
    EXPECT_EQ(request.resolvePins[0].addresses, (std::vector<std::string>{"203.0.113.5", "203.0.113.6"}));
    // A proxy would do its own name lookup and make the pins meaningless.
    EXPECT_EQ(request.proxy, platform::HttpProxy::none);
    EXPECT_EQ(request.idleTimeout, std::chrono::seconds(10));
    EXPECT_EQ(request.totalTimeout, std::chrono::seconds(20));
    // One jar for the whole fetch.
    EXPECT_EQ(request.cookieJar, requests[0].cookieJar);
    EXPECT_TRUE(request.cookieJar);
  }
  // What the server saw: the one header asked for, besides Host.
  for (const auto& received : server.received()) {
    // Accept is a header that HTTP clients tend to add by themselves, so its absence is checked at
    // the server and not only in the request.
    EXPECT_EQ(received.headers.count("Accept"), 0u);
    EXPECT_EQ(received.headers.find("User-Agent")->second, "tessaro Server");
  }
}

TEST_F(WebServerClipperFetch, CookiesOfOneHopGoToTheNextHopsOfTheSameFetchOnly) {
  // Sets the cookie on the redirect itself, so it reaches the next page only if the jar is carried
  // from hop to hop.
  server.routes().Get("/login", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Set-Cookie", "seen=1; Path=/");
    response.set_header("Location", "/after-login");
  });
  server.routes().Get("/after-login", [](const httplib::Request& request, httplib::Response& response) {
    // Puts the cookie the server received into the title, where the test can read it back from the
    // clip.
    response.set_content(html("Cookie " + request.get_header_value("Cookie"), "<p>text</p>"), "text/html");
  });
  makeClipper();
  const Job first = clip("http://clip.test/login");
  EXPECT_EQ(clipFile(*first.outputFilename)["title"], "Cookie seen=1");
  // A second job for the same page starts with an empty jar. The served title is then "Cookie "
  // with nothing after it, and the clip holds it without the trailing space.
  const Job second = clip("http://clip.test/after-login");
  EXPECT_EQ(clipFile(*second.outputFilename)["title"], "Cookie");
}

TEST_F(WebServerClipperFetch, ARedirectIntoARefusedAddressIsBlockedWithoutAClip) {
  // This target is the test's own server and its "/page" would answer, so only the address check
  // can stop the request.
  redirect("/to-loopback", 302, "http://127.0.0.1:" + std::to_string(server.port()) + "/page");
  redirect("/to-private", 302, "http://mixed.test/page");
  makeClipper();
  std::vector<std::string> lines;
  const Job loopback = clip("http://clip.test/to-loopback", lines);
  EXPECT_EQ(loopback.state, State::failed);
  EXPECT_EQ(loopback.error, "Redirect blocked.");
  // The refused target is logged as final and counted as a redirect, although it was never
  // requested. The status is that of the answer that redirected.
  EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test/to-loopback final=http://127.0.0.1:" +
                                         std::to_string(server.port()) +
                                         "/page status=302 redirects=1 failure=redirect_blocked")));
  const Job privateTarget = clip("http://clip.test/to-private");
  EXPECT_EQ(privateTarget.error, "Redirect blocked.");
  // Unlike a page that cannot be read, a blocked redirect does not leave a fallback clip.
  EXPECT_TRUE(clipFileNames().empty());
  // The refused targets were never asked.
  for (const auto& received : server.received()) EXPECT_NE(received.path, "/page");
}

// A link sent to the web server for this machine's own address reaches nothing: a real listener
// there hears no connection, whether the link names it, a name resolves to it, or a redirect leads
// there.
TEST_F(WebServerClipperFetch, ALinkToThisMachinesOwnAddressReachesNothing) {
  std::string reason;
  const auto listener = testing_support::OwnAddressListener::open(reason);
  // Not every machine has an address of its own to listen on; the test is then skipped with the
  // reason.
  if (!listener) GTEST_SKIP() << reason;
  // Must be in place before the clipper starts, as the worker reads this table. The name has no
  // entry in connectTo, so a connection to it would go to the listener and be counted.
  dns["self.test"] = {listener->address()};
  const std::string port = std::to_string(listener->port());
  redirect("/to-self", 302, listener->url("/state"));
  redirect("/to-self-by-name", 302, "http://self.test:" + port + "/state");
  makeClipper();
  struct Row {
    std::string url;
    std::string error;
  };
  // The first two rows name the machine in the posted link, directly and through a name; the last
  // two reach it by a redirect from an allowed host.
  const std::vector<Row> rows = {
      {listener->url("/state"), "URL not allowed: this machine"},
      {"http://self.test:" + port + "/state", "URL not allowed: this machine"},
      {"http://clip.test/to-self", "Redirect blocked."},
      {"http://clip.test/to-self-by-name", "Redirect blocked."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // Validation looks at the posted URL alone. The clip.test links therefore pass it, and are
    // stopped only when the fetch meets the redirect.
    EXPECT_EQ(validationMessage(row.url),
              row.url.starts_with("http://clip.test") ? std::nullopt : std::optional<std::string>(row.error));
    const Job job = clip(row.url);
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.error, row.error);
  }
  EXPECT_TRUE(clipFileNames().empty());
  // The error texts alone would not show that nothing was sent; the listener's own count does.
  EXPECT_EQ(listener->connections(), 0u);
}

TEST_F(WebServerClipperFetch, TenRedirectsAreFollowedAndAnEleventhIsTooMany) {
  makeClipper();
  // The limit itself: "/r/10" takes ten redirects and arrives at "/r/0" with its eleventh request.
  const Job ten = clip("http://clip.test/r/10");
  ASSERT_EQ(ten.state, State::completed);
  EXPECT_EQ(clipFile(*ten.outputFilename)["title"], "Arrived");

  std::vector<std::string> lines;
  // One more: the requests run from "/r/11" to "/r/1", and the answer of "/r/1" is the eleventh
  // redirect. It is counted and its target recorded, but the fetch stops there.
  const Job eleven = clip("http://clip.test/r/11", lines);
  const nlohmann::json json = fallbackClip(eleven, "http://clip.test/r/11");
  // The fallback records the eleventh target, which was not requested.
  EXPECT_EQ(json["url"], "http://clip.test/r/0");
  EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test/r/11 final=http://clip.test/r/0 status=302 "
                                         "redirects=11 failure=too_many_redirects")));
}

TEST_F(WebServerClipperFetch, ARedirectBackToTheSamePageIsALoopAndOneWithoutLocationAnHTTPError) {
  // Differs from the requested URL in case, in the default port and in a fragment, yet names the
  // same page. Comparing the URLs as plain text would miss the loop and follow it once more.
  redirect("/a", 301, "HTTP://CLIP.TEST:80/a#x");
  redirect("/no-location", 301, "");
  makeClipper();
  std::vector<std::string> lines;
  const Job loop = clip("http://clip.test/a", lines);
  // The target is recorded exactly as the Location header spelled it, not in the normalised form
  // used to find the loop.
  EXPECT_EQ(fallbackClip(loop, "http://clip.test/a")["url"], "HTTP://CLIP.TEST:80/a#x");
  EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test/a final=HTTP://CLIP.TEST:80/a#x status=301 "
                                         "redirects=1 failure=redirect_loop")));

  // A 301 without a target cannot be followed, so it counts as no redirect and ends like any other
  // error status.
  const Job noLocation = clip("http://clip.test/no-location", lines);
  EXPECT_EQ(fallbackClip(noLocation, "http://clip.test/no-location")["url"], "http://clip.test/no-location");
  EXPECT_TRUE(
      hasLine(lines, summaryLine("source=http://clip.test/no-location final=http://clip.test/no-location "
                                 "status=301 redirects=0 failure=http_error")));
}

TEST_F(WebServerClipperFetch, BodiesOverFiveMebibytesAreCutOffAtTheFirstByteOver) {
  const std::string head = "<html><head><title>Big</title></head><body><p>";
  const std::string tail = "</p></body></html>";
  // Pads the page to exactly the limit: head is 46 bytes and tail 18, so the filler is
  // kMaxBodyBytes - 64 letters.
  const std::string exact =
      head + std::string(Clipper::kMaxBodyBytes - head.size() - tail.size(), 'a') + tail;
  serve("/exact", exact);
  // One space more than the limit. The page would still be complete without it, so only the size
  // can be the reason for the fallback.
  serve("/over", exact + " ");
  // Never ends on its own: only the byte limit stops it.
  server.routes().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    // A chunked answer states no length in advance, so the clipper has to count the bytes as they
    // come in. When it hangs up, write returns false and the provider ends with it.
    response.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
      static const std::string piece(64 * 1024, 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  makeClipper();

  const Job fits = clip("http://clip.test/exact");
  ASSERT_EQ(fits.state, State::completed);
  // The title shows that the page at the limit was really read, since a fallback clip would also
  // be completed.
  EXPECT_EQ(clipFile(*fits.outputFilename)["title"], "Big");

  for (const std::string path : {"/over", "/endless"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> lines;
    const Job job = clip("http://clip.test" + path, lines);
    EXPECT_EQ(fallbackClip(job, "http://clip.test" + path)["url"], "http://clip.test" + path);
    EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test" + path + " final=http://clip.test" +
                                           path + " status=200 redirects=0 failure=response_too_large")));
  }
}

TEST_F(WebServerClipperFetch, ABodyThatIsNotUTF8IsReadAsLatin1) {
  // The answer declares no charset. The byte E9 before "<" is not valid UTF-8, so the whole body
  // is read as Latin-1. The literal is split before the last "e" because a hex escape takes in
  // every hex digit that follows.
  serve("/latin1",
        "<html><head><title>Caf\xE9</title></head><body><p>Cr\xE8me br\xFBl\xE9"
        "e</p></body></html>");
  makeClipper();
  const Job job = clip("http://clip.test/latin1");
  ASSERT_EQ(job.state, State::completed);
  const nlohmann::json json = clipFile(*job.outputFilename);
  // In Latin-1 the byte E9 is é, which is C3 A9 in the UTF-8 of the clip.
  EXPECT_EQ(json["title"], "Caf\xC3\xA9");
  EXPECT_NE(json["content"].get<std::string>().find("Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                                                    "e"),
            std::string::npos);
}

// A page is kept as its text only as its content coding and its character set read it: a gzip page
// (which servers send unasked) as the page, a small answer that decodes past the byte bound as too
// large, and bytes that are no text (in no coding undone, an image, text in another charset than
// the one declared) as a fallback clip that records the URL.
TEST_F(WebServerClipperFetch, APageIsReadAsItsCodingAndCharsetSayOrGetsAFallbackClip) {
  // Registers a page with its content type, coding and raw body. An empty coding sends no
  // Content-Encoding header.
  const auto answer = [this](const std::string& path, const std::string& contentType,
                             const std::string& coding, const std::string& body) {
    // Captures by value, because the handler outlives the strings passed in.
    server.routes().Get(path, [=](const httplib::Request&, httplib::Response& response) {
      if (!coding.empty()) response.set_header("Content-Encoding", coding);
      response.set_content(body, contentType);
    });
  };
  using testing_support::Compression;
  const std::string page = html("Packed", "<p>Words packed small.</p>");
  answer("/gzip", "text/html", "gzip", testing_support::compressed(page, Compression::gzip));
  // Raw deflate data, without the zlib wrapper that the name of the coding formally calls for; it
  // has to be read as well.
  answer("/deflate", "text/html", "deflate", testing_support::compressed(page, Compression::rawDeflate));
  // Two layers that must be undone in order: first gzip, then Shift_JIS. The four bytes of the
  // title are the two characters expected below.
  answer("/sjis", "text/html; charset=Shift_JIS", "gzip",
         testing_support::compressed(html("\x93\xfa\x96\x7b", "<p>\x93\xfa\x96\x7b</p>"), Compression::gzip));
  // The argument is 64 * 1,048,576 = 67,108,864 bytes. The bound must hold for the decoded text,
  // as the packed answer alone would pass it.
  answer("/bomb", "text/html", "gzip", testing_support::gzipBomb(std::size_t{64} << 20));
  answer("/brotli", "text/html", "br", "\x1b\x03\x00\xf8\xa5");
  // The length is given because the bytes contain zeros, at which a plain literal would end. The
  // image is labelled text/html, so the label cannot be what gives it away.
  answer("/png", "text/html", "", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // The same kind of byte as in the Latin-1 test, but here the answer declares UTF-8. The
  // declaration is taken at its word, so the text is refused and not read as Latin-1.
  answer("/not-utf8", "text/html; charset=utf-8", "", "<p>caf\xe9</p>");
  makeClipper();

  for (const std::string path : {"/gzip", "/deflate"}) {
    const Job job = clip("http://clip.test" + path);
    ASSERT_EQ(job.state, State::completed) << path;
    const nlohmann::json json = clipFile(*job.outputFilename);
    EXPECT_EQ(json["title"], "Packed") << path;
    EXPECT_NE(json["content"].get<std::string>().find("Words packed small."), std::string::npos) << path;
  }
  const Job sjis = clip("http://clip.test/sjis");
  ASSERT_EQ(sjis.state, State::completed);
  EXPECT_EQ(clipFile(*sjis.outputFilename)["title"], "日本");

  const std::vector<std::pair<std::string, std::string>> refused = {{"/bomb", "response_too_large"},
                                                                    {"/brotli", "decode_failed"},
                                                                    {"/png", "decode_failed"},
                                                                    {"/not-utf8", "decode_failed"}};
  // All four answer with status 200, so the failure named in the summary comes from reading the
  // body and not from the HTTP exchange.
  for (const auto& [path, failure] : refused) {
    SCOPED_TRACE(path);
    std::vector<std::string> lines;
    const Job job = clip("http://clip.test" + path, lines);
    EXPECT_EQ(fallbackClip(job, "http://clip.test" + path)["url"], "http://clip.test" + path);
    EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test" + path + " final=http://clip.test" +
                                           path + " status=200 redirects=0 failure=" + failure)));
  }
}

TEST_F(WebServerClipperFetch, ATransferFailureGivesAFallbackWithoutAStatus) {
  // Answers the head, then hangs up in the middle of the body.
  server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
    // Announces 1000 bytes, sends 24 and returns false, which makes the server drop the
    // connection.
    response.set_content_provider(1000, "text/html", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("<html><title>Cut</title>", 24);
      return false;
    });
  });
  makeClipper();
  std::vector<std::string> lines;
  const Job job = clip("http://clip.test/cut", lines);
  EXPECT_EQ(fallbackClip(job, "http://clip.test/cut")["url"], "http://clip.test/cut");
  // The server had already sent its head, yet the summary shows "-" for the status: a transfer
  // that breaks off is reported without one.
  EXPECT_TRUE(hasLine(lines, summaryLine("source=http://clip.test/cut final=http://clip.test/cut status=- "
                                         "redirects=0 failure=network_error")));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
