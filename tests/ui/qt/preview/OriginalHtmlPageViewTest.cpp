// The original preview's pages against a real server on 127.0.0.1, which the pages reach by a public
// name ("images.example", which the test's resolver gives a public address): an HTML page's images
// come without cookies, a referrer or the environment's proxy, a body above the bound is cut off
// and left out, a redirect is not followed, other schemes and a view without a client never fetch,
// and an image on this machine or its networks, by address or by a name that resolves there, is
// never asked for; a Markdown page fetches only when given a client, once per address.
#include "ui/qt/preview/OriginalHtmlPageView.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QTextDocument>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/IPAddress.h"
#include "platform/AtomicFile.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/EncodedImages.h"
#include "support/FileOpenWatch.h"
#include "support/LocalHttpServer.h"
#include "support/MainQueueTestSupport.h"
#include "support/SvgReferenceTrap.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/preview/OriginalPreviewModes.h"
#include "ui/qt/markdown/MissingImage.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class HtmlPageQuietOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

class HtmlPageNoLookups final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

std::string htmlPagePng() { return testing_support::encodedImage(4, 3, Qt::blue); }

class OriginalHtmlPageViewTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  OriginalHtmlPageViewTest() {
    testing_support::qtApplication();
    server.routes().Get("/a.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(htmlPagePng(), "image/png");
    });
    server.routes().Get("/big.png", [](const httplib::Request&, httplib::Response& response) {
      std::string body = htmlPagePng();
      body.resize(OriginalHtmlPageView::kMaxRemoteImageBytes + 1, '\0');
      response.set_content(body, "image/png");
    });
    server.routes().Get("/moved.png", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(publicUrl("/a.png"));
    });
    services.remoteImageReach.resolveHost = [this](const std::string& host) -> std::vector<IPAddress> {
      ++hostLookups[host];
      if (host == "images.example") return {*IPAddress::parse("203.0.113.9")};
      if (host == "rebind.example") return {*IPAddress::parse("127.0.0.1")};
      if (host == "lan.example") return {*IPAddress::parse("192.168.1.20")};
      return {};
    };
    // Every name the pages use would reach the server, were it asked.
    for (const char* host : {"images.example", "rebind.example", "lan.example"})
      services.remoteImageReach.connectTo.push_back({host, server.port(), "127.0.0.1", server.port()});
  }
  // The server's address by its public name.
  std::string publicUrl(const std::string& path) const {
    return "http://images.example:" + std::to_string(server.port()) + path;
  }
  // A Markdown note shown and laid out, which asks for its images then.
  std::unique_ptr<MarkdownView> note(const std::string& text, const MarkdownView::Services& given) {
    std::unique_ptr<MarkdownView> view;
    onMain([&] {
      view = std::make_unique<MarkdownView>(MarkdownContent::markdown(text), MarkdownConfiguration{}, given);
      view->resize(400, 300);
      view->show();
      (void)view->document()->documentLayout()->documentSize();
    });
    return view;
  }
  // Whether the page shows the server's picture for the address.
  static bool showsServedImage(const QTextBrowser& view, const std::string& address) {
    const QUrl name(QString::fromStdString(address));
    return view.document()->resource(QTextDocument::ImageResource, name).value<QImage>().size() ==
           QSize(4, 3);
  }
  std::string urlAt(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }
  std::unique_ptr<OriginalHtmlPageView> page(const std::string& body, platform::HttpClient* client) {
    std::unique_ptr<OriginalHtmlPageView> view;
    onMain([&] {
      view = std::make_unique<OriginalHtmlPageView>(styledHTML(body), services, client);
      view->resize(400, 300);
      view->show();
      // Images are asked for as the page is laid out.
      (void)view->document()->documentLayout()->documentSize();
    });
    return view;
  }

  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  ScrollStateController scrollState{{&main, &center, &clock, &logger}};
  HtmlPageQuietOpening opening;
  HtmlPageNoLookups lookups;
  MarkdownView::Services services{center, opening, lookups, scrollState, main, clock};
  testing_support::LocalHttpServer server;
  platform::HttpClient client;
  std::map<std::string, int> hostLookups;
};

TEST_F(OriginalHtmlPageViewTest, RemoteImagesWithoutCookiesOrReferrerOrProxyWithinTheBound) {
  // A proxy the environment names is never asked: it would look the host up past the check.
  testing_support::LocalHttpServer proxy;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const std::string body = "<p>Text</p><img src=\"" + publicUrl("/a.png") + "\"><img src=\"" +
                           publicUrl("/big.png") + "\"><img src=\"" + publicUrl("/moved.png") +
                           "\"><img src=\"ftp://127.0.0.1/x.png\">";
  auto view = page(body, &client);
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return view->remoteImagesShown() + view->remoteImagesFailed() == 3; }))
      << view->remoteImagesShown() << " " << view->remoteImagesFailed() << " " << server.receivedCount();
  EXPECT_EQ(view->remoteImagesShown(), 1);
  EXPECT_EQ(view->remoteImagesFailed(), 2);
  const QVariant shown = view->document()->resource(QTextDocument::ImageResource,
                                                    QUrl(QString::fromStdString(publicUrl("/a.png"))));
  EXPECT_EQ(shown.value<QImage>().size(), QSize(4, 3));
  // The redirect's target was never asked for; no request carried a cookie or a referrer.
  const auto received = server.received();
  EXPECT_EQ(received.size(), 3u);
  for (const auto& request : received) {
    EXPECT_EQ(request.headers.count("Cookie"), 0u) << request.path;
    EXPECT_EQ(request.headers.count("Referer"), 0u) << request.path;
  }
  EXPECT_EQ(proxy.receivedCount(), 0u);
  // One host, looked up once for its three images.
  EXPECT_EQ(hostLookups["images.example"], 1);
  ::unsetenv("http_proxy");
  onMain([&] { view.reset(); });
}

// A note names services of this machine and its network: by address, by "localhost", or by a name
// that resolves there (as a name can be made to, after a first answer elsewhere). None is asked;
// each image is missing, as a failed one is.
TEST_F(OriginalHtmlPageViewTest, ImagesOnThisMachineOrItsNetworksAreNeverAskedFor) {
  const std::vector<std::string> addresses = {
      server.url("/a.png"),
      "http://localhost:" + std::to_string(server.port()) + "/a.png",
      "http://[::1]:" + std::to_string(server.port()) + "/a.png",
      "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/a.png",
      "http://0.0.0.0:" + std::to_string(server.port()) + "/a.png",
      urlAt("rebind.example", "/a.png"),
      urlAt("lan.example", "/a.png"),
      urlAt("nowhere.example", "/a.png"),
  };
  std::string body = "<p>Text</p>";
  for (const std::string& address : addresses) body += "<img src=\"" + address + "\">";
  auto view = page(body, &client);
  ASSERT_TRUE(testing_support::driveUntil(manual,
                                          [&] {
                                            return view->remoteImagesShown() + view->remoteImagesFailed() ==
                                                   static_cast<int>(addresses.size());
                                          }))
      << view->remoteImagesShown() << " " << view->remoteImagesFailed();
  EXPECT_EQ(view->remoteImagesShown(), 0);
  EXPECT_EQ(server.receivedCount(), 0u);

  // A Markdown note is held to the same rule.
  MarkdownView::Services fetching = services;
  fetching.remoteImages = &client;
  std::unique_ptr<MarkdownView> markdown =
      note("![a](" + server.url("/a.png") + ") ![b](" + urlAt("rebind.example", "/a.png") + ") ![c](" +
               publicUrl("/a.png") + ")",
           fetching);
  ASSERT_TRUE(
      testing_support::driveUntil(manual, [&] { return showsServedImage(*markdown, publicUrl("/a.png")); }));
  manual.runUntilIdle();
  EXPECT_EQ(server.receivedCount(), 1u);
  onMain([&] {
    view.reset();
    markdown.reset();
  });
}

// Qt reads an image's name as a file path of its own whenever a page gets no picture for it. A page
// naming a local file, or a remote image on its way or refused, has no file read: not the file it
// names (a FIFO there would hold the window's thread), nor what its address names from the working
// folder ("http:/host:port/a.png"); each shows as missing until its picture comes.
TEST_F(OriginalHtmlPageViewTest, NoImageNameIsReadAsAFile) {
  testing_support::TempDir named;
  platform::writeFileAtomically(named / "probe.png", htmlPagePng());
  testing_support::FileOpenWatch namedWatch(named.path());
  testing_support::TempDir working;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(working.path());
  const std::string port = std::to_string(server.port());
  const std::filesystem::path pending = working.path() / "http:" / ("images.example:" + port);
  const std::filesystem::path refused = working.path() / "http:" / ("127.0.0.1:" + port);
  for (const std::filesystem::path& folder : {pending, refused}) {
    std::filesystem::create_directories(folder);
    platform::writeFileAtomically(folder / "a.png", htmlPagePng());
  }
  testing_support::FileOpenWatch pendingWatch(pending);
  testing_support::FileOpenWatch refusedWatch(refused);

  auto view = page("<img src=\"" + (named / "probe.png").string() + "\"><img src=\"file://" +
                       (named / "probe.png").string() + "\"><img src=\"" + publicUrl("/a.png") +
                       "\"><img src=\"" + server.url("/a.png") + "\">",
                   &client);
  onMain([&] { (void)view->grab(); });
  const QUrl refusedImage(QString::fromStdString(server.url("/a.png")));
  EXPECT_EQ(view->document()->resource(QTextDocument::ImageResource, refusedImage).value<QImage>(),
            missingImagePicture());
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return view->remoteImagesShown() + view->remoteImagesFailed() == 2; }));
  onMain([&] { (void)view->grab(); });
  EXPECT_EQ(view->remoteImagesShown(), 1);
  EXPECT_TRUE(namedWatch.opened().empty());
  EXPECT_TRUE(pendingWatch.opened().empty());
  EXPECT_TRUE(refusedWatch.opened().empty());
  std::filesystem::current_path(previous);
  onMain([&] { view.reset(); });
}

// A public host's answers are SVG naming a FIFO and a picture on this machine: the one it calls SVG
// is drawn off the window's thread with its own square alone, the one it calls a PNG is not drawn;
// nothing named is opened.
TEST_F(OriginalHtmlPageViewTest, ARemoteSvgIsDrawnWithoutWhatItNames) {
  testing_support::SvgReferenceTrap trap;
  ASSERT_TRUE(trap.ready());
  const std::string svg = trap.svg();
  server.routes().Get("/drawing.svg", [svg](const httplib::Request&, httplib::Response& response) {
    response.set_content(svg, "image/svg+xml; charset=utf-8");
  });
  server.routes().Get("/photo.png", [svg](const httplib::Request&, httplib::Response& response) {
    response.set_content(svg, "image/png");
  });
  auto view =
      page("<img src=\"" + publicUrl("/drawing.svg") + "\"><img src=\"" + publicUrl("/photo.png") + "\">",
           &client);
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return view->remoteImagesShown() + view->remoteImagesFailed() == 2; }));
  EXPECT_EQ(view->remoteImagesShown(), 1);
  const QVariant drawn = view->document()->resource(QTextDocument::ImageResource,
                                                    QUrl(QString::fromStdString(publicUrl("/drawing.svg"))));
  EXPECT_TRUE(testing_support::SvgReferenceTrap::showsOnlyItsOwnSquare(drawn.value<QImage>()));
  EXPECT_FALSE(trap.anythingOpened());
  onMain([&] { view.reset(); });
}

TEST_F(OriginalHtmlPageViewTest, MarkdownPagesFetchOnlyWithAClient) {
  const std::string text = "Before ![pic](" + publicUrl("/a.png") + ") after";
  std::unique_ptr<MarkdownView> quiet = note(text, services);
  manual.runUntilIdle();
  EXPECT_EQ(server.receivedCount(), 0u);
  // Without a client the image stays a link to its address.
  EXPECT_NE(quiet->toHtml().indexOf(QStringLiteral("[Image: pic]")), -1);

  MarkdownView::Services fetching = services;
  fetching.remoteImages = &client;
  std::unique_ptr<MarkdownView> view = note(text, fetching);
  ASSERT_TRUE(
      testing_support::driveUntil(manual, [&] { return showsServedImage(*view, publicUrl("/a.png")); }));
  EXPECT_EQ(server.receivedCount(), 1u);
  // A render of another text keeps the arrived image without a second request.
  onMain([&] { view->setContent(MarkdownContent::markdown(text + " again")); });
  (void)view->document()->documentLayout()->documentSize();
  manual.runUntilIdle();
  EXPECT_EQ(server.receivedCount(), 1u);
  onMain([&] {
    quiet.reset();
    view.reset();
  });
}

TEST_F(OriginalHtmlPageViewTest, WithoutAClientNothingIsFetched) {
  auto view = page("<img src=\"" + server.url("/a.png") + "\">", nullptr);
  manual.runUntilIdle();
  EXPECT_EQ(server.receivedCount(), 0u);
  EXPECT_EQ(view->remoteImagesShown() + view->remoteImagesFailed(), 0);
  onMain([&] { view.reset(); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
