// The Feedbin watcher's additions and deletions, built with the real Feedbin client against a
// local server for the extracted articles, and a manual clock for "now".
#include "sources/feedbin/FeedbinEntryChanges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/net/IPAddress.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/ManualExecutor.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "support/AwaitResult.h"
#include "support/ContentCoding.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using std::chrono::system_clock;
using testing_support::awaitResult;
using testing_support::LocalHttpServer;
using Json = nlohmann::json;

// Handed to each build in these tests. The extraction test looks for an Authorization header on
// the article request as well, so these reach further than the client's constructor, which isn't
// given them.
const FeedbinCredentials kCredentials{"me@example.com", "s3cret"};

// 2024-01-02T03:04:05Z
system_clock::time_point at(std::int64_t offsetSeconds = 0, std::int64_t millis = 0) {
  // Both offsets count from the same base, so at(0, 123) is 03:04:05.123, at(60) is 03:05:05 and
  // the fixture's clock, at(3600), reads 04:04:05. Expected ISO strings further down are worked
  // out from this base and must move with it.
  return system_clock::time_point(std::chrono::seconds(1704164645 + offsetSeconds) +
                                  std::chrono::milliseconds(millis));
}

TEST(FeedbinEntryChangesIds, StableIdsReadBackAndOtherTextsGiveNothing) {
  // The id is written in plain decimal with its sign kept, so a negative entry id still gives a
  // path that entryId can read back.
  EXPECT_EQ(FeedbinEntryChanges::stableId(17), "feedbin:17");
  EXPECT_EQ(FeedbinEntryChanges::stableId(-3), "feedbin:-3");
  // The prefix is optional and may repeat, but counts only at the front: "feedbin:feedbin:5" is 5,
  // while "4feedbin:2" is nothing, where erasing the prefix anywhere would have made it 42. What
  // is left must be one whole number: a leading plus is accepted, spaces on either side are not.
  // Both ends of the 64-bit range read back exactly, and one step past either end gives nothing,
  // not a wrapped or clamped id.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"feedbin:42", 42},
      {"42", 42},
      {"feedbin:+7", 7},
      {"feedbin:-3", -3},
      {"feedbin:feedbin:5", 5},
      {"feedbin:9223372036854775807", INT64_MAX},
      {"feedbin:-9223372036854775808", INT64_MIN},
      {"feedbin:", std::nullopt},
      {"feedbin:abc", std::nullopt},
      {"feedbin:9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"feedbin: 4", std::nullopt},
      {"feedbin:4 ", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"mail:42", std::nullopt},
      {"4feedbin:2", std::nullopt},
  };
  // Streaming the text into the failure message tells which row broke, since all rows share this
  // one line.
  for (const auto& [text, id] : cases) EXPECT_EQ(FeedbinEntryChanges::entryId(text), id) << text;
}

TEST(FeedbinEntryChangesText, HostsLoseEveryWwwAndHtmlBecomesLinesOfText) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> hosts = {
      {"https://www.a.www.b.com/", "a.b.com"},
      {"https://www.example.com/x", "example.com"},
      {"http://Example.org:8080/p?q", "Example.org"},
      {"https://www./", std::nullopt},
      {"not a url", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // value_or("-") gives the row without a URL something to print.
  for (const auto& [url, host] : hosts)
    EXPECT_EQ(FeedbinEntryChanges::hostName(url), host) << url.value_or("-");

  // Block elements and br start a new line, while a line break inside a paragraph is only white
  // space and folds to one space: "One\n  two" reads "One two". Script and style bodies are
  // dropped, entities are decoded. Input that is not UTF-8 comes back byte for byte, tags
  // included, in place of a partial reading.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"<h1>Title</h1><p>One\n  two</p><ul><li>a</li><li>b</li></ul>", "Title\nOne two\na\nb"},
      {"first<br>second", "first\nsecond"},
      {"<script>var x = 1;</script><style>p{}</style><p>kept</p>", "kept"},
      {"plain text &amp; entities", "plain text & entities"},
      {"", ""},
      {"\xff<p>not UTF-8</p>", "\xff<p>not UTF-8</p>"},
  };
  for (const auto& [html, text] : texts) EXPECT_EQ(FeedbinEntryChanges::normalizeContent(html), text) << html;
}

// Wires one real client to the local server. The constructor builds in dependency order: settings,
// logger, client options, client, then the changes object that takes the client. Tests mostly go
// through build(), and tell a fetched article from a fallback by the text in the metadata and by
// the number of requests the server received.
class FeedbinEntryChangesTest : public ::testing::Test {
 protected:
  // The settings file lives in this test's own temporary directory. The clock starts an hour after
  // the base time, so a timestamp that fell back to "now" can't be mistaken for one taken from an
  // entry stamped near at(0).
  FeedbinEntryChangesTest() : settings(files / "settings.json"), clock(executor, at(3600)) {
    // Set before the LogManager is built from these settings, so the level is already there
    // whenever the logger reads it.
    settings.setString(LogManager::kLogLevelKey, "Full");
    logger = std::make_unique<LogManager>(settings);
    FeedbinClient::Options options;
    // The options carry raw pointers to the fixture's http and logger, so both must outlive the
    // client.
    options.http = &http;
    options.logger = logger.get();
    // The service by a public name, whose connections reach the local server.
    options.hostAddressResolver = [](const std::string& host) -> std::vector<IPAddress> {
      if (host == "feedbin.example") return {*IPAddress::parse("203.0.113.5")};
      return {};
    };
    // Port 80 is the default of the http URL below, which names no port; with another number here
    // the entry would not match it. The local server's port is known only at run time.
    options.connectTo = {{"feedbin.example", 80, "127.0.0.1", feedbin.port()}};
    client = std::make_unique<FeedbinClient>(*Url::parse("http://feedbin.example/v2"), options);
    changes = std::make_unique<FeedbinEntryChanges>(*client, clock);
    feedbin.routes().Get("/extract/ok.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"content": "<p>Extracted <i>article</i> text</p>"})", "application/json");
    });
    feedbin.routes().Get("/extract/broken.json",
                         [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  }

  // Runs the asynchronous build to its end before returning, so tests may pass local entries and
  // maps by reference. Without a subscription map the change simply has no feed_title or
  // feed_site_url.
  SourceChange build(const FeedbinEntry& entry, const FeedbinSubscriptionMap* subscriptions = nullptr) {
    return awaitResult(changes->buildAdditionChange(entry, subscriptions, kCredentials));
  }

  // Members are built top to bottom and destroyed in reverse, and the order matters: settings
  // needs files, clock needs executor, and the client, which points at http and the logger, must
  // go before them. Keep changes last and client just above it.
  testing_support::TempDir files;
  platform::UserDefaults settings;
  std::unique_ptr<LogManager> logger;
  platform::ManualExecutor executor;
  platform::ManualClock clock;
  LocalHttpServer feedbin;
  platform::HttpClient http;
  std::unique_ptr<FeedbinClient> client;
  std::unique_ptr<FeedbinEntryChanges> changes;
};

TEST_F(FeedbinEntryChangesTest, AnAdditionCarriesTheEntryFieldsItsTextAndItsTimes) {
  FeedbinEntry entry;
  entry.id = 42;
  entry.feedID = 7;
  entry.title = "  A title \n";
  entry.url = "https://www.example.com/x";
  entry.author = "Ann";
  entry.content = "<p>Hello <b>world</b></p>";
  entry.summary = "<p>Summary</p>";
  // Published and created times differ on purpose: the change must take its timestamp from the
  // published one, milliseconds included, though both are written to the metadata.
  entry.published = at(0, 123);
  entry.createdAt = at(60);
  // The map is keyed by feed id, so key 7 has to equal entry.feedID for the feed's title and site
  // address to be found.
  const FeedbinSubscriptionMap subscriptions = {
      {7, FeedbinSubscription{1, 7, "The Feed", "https://f.example/rss", "https://f.example"}}};

  const SourceChange change = build(entry, &subscriptions);
  EXPECT_EQ(change.type, SourceChangeType::added());
  EXPECT_EQ(change.path, "feedbin:42");
  EXPECT_EQ(change.timestamp, at(0, 123));
  // The raw title is kept as it came, while display_name is the trimmed one. word_count is taken
  // from the cleaned content, "Hello world", so it is 2 and the tags don't count.
  const Json expected = {
      {"itemId", "feedbin:42"},
      {"feedbin_entry_id", 42},
      {"feedbin_feed_id", 7},
      {"original_url", "https://www.example.com/x"},
      {"title", "  A title \n"},
      {"author", "Ann"},
      {"summary", "<p>Summary</p>"},
      {"word_count", 2},
      {"display_name", "A title"},
      {"content", "Hello world"},
      {"published_at", "2024-01-02T03:04:05.123Z"},
      {"created_at", "2024-01-02T03:05:05.000Z"},
      {"feed_title", "The Feed"},
      {"feed_site_url", "https://f.example"},
  };
  // Compares the whole object, so an extra key fails as much as a missing one. A successful build
  // therefore leaves no pending mark behind.
  EXPECT_EQ(change.metadata, expected);
}

TEST_F(FeedbinEntryChangesTest, MissingFieldsFallBackToTheHostTheIdAndTheClock) {
  struct Case {
    const char* name;
    FeedbinEntry entry;
    std::string displayName;
  };
  FeedbinEntry blankTitle;
  blankTitle.id = 3;
  blankTitle.title = "   ";
  blankTitle.url = "https://www.example.com/x";
  FeedbinEntry bare;
  bare.id = 17;
  const std::vector<Case> cases = {{"blank title", blankTitle, "example.com"},
                                   {"nothing", bare, "Feedbin Article #17"}};
  for (const Case& c : cases) {
    const SourceChange change = build(c.entry);
    EXPECT_EQ(change.path, "feedbin:" + std::to_string(c.entry.id)) << c.name;
    EXPECT_EQ(change.timestamp, at(3600)) << c.name;
    const Json& metadata = *change.metadata;
    EXPECT_EQ(metadata["display_name"], c.displayName) << c.name;
    EXPECT_EQ(metadata["content"], "") << c.name;
    EXPECT_EQ(metadata["word_count"], 0) << c.name;
    EXPECT_EQ(metadata["author"], "") << c.name;
    // The feed id is written as null when absent, unlike the keys below, which are left out.
    // contains() comes first because reading an absent key of a const Json object with [] is
    // undefined.
    EXPECT_TRUE(metadata.contains("feedbin_feed_id") && metadata["feedbin_feed_id"].is_null()) << c.name;
    for (const char* key : {"published_at", "created_at", "feed_title", "feed_site_url"}) {
      EXPECT_FALSE(metadata.contains(key)) << c.name << " " << key;
    }
    // Ten is the full set of fourteen keys from the test above less the four optional ones, so a
    // new unconditional key has to be counted here.
    EXPECT_EQ(metadata.size(), 10u) << c.name;
  }

  // Only a creation time: it stamps the change. A feed outside the map adds no feed keys.
  FeedbinEntry created = bare;
  created.createdAt = at(5);
  created.feedID = 99;
  const FeedbinSubscriptionMap subscriptions = {
      {7, FeedbinSubscription{1, 7, "T", std::nullopt, std::nullopt}}};
  const SourceChange change = build(created, &subscriptions);
  EXPECT_EQ(change.timestamp, at(5));
  // The feed id comes from the entry itself, so it is kept even when no subscription matches it.
  EXPECT_EQ((*change.metadata)["feedbin_feed_id"], 99);
  EXPECT_FALSE(change.metadata->contains("published_at"));
  EXPECT_FALSE(change.metadata->contains("feed_title"));

  // A subscription without a site address gives its title only.
  created.feedID = 7;
  const SourceChange titled = build(created, &subscriptions);
  EXPECT_EQ((*titled.metadata)["feed_title"], "T");
  EXPECT_FALSE(titled.metadata->contains("feed_site_url"));
}

TEST_F(FeedbinEntryChangesTest, TheExtractedArticleIsTheTextAndAFailedFetchFallsBackSilently) {
  FeedbinEntry entry;
  entry.id = 5;
  entry.content = "<p>Own content</p>";
  // Proves that the summary is not used as a source for content: neither a successful fetch nor a
  // fallback below may produce it.
  entry.summary = "never the text";

  entry.extractedContentURL = "http://feedbin.example/extract/ok.json";
  SourceChange change = build(entry);
  EXPECT_EQ((*change.metadata)["content"], "Extracted article text");
  EXPECT_EQ((*change.metadata)["word_count"], 3);
  // An assertion that stops the test, because back() on the next line is undefined when nothing
  // was received.
  ASSERT_EQ(feedbin.receivedCount(), 1u);
  EXPECT_EQ(feedbin.received().back().headers.count("Authorization"), 1u);

  struct Case {
    const char* name;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"server error", "http://feedbin.example/extract/broken.json"},
      {"nobody there", "http://nowhere.example/extract.json"},
      {"this machine", feedbin.url("/extract/ok.json")},
      {"not an address", "not a url"},
      {"none", std::nullopt},
  };
  for (const Case& c : cases) {
    entry.extractedContentURL = c.address;
    ::testing::internal::CaptureStdout();
    change = build(entry);
    // Ends the capture before the expectations run, so their own failure output still reaches the
    // console.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ((*change.metadata)["content"], "Own content") << c.name;
    // "rror" matches both "Error" and "error".
    EXPECT_EQ(printed.find("rror"), std::string::npos) << c.name << ": " << printed;
  }
  // One request for ok.json and one for broken.json. The other four cases must fall back without
  // reaching the server, and the 500 must not be retried within the same build.
  EXPECT_EQ(feedbin.receivedCount(), 2u);
}

// An article is the entry's text only as its content coding and its character set read it; an
// answer that decodes past the byte bound, is in a coding that is not undone, or is no text keeps
// the entry's own content, and is not tried again at the next sync: it would come the same.
TEST_F(FeedbinEntryChangesTest, AnArticleIsReadAsItsCodingAndCharsetSayOrLeftForGood) {
  using testing_support::compressed;
  using testing_support::Compression;
  // The handler runs later, when the server is asked, so it copies path, type, coding and body;
  // references to these parameters would dangle by then. An empty coding leaves the
  // Content-Encoding header out altogether.
  const auto answer = [this](const std::string& path, const std::string& contentType,
                             const std::string& coding, const std::string& body) {
    feedbin.routes().Get(path, [=](const httplib::Request&, httplib::Response& response) {
      if (!coding.empty()) response.set_header("Content-Encoding", coding);
      response.set_content(body, contentType);
    });
  };
  answer("/extract/json.gz", "application/json", "gzip",
         compressed(R"({"content": "<p>A packed article</p>"})", Compression::gzip));
  // x-gzip is the older alias of gzip. This answer is also an HTML page, not JSON, so the article
  // is read from the page itself and not from a "content" field.
  answer("/extract/page.gz", "text/html", "x-gzip",
         compressed("<html><body><p>A packed page</p></body></html>", Compression::gzip));
  // HTTP's "deflate" means the zlib format, hence Compression::zlib. The coding has to be undone
  // before the charset is applied: the four bytes in the paragraph are 日本 in Shift_JIS and are not
  // valid UTF-8.
  answer("/extract/sjis", "text/html; charset=shift_jis", "deflate",
         compressed("<html><body><p>\x93\xfa\x96\x7b</p></body></html>", Compression::zlib));
  // Decodes to 1,048,576 bytes more than the limit while the compressed body stays small, so the
  // limit must be measured on decoded bytes, not on what was transferred.
  answer("/extract/bomb", "application/json", "gzip",
         testing_support::gzipBomb(FeedbinClient::kMaximumAnswerBytes + (1 << 20)));
  answer("/extract/brotli", "text/html", "br", "\x1b\x03\x00\xf8\xa5");
  // The explicit length of 16 is needed because the bytes contain zeros; built from the literal
  // alone, the string would stop after the first 8.
  answer("/extract/png", "text/html", "", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // No charset is declared, and a lone 0xE9 before "<" is not valid UTF-8, so the text can't be
  // read with confidence and the entry's own content stays.
  answer("/extract/latin1", "text/html", "", "<p>caf\xe9</p>");

  FeedbinEntry entry;
  entry.id = 8;
  entry.content = "<p>Own content</p>";
  const std::vector<std::pair<std::string, std::string>> read = {{"/extract/json.gz", "A packed article"},
                                                                 {"/extract/page.gz", "A packed page"},
                                                                 {"/extract/sjis", "日本"}};
  for (const auto& [path, text] : read) {
    entry.extractedContentURL = "http://feedbin.example" + path;
    const SourceChange change = build(entry);
    EXPECT_EQ((*change.metadata)["content"], text) << path;
  }
  for (const std::string path : {"/extract/bomb", "/extract/brotli", "/extract/png", "/extract/latin1"}) {
    entry.extractedContentURL = "http://feedbin.example" + path;
    const SourceChange change = build(entry);
    EXPECT_EQ((*change.metadata)["content"], "Own content") << path;
    EXPECT_FALSE(FeedbinEntryChanges::isContentPending(change)) << path;
  }
}

// An address ending in a dot names the host without it: one that is not public is refused at the
// first sync, never left pending for the next (the lookup of the dotted name used to find nothing).
TEST_F(FeedbinEntryChangesTest, AnArticleAddressEndingInADotIsJudgedAsItsHost) {
  FeedbinClient::Options options;
  options.http = &http;
  options.logger = logger.get();
  // Declared before ownClient, whose resolver holds a reference to it, so it outlives the client.
  std::vector<std::string> lookedUp;
  options.hostAddressResolver = [&lookedUp](const std::string& host) -> std::vector<IPAddress> {
    lookedUp.push_back(host);
    if (host == "own.test") return {*IPAddress::parse("127.0.0.1")};
    return {};
  };
  FeedbinClient ownClient(*Url::parse("http://feedbin.example/v2"), options);
  FeedbinEntryChanges ownChanges(ownClient, clock);

  FeedbinEntry entry;
  entry.id = 9;
  entry.content = "<p>Own content</p>";
  for (const std::string address : {"http://own.test./a", "http://127.0.0.1./a", "http://10.1.2.3./a"}) {
    entry.extractedContentURL = address;
    const SourceChange change = awaitResult(ownChanges.buildAdditionChange(entry, nullptr, kCredentials));
    EXPECT_EQ((*change.metadata)["content"], "Own content") << address;
    EXPECT_FALSE(FeedbinEntryChanges::isContentPending(change)) << address;
  }
  // The name was looked up once and without its dot. The two numeric addresses never reach the
  // resolver: they are judged as addresses even with the dot at the end.
  EXPECT_EQ(lookedUp, std::vector<std::string>{"own.test"});

  // A change an earlier sync left pending on such an address waits for nothing.
  SourceChange stored = changes->deletionChange(9);
  (*stored.metadata)[FeedbinEntryChanges::kContentPendingKey] = true;
  (*stored.metadata)[FeedbinEntryChanges::kExtractedContentURLKey] = "http://192.168.0.1./a";
  EXPECT_FALSE(FeedbinEntryChanges::isContentPending(stored));
  (*stored.metadata)[FeedbinEntryChanges::kExtractedContentURLKey] = "http://articles.test./a";
  // A name can't be ruled out by its text alone, so here the mark stands and the article is still
  // waited for.
  EXPECT_TRUE(FeedbinEntryChanges::isContentPending(stored));
  EXPECT_EQ(feedbin.receivedCount(), 0u);
}

// What a failed article fetch means for the next sync: a failure that may pass (no answer, a cut
// one, a server busy or failing, a sync cancelled meanwhile) leaves the article pending, with the
// wait the host asked for; one that cannot pass ends its tries.
TEST(FeedbinEntryChangesArticleFailures, EachFailureEitherMayPassOrEndsTheTries) {
  using Outcome = FeedbinEntryChanges::ArticleTry::Outcome;
  using Code = platform::UrlError::Code;
  struct Case {
    std::string name;
    std::exception_ptr error;
    Outcome outcome;
    std::optional<double> retryAfter;
  };
  // Failures are wrapped as exception pointers because that is what articleFailure takes; it sorts
  // them by the type and code inside.
  const auto url = [](Code code) { return std::make_exception_ptr(platform::UrlError(code)); };
  const auto status = [](int code, std::optional<double> retryAfter = std::nullopt) {
    return std::make_exception_ptr(FeedbinClientError::server(code, std::nullopt, retryAfter));
  };
  // Among HTTP statuses, 408, 429 and the listed 5xx codes may pass; 302 and the other 4xx codes
  // end the tries. Certificates split too: an untrusted one may pass, one for another host may
  // not. A wait is reported only with a passing outcome, so 503 keeps its 120 while 410 loses its
  // 60. An exception of an unknown type ends the tries, so an unexpected error can't cause endless
  // fetching.
  const std::vector<Case> cases = {
      {"no answer in time", url(Code::timedOut), Outcome::passing, std::nullopt},
      {"a cut answer", url(Code::networkConnectionLost), Outcome::passing, std::nullopt},
      {"no connection", url(Code::cannotConnectToHost), Outcome::passing, std::nullopt},
      {"no such host now", url(Code::cannotFindHost), Outcome::passing, std::nullopt},
      {"offline", url(Code::notConnectedToInternet), Outcome::passing, std::nullopt},
      {"a failed handshake", url(Code::secureConnectionFailed), Outcome::passing, std::nullopt},
      {"an untrusted certificate", url(Code::serverCertificateUntrusted), Outcome::passing, std::nullopt},
      {"an answer that is no HTTP", url(Code::badServerResponse), Outcome::passing, std::nullopt},
      {"a cancelled transfer", url(Code::cancelled), Outcome::passing, std::nullopt},
      {"a cancelled sync", std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
       Outcome::passing, std::nullopt},
      {"503 with a wait", status(503, 120), Outcome::passing, 120},
      {"500", status(500), Outcome::passing, std::nullopt},
      {"502", status(502), Outcome::passing, std::nullopt},
      {"504", status(504), Outcome::passing, std::nullopt},
      {"408", status(408), Outcome::passing, std::nullopt},
      {"429 with a wait", std::make_exception_ptr(FeedbinClientError::rateLimited(30)), Outcome::passing, 30},
      {"the parser away", std::make_exception_ptr(HtmlParserUnavailable("away")), Outcome::passing,
       std::nullopt},
      {"a redirect chain past its bound", url(Code::httpTooManyRedirects), Outcome::ended, std::nullopt},
      {"a certificate for another host", url(Code::serverCertificateHostMismatch), Outcome::ended,
       std::nullopt},
      {"a redirect to no web address", url(Code::unsupportedURL), Outcome::ended, std::nullopt},
      {"an address no request is made of", url(Code::badURL), Outcome::ended, std::nullopt},
      {"a coding not read", url(Code::cannotDecodeContentData), Outcome::ended, std::nullopt},
      {"404", std::make_exception_ptr(FeedbinClientError::notFound()), Outcome::ended, std::nullopt},
      {"401", std::make_exception_ptr(FeedbinClientError::unauthorized()), Outcome::ended, std::nullopt},
      {"400", status(400), Outcome::ended, std::nullopt},
      {"410, whatever wait it names", status(410, 60), Outcome::ended, std::nullopt},
      {"451", status(451), Outcome::ended, std::nullopt},
      {"a redirect that reached the client", status(302), Outcome::ended, std::nullopt},
      {"an answer that is no article", std::make_exception_ptr(FeedbinClientError::invalidResponse()),
       Outcome::ended, std::nullopt},
      {"an answer past the bound", std::make_exception_ptr(FeedbinClientError::tooLarge(16)), Outcome::ended,
       std::nullopt},
      {"an address refused for good",
       std::make_exception_ptr(FeedbinClientError::addressRefused("http://10.0.0.1:80", "private network")),
       Outcome::ended, std::nullopt},
      {"anything else", std::make_exception_ptr(std::runtime_error("odd")), Outcome::ended, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedbinEntryChanges::ArticleTry tried = FeedbinEntryChanges::articleFailure(c.error);
    EXPECT_EQ(tried.outcome, c.outcome);
    EXPECT_EQ(tried.retryAfter, c.retryAfter);
  }
}

// A deletion has just the id to go on, so its time comes from the clock and its metadata holds two
// keys. Its path must equal the one the addition used, "feedbin:42", for both to name the same
// item.
TEST_F(FeedbinEntryChangesTest, ADeletionNamesTheEntryAndIsStampedNow) {
  const SourceChange change = changes->deletionChange(42);
  EXPECT_EQ(change.type, SourceChangeType::deleted());
  EXPECT_EQ(change.path, "feedbin:42");
  EXPECT_EQ(change.timestamp, at(3600));
  EXPECT_EQ(change.metadata, Json({{"itemId", "feedbin:42"}, {"feedbin_entry_id", 42}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
