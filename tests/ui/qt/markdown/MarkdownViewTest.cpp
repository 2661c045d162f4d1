// The Markdown view under the offscreen platform: it renders only on a change and keeps the scroll
// position otherwise, shows outside markup as text, routes clicks (with their modifiers) to the
// link policy without navigating, offers the citation menu only with a select notice, serves
// images only through its own rules (never the document's file reading), and reports wheel and
// scroll-bar scrolling but not programmatic scrolling.
#include "ui/qt/markdown/MarkdownView.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/AtomicFile.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/EncodedImages.h"
#include "support/MainQueueTestSupport.h"
#include "support/SvgReferenceTrap.h"
#include "support/TempDir.h"
#include "ui/ItemOpening.h"
#include "ui/qt/markdown/MissingImage.h"
#include "ui/qt/markdown/ScrollEventGateAttachment.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Source = ScrollStateController::Source;

// Keeps what the view asks to open instead of opening it, so a test compares the two vectors after
// a click. Every web address counts as openable here, so that check never decides a test's
// outcome.
class RecordingOpening final : public ItemOpening {
 public:
  std::vector<std::int64_t> items;
  std::vector<std::string> addresses;
  void openItem(std::int64_t itemId) override { items.push_back(itemId); }
  void openAddress(const Url& url, std::string_view) override { addresses.push_back(url.absoluteString()); }
  bool isOpenableWebAddress(const Url&) const override { return true; }
};

// Finds no item for any UUID or alias and completes without suspending. A citation in these tests
// therefore has to carry its numeric item id, as in citation/42.
class NoItems final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

// The size is the mark to look for: a picture that comes back as 3 by 2 was decoded from these
// bytes.
QByteArray pngBytes(int width, int height) {
  return QByteArray::fromStdString(testing_support::encodedImage(width, height, Qt::red));
}

// The executors and the clock belong to the base class, which is constructed before the members,
// so the controller and the services below can already take references to them.
class MarkdownViewTest : public testing::Test, public testing_support::ManualMainQueueWorld {
 protected:
  // The application object has to exist before the first widget. Views are made only by the test
  // bodies, which run after this constructor, so the order holds.
  MarkdownViewTest() {
    testing_support::qtApplication();
    observations.push_back(center.addObserver(std::string(quorvelSummarySelectItemInTimeline),
                                              [this](const platform::Notification& notice) {
                                                selections.push_back(*notice.payloadAs<nlohmann::json>());
                                              }));
    // Both notices land in one list by name, so a test can check their order as well as their
    // number.
    for (std::string_view name : {quorvelScrollingBegan, quorvelScrollingEnded}) {
      observations.push_back(center.addObserver(
          std::string(name),
          [this](const platform::Notification& notice) { scrollNotices.push_back(notice.name); }));
    }
  }

  // The values are positional: no base address, no file root, not an error, then the scroll source
  // and the select notice. Tests copy the result and change a field, so that this difference is
  // the one reason for what follows.
  MarkdownView::Configuration summaryConfiguration() const {
    return {std::nullopt, std::nullopt, false, Source::summarySidebarDeclarativeScrollView,
            std::string(quorvelSummarySelectItemInTimeline)};
  }
  // Builds the view on the main queue and hands it to the caller. The pointer is filled through a
  // reference, so the block has to have run by the time onMain returns.
  std::unique_ptr<MarkdownView> makeView(
      const std::string& markdown, std::optional<MarkdownView::Configuration> configuration = std::nullopt) {
    std::unique_ptr<MarkdownView> view;
    onMain([&] {
      view = std::make_unique<MarkdownView>(MarkdownContent::markdown(markdown),
                                            configuration.value_or(summaryConfiguration()), services);
      // The small fixed size makes 200 paragraphs overflow the viewport, which gives the scroll
      // bar a range for the scrolling tests.
      view->resize(400, 300);
      view->show();
    });
    return view;
  }
  // The centre of the first character of the text in the view's viewport.
  QPoint positionOf(MarkdownView& view, const QString& text) {
    const int at = view.document()->toPlainText().indexOf(text);
    // This is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value. If the text is absent, at is -1 and the position becomes the start of the document.
    EXPECT_GE(at, 0) << text.toStdString();
    QTextCursor cursor(view.document());
    // Cursor positions lie between characters. For a word at offset 0, position 1 falls between
    // its first and second letters, which is inside the link and not on its edge.
    cursor.setPosition(at + 1);
    return view.cursorRect(cursor).center();
  }
  // The click goes to the viewport and not to the view, because cursorRect gives viewport
  // coordinates. Only the first occurrence of the text can be reached.
  void clickOn(MarkdownView& view, const QString& text, Qt::KeyboardModifiers modifiers = {}) {
    const QPoint at = positionOf(view, text);
    onMain([&] { QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, at); });
  }

  // The order of these members matters. The defaults use the folder, the logger uses the defaults,
  // the controller uses the center and the logger, and the services refer to everything the view
  // needs. Destruction runs the other way.
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  LogManager logger{defaults};
  platform::NotificationCenter center;
  ScrollStateController controller{{&main, &center, &clock, &logger}};
  RecordingOpening opening;
  NoItems lookup;
  MarkdownView::Services services{center, opening, lookup, controller, main, clock};
  // Held for the life of the fixture and declared after center, so the observations are destroyed
  // before the center they came from.
  std::vector<platform::NotificationCenter::Observation> observations;
  std::vector<nlohmann::json> selections;
  std::vector<std::string> scrollNotices;
};

TEST_F(MarkdownViewTest, RendersOnlyOnAChangeAndKeepsTheScrollPositionOtherwise) {
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "Paragraph " + std::to_string(i) + "\n\n";
  auto view = makeView(longText);
  EXPECT_EQ(view->renderCount(), 1);
  // Moves off the top so that the position has something to lose. The next two calls pass equal
  // content, first without and then with an equal configuration, and neither may render or move
  // the bar from 120.
  onMain([&] { view->verticalScrollBar()->setValue(120); });
  onMain([&] { view->setContent(MarkdownContent::markdown(longText)); });
  onMain([&] { view->setContent(MarkdownContent::markdown(longText), summaryConfiguration()); });
  EXPECT_EQ(view->renderCount(), 1);
  EXPECT_EQ(view->verticalScrollBar()->value(), 120);

  // The text stays the same and only the error flag differs, so the second render shows that the
  // configuration counts as a change too.
  MarkdownView::Configuration error = summaryConfiguration();
  error.isError = true;
  onMain([&] { view->setContent(MarkdownContent::markdown(longText), error); });
  EXPECT_EQ(view->renderCount(), 2);
  EXPECT_EQ(view->document()->begin().charFormat().foreground().color(),
            view->palette().color(QPalette::PlaceholderText))
      << "an error is drawn in the secondary colour";

  ScrollEventGateAttachment* firstGate = ScrollEventGateAttachment::attached(*view);
  ASSERT_NE(firstGate, nullptr);
  // A QPointer becomes null when its object is destroyed, so the old gate's end can be checked
  // without touching the raw pointer, which must not be used after the next change.
  QPointer<ScrollEventGateAttachment> watched(firstGate);
  // Starts from the error configuration, not the first one, so the scroll source is the only
  // difference and the count goes from 2 to 3.
  MarkdownView::Configuration moved = error;
  moved.scrollSource = Source::originalPreviewScrollView;
  onMain([&] { view->setContent(MarkdownContent::markdown(longText), moved); });
  EXPECT_EQ(view->renderCount(), 3);
  EXPECT_TRUE(watched.isNull()) << "the new gate released the old one";
  ASSERT_NE(ScrollEventGateAttachment::attached(*view), nullptr);
  EXPECT_EQ(ScrollEventGateAttachment::attached(*view)->gate().source(), Source::originalPreviewScrollView);
  // Exactly one attachment remains as a child, so changing the source again and again does not
  // pile up gates on the view.
  EXPECT_EQ(view->findChildren<ScrollEventGateAttachment*>().size(), 1);
}

TEST_F(MarkdownViewTest, OutsideMarkupShowsAsText) {
  auto view = makeView("<b>word</b> and </script>");
  EXPECT_TRUE(view->document()->toPlainText().contains(QStringLiteral("<b>word</b> and </script>")));
  const QTextBlock block = view->document()->begin();
  // Had the tag been taken as markup, the fragment holding "word" would have bold weight. The text
  // check alone would not show how it is drawn.
  for (auto it = block.begin(); !it.atEnd(); ++it)
    EXPECT_LT(it.fragment().charFormat().fontWeight(), QFont::Bold);
  // Plain text goes through the same view by another content kind. Trimming leaves out whitespace
  // around the text, which is not the point here.
  onMain([&] { view->setContent(MarkdownContent::plainText("<i>x</i>")); });
  EXPECT_EQ(view->document()->toPlainText().trimmed(), QStringLiteral("<i>x</i>"));
}

TEST_F(MarkdownViewTest, ClicksGoToThePolicyWithTheirModifiers) {
  auto view = makeView(
      "[cite](quorvel-chat-citation://citation/42?source=https%3A%2F%2Fa.example%2Fp) and "
      "[web](https://b.example/page) and [chat](tessaro://chat?session=1)");
  clickOn(*view, QStringLiteral("cite"));
  EXPECT_EQ(selections, (std::vector<nlohmann::json>{{{"itemId", 42}}}));
  clickOn(*view, QStringLiteral("cite"), Qt::ControlModifier);
  clickOn(*view, QStringLiteral("cite"), Qt::AltModifier);
  EXPECT_EQ(opening.addresses, (std::vector<std::string>{"https://a.example/p", "https://a.example/p"}));
  // Still one selection: the two clicks with a modifier opened the source and did not select as
  // well.
  EXPECT_EQ(selections.size(), 1u);
  clickOn(*view, QStringLiteral("web"));
  clickOn(*view, QStringLiteral("chat"));
  EXPECT_EQ(opening.addresses.back(), "https://b.example/page");
  // Two citation sources and one web page make three. The chat link was clicked last and added
  // nothing, so it does not reach openAddress.
  EXPECT_EQ(opening.addresses.size(), 3u);
  // An empty source shows that none of the five clicks made the view itself load an address.
  EXPECT_TRUE(view->source().isEmpty());
  EXPECT_EQ(view->renderCount(), 1) << "a click never reloads the page";
}

TEST_F(MarkdownViewTest, CitationMenuOnlyWithASelectNotice) {
  auto view = makeView("[1](quorvel-chat-citation://citation/42)");
  // The menu is built but never popped up. Triggering its actions directly avoids a nested event
  // loop that would wait for a user.
  std::unique_ptr<QMenu> menu;
  onMain([&] { menu = view->citationContextMenu(QStringLiteral("quorvel-chat-citation://citation/42")); });
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Open in Source"));
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Select in tessaro\u2019s Timeline"));
  onMain([&] { actions[1]->trigger(); });
  EXPECT_EQ(selections, (std::vector<nlohmann::json>{{{"itemId", 42}}}));
  // The first action opens the item by its id through openItem, unlike a click with a modifier,
  // which opens the source address.
  onMain([&] { actions[0]->trigger(); });
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(view->citationContextMenu(QStringLiteral("https://a.example")), nullptr);

  MarkdownView::Configuration silent = summaryConfiguration();
  // Without a notice name there is nothing to post for a selection, and the same citation address
  // that gave a menu above now gives none.
  silent.selectNotificationName.reset();
  onMain([&] {
    view->setContent(MarkdownContent::markdown("[1](quorvel-chat-citation://citation/42)"), silent);
  });
  EXPECT_EQ(view->citationContextMenu(QStringLiteral("quorvel-chat-citation://citation/42")), nullptr);
}

TEST_F(MarkdownViewTest, ImagesLoadOnlyThroughItsOwnRules) {
  namespace fs = std::filesystem;
  // The notes folder lies inside the temporary folder, so outside.png, one level up, is a real and
  // readable picture that is still beyond the root.
  const fs::path root = folder / "notes";
  fs::create_directories(root);
  const QByteArray png = pngBytes(3, 2);
  // Both files hold the same bytes, so only the location can explain why one is served and the
  // other is not. The space in the first name makes the link need %20, which has to be decoded
  // before the file is found.
  for (const fs::path& path : {root / "img 1.png", folder / "outside.png"}) {
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png);
  }
  MarkdownView::Configuration local = summaryConfiguration();
  local.baseURL = Url::parse(*fileURLText((root / "note.md").string()));
  // The root is given as the note's own address, not its folder, and the picture beside the note
  // must still be served.
  local.fileAccessRoot = local.baseURL;
  auto view = makeView("![pic](img%201.png)", local);
  const QString html = view->toHtml();
  const qsizetype at = html.indexOf(QStringLiteral("tessaro-local://"));
  ASSERT_GE(at, 0) << html.toStdString();
  // Cuts the rewritten image address out of the rendered HTML, from its scheme up to the closing
  // quote, so that the view is asked for exactly the address it wrote itself.
  const QString address = html.mid(at, html.indexOf(QLatin1Char('"'), at) - at);
  const QImage served = view->loadResource(QTextDocument::ImageResource, QUrl(address)).value<QImage>();
  EXPECT_EQ(served.size(), QSize(3, 2));

  // The path is encoded twice, once as a path and once as a query value, so a slash becomes %2F
  // and then %252F. This gives a well-formed local address whose only flaw is where it points.
  const QString outside = QStringLiteral("tessaro-local://file?path=") +
                          QString::fromStdString(percentEncoded(
                              percentEncoded((folder / "outside.png").string(), UrlCharacters::unreserved),
                              UrlCharacters::unreserved));
  // Every image it does not show is shown as missing, never as nothing, which Qt would read as a file.
  const QImage& missing = missingImagePicture();
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(outside)).value<QImage>(), missing);
  // This is the picture that was just served, now under a plain file address. Lying inside the
  // root is not enough; it has to be asked for through the local scheme.
  const QUrl fileAddress = QUrl::fromLocalFile(QString::fromStdString((root / "img 1.png").string()));
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, fileAddress).value<QImage>(), missing);
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("https://a.example/x.png")))
                .value<QImage>(),
            missing);
  // The document's own reading of files never runs either.
  onMain([&] { view->setHtml(QStringLiteral("<img src=\"%1\" />").arg(fileAddress.toString())); });
  EXPECT_EQ(view->document()->resource(QTextDocument::ImageResource, fileAddress).value<QImage>(), missing);

  const QString data = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(data)).value<QImage>().size(), QSize(3, 2));
  const QString svg =
      QStringLiteral("data:image/svg+xml;base64,") + QString::fromLatin1(QByteArray("<svg/>").toBase64());
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(svg)).value<QImage>(), missing);
  const QString oversized =
      QStringLiteral("data:image/png;base64,") +
      QString::fromLatin1(QByteArray(MarkdownView::kMaxDataImageBytes + 16, 'x').toBase64());
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(oversized)).value<QImage>(), missing);
  // Real PNG bytes under a GIF label are refused, so the declared type has to agree with the
  // content.
  const QString mislabelled = QStringLiteral("data:image/gif;base64,") + QString::fromLatin1(png.toBase64());
  EXPECT_EQ(view->loadResource(QTextDocument::ImageResource, QUrl(mislabelled)).value<QImage>(), missing);
}

// A note's images are SVG bytes naming a FIFO and a picture outside the note's folder. As a.svg
// the drawing comes from another thread with the SVG's own square alone; as photo.png nothing is
// drawn at all; nothing named is ever opened, and the window's thread never waits for a drawing.
TEST_F(MarkdownViewTest, AnSvgIsDrawnAwayFromTheWindowWithoutWhatItNames) {
  namespace fs = std::filesystem;
  testing_support::SvgReferenceTrap trap;
  ASSERT_TRUE(trap.ready());
  const fs::path root = folder / "notes";
  fs::create_directories(root);
  // The same SVG bytes go under both names, so any difference in the outcome comes from the
  // extension.
  for (const char* name : {"a.svg", "photo.png"}) platform::writeFileAtomically(root / name, trap.svg());
  MarkdownView::Configuration local = summaryConfiguration();
  local.baseURL = Url::parse(*fileURLText((root / "note.md").string()));
  local.fileAccessRoot = local.baseURL;
  const std::string note = "![a](a.svg) ![b](photo.png)";
  auto view = makeView(note, local);
  // Builds the address with the same double encoding as above. It has to equal the one the view
  // writes, because the document finds its resources by address.
  const auto address = [&](const std::string& name) {
    return QUrl(
        QStringLiteral("tessaro-local://file?path=") +
        QString::fromStdString(percentEncoded(
            percentEncoded((root / name).string(), UrlCharacters::unreserved), UrlCharacters::unreserved)));
  };
  const auto shown = [&](const std::string& name) {
    return view->document()->resource(QTextDocument::ImageResource, address(name)).value<QImage>();
  };
  // Asking for the size forces a full layout, during which the document requests its images. That
  // request is what sets the drawing going.
  onMain([&] { (void)view->document()->documentLayout()->documentSize(); });
  EXPECT_EQ(shown("a.svg"), missingImagePicture()) << "missing until it is drawn";
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return shown("a.svg") != missingImagePicture(); }));
  EXPECT_TRUE(testing_support::SvgReferenceTrap::showsOnlyItsOwnSquare(shown("a.svg")));
  // Checked only after a.svg has arrived, so the other image has had its time as well and is not
  // merely late.
  EXPECT_EQ(shown("photo.png"), missingImagePicture());

  // The page rendered again shows the drawing at once; the file changed is drawn anew.
  onMain([&] { view->setContent(MarkdownContent::markdown(note + " again")); });
  // No driveUntil comes between the new content and this check, so the drawing has to be at hand
  // already.
  EXPECT_TRUE(testing_support::SvgReferenceTrap::showsOnlyItsOwnSquare(
      view->loadResource(QTextDocument::ImageResource, address("a.svg")).value<QImage>()));
  platform::writeFileAtomically(root / "a.svg",
                                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"5\" height=\"4\"/>");
  // Dropping " again" makes the content differ from the last one. Equal content would not render,
  // and the changed file would not be asked for.
  onMain([&] { view->setContent(MarkdownContent::markdown(note)); });
  onMain([&] { (void)view->document()->documentLayout()->documentSize(); });
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return shown("a.svg").size() == QSize(5, 4); }));
  // Comes last so that it covers every render and drawing above.
  EXPECT_FALSE(trap.anythingOpened());
}

TEST_F(MarkdownViewTest, UserScrollingIsReportedProgrammaticIsNot) {
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "Line " + std::to_string(i) + "\n\n";
  auto view = makeView(longText);
  onMain([&] { view->verticalScrollBar()->setValue(200); });
  // Lets far more time pass than the 200 ms that ends a scroll below, so a delayed notice would
  // have shown up as well.
  clock.advance(1s);
  EXPECT_TRUE(scrollNotices.empty());

  onMain([&] {
    const QPointF at(10, 10);
    // An angle delta of -120 is one wheel notch downwards. sendEvent delivers it before returning,
    // so the begin notice can be checked without waiting.
    QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
  });
  EXPECT_EQ(scrollNotices, (std::vector<std::string>{std::string(quorvelScrollingBegan)}));
  clock.advance(200ms);
  EXPECT_EQ(scrollNotices.size(), 2u);

  // triggerAction emits actionTriggered, as using the bar's arrow does, whereas setValue only
  // changes the value. That is why this counts as a user's scroll and the call at the top does
  // not.
  onMain([&] { view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd); });
  EXPECT_EQ(scrollNotices.size(), 3u);
  // The clock is not advanced here, so the fourth notice can come only from destroying the view,
  // not from the scroll timing out.
  onMain([&] { view.reset(); });
  EXPECT_EQ(scrollNotices.size(), 4u) << "the view's release ends the lease at once";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
