// The chat answer view and the composer under the offscreen platform: the chat style on the built
// document, citation links laid over the document's text (through tables and lists), real clicks,
// Alt and Ctrl clicks, the cursor, the two-entry menu with a real database behind the address
// lookup, and the composer's growth, keys, text and focus bindings.
#include "ui/qt/chat/CitationMarkdownTextView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/qt/QtLoopTestSupport.h"
#include "core/net/OpenableWebAddress.h"
#include "core/net/Url.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "knowledge/ChatCitationLink.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/DriveManualExecutor.h"
#include "ui/ItemOpening.h"
#include "ui/chat/ChatLinkFakes.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/AutoGrowingTextEditor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The address lookups of the resolver: one stored page.
class AnswerStoredPages final : public ChatCitationLink::ItemLookups {
 public:
  // Addresses in the order they were looked up. A lookup that finds nothing posts no notice, so
  // this list is how a test learns that the lookup has run at all.
  std::vector<std::string> asked;
  std::optional<std::int64_t> itemIdForFile(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> itemIdForMailMessageId(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> itemIdForURLString(std::string_view address) override {
    asked.emplace_back(address);
    if (address.find("stored.example") != std::string_view::npos) return 77;
    return std::nullopt;
  }
};

// Builds views against fakes, a real database and a real notification center, and gathers what the
// views post. The callbacks handed out capture the fixture, so a view must not outlive it; the
// tests hold theirs in locals, which are destroyed first.
class CitationAnswerTest : public testing::Test {
 protected:
  // Qt allows no widget before the application object exists, so it is asked for here, ahead of
  // any test body that makes a view.
  CitationAnswerTest() {
    testing_support::qtApplication();
    // The observer lives as long as the returned observation, which is why it is kept in a member.
    // A notice whose payload is not JSON adds nothing to the list, so a test that counts
    // selections would then fail.
    selections = center.addObserver(std::string(quorvelChatSelectItemInTimeline),
                                    [this](const platform::Notification& notice) {
                                      if (const auto* payload = notice.payloadAs<nlohmann::json>())
                                        selected.push_back(*payload);
                                    });
  }

  std::unique_ptr<CitationMarkdownTextView> makeView(const std::string& markdown,
                                                     std::vector<ChatCitation> citations) {
    CitationMarkdownTextView::Services services{center, opening, lookup, main.executor()};
    // An ordinary link's address is resolved against the real database and the fake pages
    // together. The lambda reads both through the fixture at the time of the call.
    services.resolveItemId = [this](Url url) {
      return ChatCitationLink::resolveItemId(std::move(url), db.db(), pages);
    };
    auto view = std::make_unique<CitationMarkdownTextView>(
        markdown, std::move(citations), std::string(quorvelChatSelectItemInTimeline), services);
    view->setMaximumTextWidth(600);
    view->show();
    // Delivers the events that showing the widget has queued, so that positions and heights are
    // asked of a view that is already laid out.
    QCoreApplication::processEvents();
    return view;
  }

  // Reads the document one position at a time, so an index in the string is a document position,
  // table and block boundaries included. It counts UTF-16 units, so an emoji takes two. The first
  // match wins. A missing text fails the test without stopping it, and the result is then offset -
  // 1.
  static int positionOf(const CitationMarkdownTextView& view, const QString& text, int offset = 0) {
    QString plain;
    const QTextDocument* page = view.document();
    for (int i = 0; i < page->characterCount(); ++i) plain += page->characterAt(i);
    const int at = plain.indexOf(text);
    EXPECT_GE(at, 0) << text.toStdString();
    return at + offset;
  }
  // Gives the character format of the fragment that covers the position. A position in no
  // fragment, such as the end of a block, gives a default format, whose anchorHref is empty just
  // like that of plain text.
  static QTextCharFormat formatAt(const CitationMarkdownTextView& view, int position) {
    const QTextBlock block = view.document()->findBlock(position);
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().contains(position)) return it.fragment().charFormat();
    }
    return {};
  }
  // The default offset of 1 reads inside the text rather than at its edge: for "[#1]" that is the
  // "#", for "web" the "e".
  static QString hrefOf(const CitationMarkdownTextView& view, const QString& text, int offset = 1) {
    return formatAt(view, positionOf(view, text, offset)).anchorHref();
  }
  // The caret's rectangle stands at the left edge of the character, so two pixels more to the
  // right land on the character itself. The result is in the viewport's coordinates, so the mouse
  // events have to go to the viewport, not to the view.
  static QPoint pointAt(CitationMarkdownTextView& view, int position) {
    QTextCursor cursor(view.document());
    cursor.setPosition(position);
    const QRect place = view.cursorRect(cursor);
    return QPoint(place.center().x() + 2, place.center().y());
  }
  // Work on the manual executor can queue Qt events and the other way round, so the two are run in
  // turn. Five rounds is a fixed allowance; where a test waits for a database lookup it uses
  // driveUntil with a condition instead.
  void settle() {
    for (int round = 0; round < 5; ++round) {
      manual.runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  // Declared before the main queue, which is built on it: members are constructed in the order of
  // their declaration.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::NotificationCenter center;
  testing_support::TestDatabase db;
  testing_support::ChatRecordingOpening opening;
  testing_support::ChatNoItemLookup lookup;
  AnswerStoredPages pages;
  // Declared after the center, so it is destroyed before the center it observes.
  platform::NotificationCenter::Observation selections;
  std::vector<nlohmann::json> selected;
};

TEST_F(CitationAnswerTest, CitationMarkersBecomeStyledLinks) {
  // The one citation has number 1, item 10 and no video. "[#7]" has no citation to point at, "1:5"
  // has one digit for the seconds and "123:45" three for the minutes, so these three must stay
  // plain text, while blanks inside the brackets do no harm.
  auto view = makeView("See [#1]. Not [#7]. Also [ # 1 ] and [#1 @ 1:05], but [#1 @ 1:5] and [#1 @ 123:45].",
                       {ChatCitation{1, 10, "Item", std::nullopt}});
  const QTextCharFormat marker = formatAt(*view, positionOf(*view, "[#1]", 1));
  EXPECT_TRUE(marker.isAnchor());
  EXPECT_EQ(marker.anchorHref(), "quorvel-chat-citation://citation/10");
  EXPECT_TRUE(marker.fontUnderline());
  EXPECT_EQ(marker.foreground().color(), view->palette().color(QPalette::Highlight));
  EXPECT_EQ(marker.toolTip(), "Select in Timeline (Ctrl: Open in Source)");
  EXPECT_TRUE(formatAt(*view, positionOf(*view, "[#7]", 1)).anchorHref().isEmpty());
  EXPECT_EQ(hrefOf(*view, "[ # 1 ]"), "quorvel-chat-citation://citation/10");
  EXPECT_EQ(hrefOf(*view, "[#1 @ 1:05]"), "quorvel-chat-citation://citation/10") << "no video: no source";
  EXPECT_TRUE(formatAt(*view, positionOf(*view, "[#1 @ 1:5]", 1)).anchorHref().isEmpty());
  EXPECT_TRUE(formatAt(*view, positionOf(*view, "[#1 @ 123:45]", 1)).anchorHref().isEmpty());

  // The same marker without any citation: what makes the link is the citation, not the shape of
  // the text.
  auto none = makeView("See [#1].", {});
  EXPECT_TRUE(formatAt(*none, positionOf(*none, "[#1]", 1)).anchorHref().isEmpty());
}

TEST_F(CitationAnswerTest, LinksLandOnTheRightCharactersThroughTablesListsAndWideCharacters) {
  // Table cells, list items and characters outside the basic plane shift document positions; the
  // link must still cover exactly the marker.
  auto view = makeView(
      "Intro \xF0\x9F\x98\x80 text\n\n| a | b |\n|---|---|\n| x [#1] | \xE2\x82\xAC [#2] |\n\n"
      "- first [#1]\n- second \xF0\x9F\x98\x80 [#2]\n\n1. n [#2]\n",
      {ChatCitation{1, 10, "A", std::nullopt}, ChatCitation{2, 20, "B", std::nullopt}});
  const QTextDocument* page = view->document();
  // Counts linked fragments, so a link that is lost, or split in two by a change of format, shows
  // up even when the remaining ones are right.
  int linked = 0;
  for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().anchorHref().isEmpty()) continue;
      ++linked;
      const QString text = fragment.text();
      // Compares the whole fragment, so a link shifted by one position fails, as it would cover "
      // [#1" instead of "[#1]". The emoji is where a shift would start: it is one character but
      // two positions in the document.
      EXPECT_TRUE(text == "[#1]" || text == "[#2]") << text.toStdString();
      EXPECT_EQ(fragment.charFormat().anchorHref(), text == "[#1]" ? "quorvel-chat-citation://citation/10"
                                                                   : "quorvel-chat-citation://citation/20");
    }
  }
  // Two in the table's cells, two in the bulleted list and one in the numbered list.
  EXPECT_EQ(linked, 5);
}

TEST_F(CitationAnswerTest, TimedVideoCitationsBareTimesAndAnswersOwnLinks) {
  // One cited number, and it has the video "abc", so times that stand alone can be tied to that
  // video. The last link is written by the answer itself and merely has "[#2]" as its text.
  auto video = makeView(
      "At [#2 @ 01:02:03]. Go to [0:42] or [1:00 \xE2\x80\x93 2:30]. [\\[#2\\]](https://own.example)",
      {ChatCitation{2, 20, "V", std::string("abc")}});
  const QString timed = hrefOf(*video, "[#2 @");
  const std::optional<ChatCitationLink::Parsed> parsed =
      ChatCitationLink::parse(*Url::parse(timed.toStdString()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->itemId, 20);
  ASSERT_TRUE(parsed->sourceURL);
  // 01:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds.
  EXPECT_EQ(parsed->sourceURL->absoluteString(), "https://www.youtube.com/watch?v=abc&t=3723s");
  // Takes the link under the text apart again and returns its source address. A link without a
  // source gives an empty string, so the comparison fails with a readable text.
  const auto sourceOf = [&](const QString& text) {
    const auto link = ChatCitationLink::parse(*Url::parse(hrefOf(*video, text).toStdString()));
    return link && link->sourceURL ? link->sourceURL->absoluteString() : std::string();
  };
  EXPECT_EQ(sourceOf("[0:42]"), "https://www.youtube.com/watch?v=abc&t=42s");
  // A range starts the video at its first time: 1:00 gives 60 seconds, and the 2:30 after the dash
  // does not count.
  EXPECT_EQ(sourceOf("[1:00"), "https://www.youtube.com/watch?v=abc&t=60s");
  // The answer's own link keeps its target, and is underlined in the accent colour too.
  const int own = positionOf(*video, "[#2]", 1);
  EXPECT_EQ(formatAt(*video, own).anchorHref(), "https://own.example");
  EXPECT_EQ(formatAt(*video, own).toolTip(), plainTextToolTip("https://own.example"));
  EXPECT_TRUE(formatAt(*video, own).fontUnderline());

  // A second number cited: no bare times.
  auto two = makeView("[#2] and [#3] at [0:42]",
                      {ChatCitation{2, 20, "V", std::string("abc")}, ChatCitation{3, 30, "W", std::nullopt}});
  // Only the first of the two has a video, and still the bare time is not tied to it: what counts
  // is the number of citations used in the text, not how many could be played.
  EXPECT_TRUE(formatAt(*two, positionOf(*two, "[0:42]", 1)).anchorHref().isEmpty());
}

TEST_F(CitationAnswerTest, TheChatStyleIsTheDocumentsStyle) {
  auto view =
      makeView("# H1\n\n## H2\n\n###### H6\n\nBody text\n\n`code` here\n\n```\nblock\n```\n\n- item\n",
               {ChatCitation{1, 10, "A", std::nullopt}});
  // Margins and line distance belong to the block, not to its characters, so they are read from
  // the block that holds the text.
  const auto blockWith = [&](const QString& text) {
    return view->document()->findBlock(positionOf(*view, text));
  };
  EXPECT_EQ(formatAt(*view, positionOf(*view, "H1")).fontPointSize(), 18);
  EXPECT_EQ(formatAt(*view, positionOf(*view, "H1")).fontWeight(), QFont::Bold);
  EXPECT_EQ(formatAt(*view, positionOf(*view, "H2")).fontPointSize(), 16);
  // The smallest heading has the size of the body text, 13 points, so size alone does not set it
  // apart.
  EXPECT_EQ(formatAt(*view, positionOf(*view, "H6")).fontPointSize(), 13);
  EXPECT_EQ(blockWith("H2").blockFormat().bottomMargin(), 6);
  EXPECT_EQ(formatAt(*view, positionOf(*view, "Body")).fontPointSize(), 13);
  EXPECT_EQ(blockWith("Body").blockFormat().topMargin(), 4);
  EXPECT_EQ(blockWith("Body").blockFormat().bottomMargin(), 4);
  // With LineDistanceHeight the value is a gap in pixels added between lines, so 2 here does not
  // mean double spacing. The type checked next is what gives the number its meaning.
  EXPECT_EQ(blockWith("Body").blockFormat().lineHeight(), 2);
  EXPECT_EQ(blockWith("Body").blockFormat().lineHeightType(), QTextBlockFormat::LineDistanceHeight);
  const QTextCharFormat code = formatAt(*view, positionOf(*view, "code"));
  EXPECT_EQ(code.fontPointSize(), 12);
  EXPECT_TRUE(code.fontFixedPitch());
  EXPECT_EQ(formatAt(*view, positionOf(*view, "block")).fontPointSize(), 12);
  EXPECT_TRUE(formatAt(*view, positionOf(*view, "block")).fontFixedPitch());
  // Qt paints a list marker with the character format of its block, so the colour is read there
  // and not from a fragment of the item's text.
  EXPECT_EQ(blockWith("item").charFormat().foreground().color(),
            view->palette().color(QPalette::PlaceholderText))
      << "the list's bullet";

  // An unchanged pair is not rendered again; a changed one is.
  const int renders = view->renderCount();
  // Text and citations are built anew but equal in value, so the view has to compare contents to
  // see that nothing has changed.
  view->setMarkdown("# H1\n\n## H2\n\n###### H6\n\nBody text\n\n`code` here\n\n```\nblock\n```\n\n- item\n",
                    {ChatCitation{1, 10, "A", std::nullopt}});
  EXPECT_EQ(view->renderCount(), renders);
  // The citations stay equal and the text alone differs, which must be enough for one more
  // rendering.
  view->setMarkdown("other", {ChatCitation{1, 10, "A", std::nullopt}});
  EXPECT_EQ(view->renderCount(), renders + 1);
  const int oneLine = view->height();
  // Neither word fits into the 200 pixels set next, so the text needs more than one line whatever
  // the font.
  view->setMarkdown(std::string(2000, 'w') + " " + std::string(2000, 'v'), {});
  view->setMaximumTextWidth(200);
  EXPECT_GT(view->height(), oneLine) << "the height follows the wrapped text";
}

TEST_F(CitationAnswerTest, ClicksSelectOpenOrDoNothing) {
  auto view = makeView(
      "Plain [#1], timed [#2 @ 0:42], [pick](tessaro://select-item?id=7), [bad](tessaro://select-item?id=x), "
      "[web](https://a.example), [file](file:///etc/passwd).",
      {ChatCitation{1, 10, "A", std::nullopt}, ChatCitation{2, 20, "V", std::string("abc")}});
  // Clicks one character into the first match of the text, then lets the queues run, because a
  // selection arrives as a notice and not as a return value.
  const auto click = [&](const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers,
                      pointAt(*view, positionOf(*view, text, 1)));
    settle();
  };
  click("[#1]");
  ASSERT_EQ(selected.size(), 1u);
  // The payload is compared as a whole: a plain citation must not carry the openQuickLook key that
  // the timed one below does.
  EXPECT_EQ(selected[0], (nlohmann::json{{"itemId", 10}}));
  click("[#2 @");
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1], (nlohmann::json{{"itemId", 20}, {"openQuickLook", false}}));
  // A timed citation does both things, selecting item 20 and opening the video at its time. The
  // list has exactly one entry, so the click on the plain citation before it opened no address.
  EXPECT_EQ(opening.addresses, std::vector<std::string>{"https://www.youtube.com/watch?v=abc&t=42s"});
  click("pick");
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[2], (nlohmann::json{{"itemId", 7}}));
  click("web");
  EXPECT_EQ(opening.addresses.back(), "https://a.example");
  // The scheme is the right one but "x" is no item number, so neither list may grow.
  click("bad");
  click("file");
  EXPECT_EQ(opening.addresses.size(), 2u) << "no other scheme leaves the program";
  EXPECT_EQ(selected.size(), 3u);
  // Called directly, since the document holds no such link to click on.
  view->activateLink(QUrl("javascript:x"), Qt::NoModifier);
  EXPECT_EQ(opening.addresses.size(), 2u);

  // Alt or Ctrl: the item or the video opens, nothing is selected.
  click("[#1]", Qt::ControlModifier);
  click("[#1]", Qt::AltModifier);
  // One entry for the Ctrl click and one for the Alt click: both modifiers take the same path.
  EXPECT_EQ(opening.items, (std::vector<std::int64_t>{10, 10}));
  click("[#2 @", Qt::AltModifier);
  EXPECT_EQ(opening.addresses.back(), "https://www.youtube.com/watch?v=abc&t=42s");
  click("file", Qt::ControlModifier);
  // The three are the video, the web page and the video again; the Ctrl click on the file link has
  // added none.
  EXPECT_EQ(opening.addresses.size(), 3u);
  EXPECT_EQ(selected.size(), 3u);
  // A Ctrl or Alt click on a link must not leave a stretch of the answer marked, as a click that
  // also reached the text handling could.
  EXPECT_FALSE(view->textCursor().hasSelection());

  // Four characters beside a link, the Alt click is an ordinary click on the text.
  auto far = makeView("[#1] abcdefgh", {ChatCitation{1, 10, "A", std::nullopt}});
  // The marker fills positions 0 to 3, so this is position 8, the "d", four positions past the
  // marker's end.
  const int beside = positionOf(*far, "[#1]") + 4 + 4;
  QTest::mouseClick(far->viewport(), Qt::LeftButton, Qt::AltModifier, pointAt(*far, beside));
  settle();
  EXPECT_EQ(opening.items.size(), 2u);
  // The click lands two pixels into the character, and the caret may settle on either side of it,
  // hence the tolerance of one.
  EXPECT_NEAR(far->textCursor().position(), beside, 1) << "the caret went to the click";
}

TEST_F(CitationAnswerTest, CursorOverCitationsAndOrdinaryLinks) {
  auto view = makeView("[#1] and [web](https://a.example)", {ChatCitation{1, 10, "A", std::nullopt}});
  const auto move = [&](const QString& text, Qt::KeyboardModifiers modifiers) {
    const QPoint at = pointAt(*view, positionOf(*view, text, 1));
    // Built by hand because QTest::mouseMove takes no modifiers, and the modifiers are what this
    // test is about. No button is down, so it is a hover and not a drag.
    QMouseEvent event(QEvent::MouseMove, at, view->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                      modifiers);
    QApplication::sendEvent(view->viewport(), &event);
    return view->viewport()->cursor().shape();
  };
  EXPECT_EQ(move("[#1]", Qt::ControlModifier), Qt::CrossCursor);
  // Same spot as the line before, now without Ctrl: the cross has to go away again and must not
  // stick from the earlier move.
  EXPECT_EQ(move("[#1]", Qt::NoModifier), Qt::ArrowCursor);
  // The cross belongs to citations; an ordinary link keeps the hand even while Ctrl is held.
  EXPECT_EQ(move("web", Qt::ControlModifier), Qt::PointingHandCursor);
}

TEST_F(CitationAnswerTest, TheLinkMenuOpensAndSelects) {
  auto view =
      makeView("[#2 @ 0:42] xyzabcdefgh [web](https://stored.example/p) [other](https://other.example) [#1]",
               {ChatCitation{1, 10, "A", std::nullopt}, ChatCitation{2, 20, "V", std::string("abc")}});
  // The caller owns the menu, so each one is wrapped at once and goes away at the end of its
  // block.
  const auto menuAt = [&](int position) {
    return std::unique_ptr<QMenu>(view->createContextMenuAt(pointAt(*view, position)));
  };
  const auto titles = [](QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions()) texts << action->text();
    return texts;
  };
  // Both the citation and the ordinary link must show exactly these two entries in this order; the
  // tests below trigger them by index.
  const QStringList linkMenu{"Open in Source", "Select in tessaro\u2019s Timeline"};
  {
    auto menu = menuAt(positionOf(*view, "[#2 @"));
    EXPECT_EQ(titles(*menu), linkMenu);
    menu->actions().at(0)->trigger();
    // Opening is checked at once, without running the queues, whereas the selection below needs
    // settle() before its notice can be counted.
    EXPECT_EQ(opening.addresses, std::vector<std::string>{"https://www.youtube.com/watch?v=abc&t=42s"});
    menu->actions().at(1)->trigger();
    settle();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], (nlohmann::json{{"itemId", 20}})) << "the menu never carries openQuickLook";
  }
  // Within three characters after the marker still counts; farther is the standard menu.
  const int end = positionOf(*view, "[#2 @ 0:42]") + 11;
  // The marker is 11 characters long, so end is the blank after it and end + 2 the "y" of the
  // filler word. The filler keeps end + 6, the "c", away from the next link as well.
  EXPECT_EQ(titles(*menuAt(end + 2)), linkMenu);
  EXPECT_NE(titles(*menuAt(end + 6)), linkMenu);
  {
    auto menu = menuAt(positionOf(*view, "[#1]", 1));
    menu->actions().at(0)->trigger();
    // Item 10 has no video, so its source is the item itself and it is opened by id, not by
    // address.
    EXPECT_EQ(opening.items, std::vector<std::int64_t>{10});
  }
  {
    // An ordinary link: its own source; selecting finds the item stored for the address.
    auto menu = menuAt(positionOf(*view, "web", 1));
    EXPECT_EQ(titles(*menu), linkMenu);
    menu->actions().at(1)->trigger();
    // The address has to be looked up before anything can be selected, so the test waits for the
    // notice itself and not for a set number of rounds.
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return selected.size() == 2; }));
    EXPECT_EQ(selected[1], (nlohmann::json{{"itemId", 77}}));
    menu->actions().at(0)->trigger();
    EXPECT_EQ(opening.addresses.back(), "https://stored.example/p");
  }
  {
    auto menu = menuAt(positionOf(*view, "other", 1));
    // Taken before the trigger so that growth proves this lookup has run. No notice can be waited
    // for here, as none is expected, so the lookup is awaited and settle() then gives a wrong
    // notice time to arrive.
    const std::size_t asked = pages.asked.size();
    menu->actions().at(1)->trigger();
    ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return pages.asked.size() > asked; }));
    settle();
    EXPECT_EQ(selected.size(), 2u) << "no stored item: nothing";
  }
}

// The composer.
class GrowingComposerTest : public testing::Test {
 protected:
  GrowingComposerTest() { testing_support::qtApplication(); }

  // Makes an editor 300 pixels wide that keeps the height it chose for itself. Its callbacks write
  // into the fixture, so the editor must be destroyed before the fixture is.
  std::unique_ptr<AutoGrowingTextEditor> makeEditor(int minLines = 1, int maxLines = 6) {
    AutoGrowingTextEditor::Configuration configuration;
    configuration.placeholder = "Type a message";
    configuration.minLines = minLines;
    configuration.maxLines = maxLines;
    // The blanks and the line break around the name are deliberate: the first test expects the
    // accessible name without them.
    configuration.accessibilityIdentifier = "  ui.chat.input \n";
    configuration.contentPadding = QMargins(6, 6, 6, 6);
    configuration.cornerRadius = 6;
    auto editor = std::make_unique<AutoGrowingTextEditor>(std::move(configuration));
    editor->resize(300, editor->height());
    editor->setOnSubmit([this] { ++submits; });
    editor->setOnTextChanged([this](const std::string& text) { written.push_back(text); });
    return editor;
  }

  int submits = 0;
  std::vector<std::string> written;
};

TEST_F(GrowingComposerTest, GrowsPerLineStopsAtTheMostAndShrinksWhenTheHostClears) {
  auto editor = makeEditor();
  editor->show();
  EXPECT_EQ(editor->accessibleName(), "ui.chat.input");
  EXPECT_EQ(editor->placeholderText(), "Type a message");
  const int one = editor->height();
  EXPECT_EQ(one, editor->heightForLines(1));
  // With the next check this fixes the formula: heightForLines(n) is the height for no lines plus
  // n times the font's line spacing.
  EXPECT_EQ(editor->heightForLines(2) - one, editor->fontMetrics().lineSpacing());
  EXPECT_EQ(editor->heightForLines(0) + editor->fontMetrics().lineSpacing(), one)
      << "twice the top padding and the frame around the lines";
  // Shift+Return adds the line, since Return alone would submit, and the "x" puts text on it. From
  // the second to the sixth line the height grows; at the seventh and eighth it stays at that of
  // six.
  for (int line = 2; line <= 8; ++line) {
    QTest::keyClick(editor.get(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor.get(), "x");
    EXPECT_EQ(editor->height(), editor->heightForLines(std::min(line, 6))) << line;
  }
  editor->verticalScrollBar()->setValue(0);
  EXPECT_GT(editor->verticalScrollBar()->maximum(), 0) << "the text scrolls beyond six lines";
  const std::size_t writes = written.size();
  editor->setText("");
  EXPECT_EQ(editor->height(), one);
  EXPECT_EQ(written.size(), writes) << "the host's change is not written back";

  // Bounds below one line still give an editor one line high: with {0, 0} the upper bound is
  // raised to 1, with {-3, 1} the lower bound has no effect. Three lines of text are set so that a
  // missing upper bound would show.
  for (const auto& [least, most] : std::vector<std::pair<int, int>>{{0, 0}, {-3, 1}}) {
    auto small = makeEditor(least, most);
    small->show();
    small->setText("a\nb\nc");
    EXPECT_EQ(small->height(), small->heightForLines(1)) << least << "," << most;
  }
}

TEST_F(GrowingComposerTest, ReturnSubmitsAltAndShiftBreakTheLineAndTheInputMethodKeepsItsKeys) {
  auto editor = makeEditor();
  editor->show();
  QTest::keyClick(editor.get(), Qt::Key_Return);
  // The keypad's Enter is a key code of its own and arrives with the keypad modifier, so it must
  // be recognised apart from Return.
  QTest::keyClick(editor.get(), Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(editor.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(submits, 3) << "even on an empty text";
  // A key that submits must not also leave a line break behind.
  EXPECT_EQ(editor->text(), "");
  QTest::keyClick(editor.get(), Qt::Key_Return, Qt::AltModifier);
  QTest::keyClick(editor.get(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(editor->text(), "\n\n");
  EXPECT_EQ(submits, 3);

  // A preedit text is shown while it is being composed but is not yet part of the document. Return
  // then confirms the composition, so it must not send a half-written message.
  QInputMethodEvent preedit(QStringLiteral("ka"), {});
  QApplication::sendEvent(editor.get(), &preedit);
  QTest::keyClick(editor.get(), Qt::Key_Return);
  EXPECT_EQ(submits, 3) << "Return goes to the input method while it composes";
  // An event with an empty preedit and a commit string ends the composition, so the next Return
  // submits again.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("か"));
  QApplication::sendEvent(editor.get(), &commit);
  QTest::keyClick(editor.get(), Qt::Key_Return);
  EXPECT_EQ(submits, 4);

  // Disabled: selectable, not editable.
  editor->setDisabled(true);
  EXPECT_TRUE(QString::fromStdString(editor->text()).endsWith("か"));
  const std::string before = editor->text();
  // Typing and a line break take different paths through the key handling, so both are tried on
  // the disabled editor.
  QTest::keyClicks(editor.get(), "zz");
  QTest::keyClick(editor.get(), Qt::Key_Return, Qt::AltModifier);
  EXPECT_EQ(editor->text(), before);
  editor->selectAll();
  EXPECT_TRUE(editor->textCursor().hasSelection());
}

TEST_F(GrowingComposerTest, FocusRequestsWaitForTheWidgetAndFalseLeavesFocusAlone) {
  // Before the window: the editor reports losing focus while the window is destroyed.
  std::vector<bool> focusChanges;
  QWidget window;
  AutoGrowingTextEditor::Configuration configuration;
  configuration.accessibilityIdentifier = "   ";
  // The window owns the editor and deletes it with itself, so there is no smart pointer here.
  auto* editor = new AutoGrowingTextEditor(configuration, &window);
  EXPECT_EQ(editor->accessibleName(), "");
  // An identifier of blanks alone has nothing left once trimmed and counts as none, not as an
  // empty one.
  EXPECT_FALSE(editor->configuration().accessibilityIdentifier.has_value());
  editor->setOnFocusChanged([&](bool focused) { focusChanges.push_back(focused); });
  // The window is not shown yet, so the focus cannot be taken now; the request has to be
  // remembered until the widget appears.
  editor->setFocused(true);
  EXPECT_FALSE(editor->hasFocus());
  window.show();
  window.activateWindow();
  // A widget has the focus only inside the active window, so the window is made active explicitly
  // instead of leaving that to the platform.
  QApplication::setActiveWindow(&window);
  QCoreApplication::processEvents();
  EXPECT_TRUE(editor->hasFocus()) << "the request made before the widget was shown";
  editor->setFocused(false);
  EXPECT_TRUE(editor->hasFocus());
  // Exactly one change: neither the early request nor setFocused(false) may report anything of its
  // own.
  EXPECT_EQ(focusChanges, std::vector<bool>{true});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
