// The original preview's pages against a real server on 127.0.0.1: an HTML page's images come
// without cookies or a referrer, a body above the bound is cut off and left out, a redirect is not
// followed, other schemes and a view without a client never fetch; a Markdown page fetches only
// when given a client, once per address.
#include "ui/qt/preview/OriginalHtmlPageView.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QImage>
#include <QTextDocument>

#include <string>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/LocalHttpServer.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/preview/OriginalPreviewModes.h"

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

std::string htmlPagePng() {
  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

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
      response.set_redirect(server.url("/a.png"));
    });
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
};

TEST_F(OriginalHtmlPageViewTest, RemoteImagesWithoutCookiesOrReferrerWithinTheBound) {
  const std::string body = "<p>Text</p><img src=\"" + server.url("/a.png") + "\"><img src=\"" +
                           server.url("/big.png") + "\"><img src=\"" + server.url("/moved.png") +
                           "\"><img src=\"ftp://127.0.0.1/x.png\">";
  auto view = page(body, &client);
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return view->remoteImagesShown() + view->remoteImagesFailed() == 3; }))
      << view->remoteImagesShown() << " " << view->remoteImagesFailed() << " " << server.receivedCount();
  EXPECT_EQ(view->remoteImagesShown(), 1);
  EXPECT_EQ(view->remoteImagesFailed(), 2);
  const QVariant shown = view->document()->resource(QTextDocument::ImageResource,
                                                    QUrl(QString::fromStdString(server.url("/a.png"))));
  EXPECT_EQ(shown.value<QImage>().size(), QSize(4, 3));
  // The redirect's target was never asked for; no request carried a cookie or a referrer.
  const auto received = server.received();
  EXPECT_EQ(received.size(), 3u);
  for (const auto& request : received) {
    EXPECT_EQ(request.headers.count("Cookie"), 0u) << request.path;
    EXPECT_EQ(request.headers.count("Referer"), 0u) << request.path;
  }
  onMain([&] { view.reset(); });
}

TEST_F(OriginalHtmlPageViewTest, MarkdownPagesFetchOnlyWithAClient) {
  const std::string text = "Before ![pic](" + server.url("/a.png") + ") after";
  MarkdownConfiguration configuration;
  std::unique_ptr<MarkdownView> quiet;
  onMain([&] {
    quiet = std::make_unique<MarkdownView>(MarkdownContent::markdown(text), configuration, services);
    quiet->resize(400, 300);
    quiet->show();
    (void)quiet->document()->documentLayout()->documentSize();
  });
  manual.runUntilIdle();
  EXPECT_EQ(server.receivedCount(), 0u);
  // Without a client the image stays a link to its address.
  EXPECT_NE(quiet->toHtml().indexOf(QStringLiteral("[Image: pic]")), -1);

  MarkdownView::Services fetching = services;
  fetching.remoteImages = &client;
  std::unique_ptr<MarkdownView> view;
  onMain([&] {
    view = std::make_unique<MarkdownView>(MarkdownContent::markdown(text), configuration, fetching);
    view->resize(400, 300);
    view->show();
    (void)view->document()->documentLayout()->documentSize();
  });
  const QUrl address(QString::fromStdString(server.url("/a.png")));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] {
    return !view->document()->resource(QTextDocument::ImageResource, address).value<QImage>().isNull();
  }));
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
