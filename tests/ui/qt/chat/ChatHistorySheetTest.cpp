// The history sheet's widgets over a real chat view adapter: the header, pills and empty states,
// rows with their glyphs, actions and menus, Return activation, the rename dialog and the
// delete-all confirmation through scripted alerts.
#include "ui/qt/chat/ChatHistorySheet.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QByteArray>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "app/qt/QtLoopTestSupport.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "ui/chat/ChatHistoryWorld.h"
#include "ui/qt/IconButtonChecks.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/chat/ChatHistoryRow.h"
#include "ui/qt/chat/RenameChatSessionSheet.h"
#include "ui/qt/settings/ElidedLabel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ChatHistoryWorld;
using namespace std::chrono_literals;

// The sheet over the chat history test world. A test fills sets and engine->sessions first and
// then calls show(), which builds the sheet and lets the first load finish; the widgets are then
// read and driven inside runOnMain.
class ChatHistorySheetTest : public testing::Test, public ChatHistoryWorld {
 protected:
  ChatHistorySheetTest() { testing_support::qtApplication(); }
  // The sheet goes first, while the adapter and alerts it was given are still alive. settle() then
  // lets work that was under way finish, and the last line delivers deletions asked for with
  // deleteLater, which otherwise wait for an event loop to return to.
  ~ChatHistorySheetTest() override {
    runOnMain([&] { sheet.reset(); });
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void show() {
    runOnMain([&] {
      sheet = std::make_unique<ChatHistorySheet>(*adapter, sheetServices(), alerts);
      // open() returns at once and leaves the dialog modal, where exec() would block in a loop of
      // its own.
      sheet->open();
    });
    settle();
  }
  ChatHistoryRow* rowFor(std::int64_t id) {
    for (ChatHistoryRow* row : sheet->rows()) {
      if (row->entry().id == id) return row;
    }
    return nullptr;
  }
  QStringList pillTexts() {
    QStringList texts;
    for (QToolButton* pill : sheet->pillButtons()) {
      texts << pill->property("pillLabel").toString() + " " + pill->property("pillCount").toString();
    }
    return texts;
  }

  testing_support::ScriptedAlerts alerts;
  std::unique_ptr<ChatHistorySheet> sheet;
};

TEST_F(ChatHistorySheetTest, AnEmptyHistoryShowsItsStateAndTheHeaderNamesTheSet) {
  sets = {{"A", "Alpha", {}}};
  show();
  runOnMain([&] {
    EXPECT_TRUE(sheet->isModal());
    EXPECT_GE(sheet->minimumWidth(), 452);
    EXPECT_GE(sheet->minimumHeight(), 560);
    EXPECT_EQ(sheet->setLineLabel()->text(), QStringLiteral("Set \u00b7 Alpha"));
    EXPECT_EQ(sheet->emptyStateTitle(), "No chat history yet");
    EXPECT_EQ(sheet->emptyStateMessage(), "Start a chat, then use New Chat to keep the conversation here.");
    // Every line of it shows at the sheet's smallest size.
    sheet->resize(sheet->minimumWidth(), sheet->minimumHeight());
    sheet->layout()->activate();
    const auto* message = sheet->findChild<QLabel*>(QStringLiteral("emptyStateMessage"));
    // A failed assertion returns from the lambda alone, not from the test; here it keeps the lines
    // below off a null label.
    ASSERT_NE(message, nullptr);
    // heightForWidth is what the wrapped text needs at its present width; a smaller height would
    // cut off its last lines.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_EQ(pillTexts(), QStringList{"All 0"});
    EXPECT_FALSE(sheet->deleteAllAction()->isEnabled());
    EXPECT_EQ(sheet->moreActionsButton()->toolTip(), "More actions");
    EXPECT_EQ(sheet->closeButton()->toolTip(), "Close");
    EXPECT_EQ(sheet->searchField()->placeholderText(), "Search chats");
    EXPECT_TRUE(sheet->clearSearchButton()->isHidden());
  });
}

TEST_F(ChatHistorySheetTest, SearchPillsAndShowAll) {
  // The third chat has no scope: it counts under All but gets no pill, so 3 stands against 1 and
  // 1.
  engine->sessions = {record(1, "Budget", "all"), record(2, "Budget day", "daypart"), record(3, "Other", "")};
  show();
  runOnMain([&] {
    EXPECT_EQ(pillTexts(), (QStringList{"All 3", "Library 1", "Day 1"}));
    EXPECT_EQ(sheet->rows().size(), 3);
    QTest::keyClicks(sheet->searchField(), "budget");
    // Return in the search field opens nothing.
    QTest::keyClick(sheet->searchField(), Qt::Key_Return);
    EXPECT_FALSE(sheet->model().loadingEntryId().has_value());
    EXPECT_FALSE(sheet->clearSearchButton()->isHidden());
    EXPECT_EQ(sheet->rows().size(), 2);
    // Pill 2 is Day, which together with the search leaves "Budget day". A second click takes the
    // filter off again and the search's two chats return. The button is fetched again for each
    // click, so no pointer is kept across a change of the list.
    sheet->pillButtons().at(2)->click();
    EXPECT_EQ(sheet->rows().size(), 1);
    sheet->pillButtons().at(2)->click();
    EXPECT_EQ(sheet->rows().size(), 2);

    // Typed after what is there, so the search becomes "budget nothing". The counts follow the
    // search, which leaves All at 0 and the other pills gone; the history itself still has three
    // chats, hence a message other than that for an empty one.
    QTest::keyClicks(sheet->searchField(), " nothing");
    EXPECT_EQ(pillTexts(), QStringList{"All 0"});
    EXPECT_EQ(sheet->emptyStateTitle(), "No chats match this search or filter");
    EXPECT_EQ(sheet->emptyStateMessage(), "Clear the search or show all chats in this Set.");
    ASSERT_NE(sheet->showAllButton(), nullptr);
    sheet->showAllButton()->click();
    EXPECT_EQ(sheet->searchField()->text(), "");
    EXPECT_EQ(sheet->rows().size(), 3);
  });
}

// A title longer than the sheet is wide ends in "…" inside its row, the whole of it in the
// tooltip; a short one shows whole. No row reaches past the sheet.
TEST_F(ChatHistorySheetTest, ALongTitleEndsInAnEllipsisWithTheWholeTitleAsItsTooltip) {
  const std::string longTitle =
      "How the household budget for the coming year compares with the last three years and what changed";
  engine->sessions = {record(1, longTitle, "all"), record(2, "Budget", "all")};
  show();
  runOnMain([&] {
    // The resize and the checks run in separate steps with settle() between, so the titles are
    // read after the layout has given the labels their width.
    sheet->resize(sheet->minimumWidth(), sheet->minimumHeight());
    sheet->layout()->activate();
  });
  settle();
  runOnMain([&] {
    ChatHistoryRow* cut = rowFor(1);
    ChatHistoryRow* whole = rowFor(2);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(whole, nullptr);
    const QString title = QString::fromStdString(longTitle);
    // text() keeps the whole title while shownText() is the cut one. Without its ellipsis that
    // must be a beginning of the title, so a cut in the middle would fail.
    EXPECT_EQ(cut->titleLabel()->text(), title);
    const QString shown = cut->titleLabel()->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(title.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_EQ(cut->titleLabel()->shownToolTip(), plainTextToolTip(title));
    EXPECT_EQ(whole->titleLabel()->shownText(), "Budget");
    for (ChatHistoryRow* row : {cut, whole}) {
      const QRect inSheet(row->mapTo(sheet.get(), QPoint(0, 0)), row->size());
      EXPECT_LE(inSheet.right(), sheet->width());
      const QRect label(row->titleLabel()->mapTo(sheet.get(), QPoint(0, 0)), row->titleLabel()->size());
      EXPECT_LE(label.right(), sheet->width());
    }
  });
}

// For review by eye, not a check: with QUORVEL_REVIEW_PNG_DIR set, writes chat-history-narrow.png
// there: the sheet at its smallest with a title too long for its row.
TEST_F(ChatHistorySheetTest, WritesAReviewImageWhenAsked) {
  const QString folder = qEnvironmentVariable("QUORVEL_REVIEW_PNG_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "QUORVEL_REVIEW_PNG_DIR is not set";
  engine->sessions = {
      record(1, "How the household budget for the coming year compares with the last three years", "all"),
      record(2, "Budget", "daypart")};
  show();
  runOnMain([&] { sheet->resize(sheet->minimumWidth(), sheet->minimumHeight()); });
  settle();
  runOnMain([&] {
    ASSERT_EQ(sheet->rows().size(), 2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->grab().save(folder + "/chat-history-narrow.png"));
  });
}

TEST_F(ChatHistorySheetTest, RowsShowGlyphsLabelsAndActions) {
  ChatStore::ChatSessionRecord hello = record(1, "", "daypart");
  // With no title of its own, the chat takes the trimmed first message as its title. The preview
  // label is then absent, since it would say the same again.
  hello.firstMessagePreview = "  Hello ";
  // "nonsense" is a scope the sheet does not know: such a row gets the general bubble glyph and no
  // scope label. Chat 4 is the one given two times, and it shows as pinned.
  engine->sessions = {hello, record(2, "Docs", "items"), record(3, "Loose", "nonsense"),
                      record(4, "Pinned", "all", 1'700'000'000, 1'700'000'100)};
  show();
  runOnMain([&] {
    ChatHistoryRow* day = rowFor(1);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->titleLabel()->text(), "Hello");
    EXPECT_EQ(day->previewLabel(), nullptr);
    EXPECT_EQ(day->glyphLabel()->property("symbolName").toString(), "calendar");
    ASSERT_NE(day->scopeLabel(), nullptr);
    EXPECT_EQ(day->scopeLabel()->text(), "Day");
    EXPECT_FALSE(day->showsActions());
    // Hidden actions are made fully transparent instead of being removed, so the area is still
    // there in the row.
    EXPECT_EQ(static_cast<QGraphicsOpacityEffect*>(day->actionsArea()->graphicsEffect())->opacity(), 0.0);

    ChatHistoryRow* docs = rowFor(2);
    EXPECT_EQ(docs->glyphLabel()->property("symbolName").toString(), "doc.on.doc");
    EXPECT_EQ(docs->scopeLabel()->text(), "Items");

    ChatHistoryRow* loose = rowFor(3);
    EXPECT_EQ(loose->glyphLabel()->property("symbolName").toString(), "bubble.left.and.bubble.right");
    EXPECT_EQ(loose->scopeLabel(), nullptr);
    EXPECT_EQ(loose->findChild<QLabel*>("historyRowDot"), nullptr);

    ChatHistoryRow* pinned = rowFor(4);
    EXPECT_TRUE(pinned->showsActions());
    EXPECT_EQ(pinned->pinButton()->property("symbolName").toString(), "star.fill");
    EXPECT_EQ(pinned->pinButton()->toolTip(), "Unpin chat");
    EXPECT_EQ(pinned->renameButton()->toolTip(), "Rename chat");
    EXPECT_EQ(pinned->deleteButton()->toolTip(), "Delete chat");
    // Made without a parent, so nothing else deletes the menu and the unique_ptr has to.
    std::unique_ptr<QMenu> menu(pinned->makeContextMenu(nullptr));
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    EXPECT_EQ(texts, (QStringList{"Unpin", "Rename", "Delete"}));
    // Delete removes without asking.
    menu->actions().at(2)->trigger();
  });
  settle();
  EXPECT_EQ(countCalls("deleteSession 4"), 1u);
  EXPECT_TRUE(alerts.shown.empty());
  runOnMain([&] { EXPECT_EQ(sheet->rows().front()->entry().id, 4); });
}

// On a desktop whose icon theme lacks the history's names (a stock desktop without its own theme's
// names for them, as here without any theme), every button and glyph of the sheet shows a drawing
// of its own: no two symbols draw the same shape.
TEST_F(ChatHistorySheetTest, EverySymbolOfTheSheetDrawsAShapeOfItsOwnWithoutAnIconTheme) {
  // In force before show() builds the sheet and until the test ends, so icons fetched at either
  // time come without a theme.
  const testing_support::EmptyIconTheme noTheme;
  engine->sessions = {record(1, "Pinned", "all", 1'700'000'000, 1'700'000'100), record(2, "Day", "daypart"),
                      record(3, "Docs", "items"), record(4, "Loose", "nonsense")};
  show();
  runOnMain([&] {
    // The drawn shape only: the symbols are tinted apart on purpose.
    const auto shape = [](const QImage& picture) {
      // One known pixel format and one byte of alpha per pixel, row by row: a picture of 16 by 16
      // gives 256 bytes.
      const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
      QByteArray alpha;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) alpha.append(static_cast<char>(qAlpha(image.pixel(x, y))));
      return alpha;
    };
    std::map<QString, QByteArray> shapes;
    for (QToolButton* button : sheet->findChildren<QToolButton*>()) {
      const QString symbol = button->property("symbolName").toString();
      // emplace keeps the first picture of a symbol, so the trash of four rows counts once and is
      // not compared with itself.
      if (!symbol.isEmpty()) shapes.emplace(symbol, shape(button->icon().pixmap(16, 16).toImage()));
    }
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
      const QString symbol = label->property("symbolName").toString();
      // Labels may hold pictures of other sizes. Scaled to 16 by 16 like the buttons' icons, two
      // equal shapes give equal bytes; arrays of different lengths would differ whatever they
      // show.
      if (!symbol.isEmpty() && !label->pixmap().isNull())
        shapes.emplace(symbol, shape(label->pixmap().toImage().scaled(16, 16)));
    }
    // Without this list a symbol missing from the sheet would drop out of the comparison below
    // unnoticed.
    for (const char* symbol :
         {"ellipsis.circle", "xmark", "xmark.circle.fill", "magnifyingglass", "star.fill", "star", "pencil",
          "trash", "calendar", "doc.on.doc", "bubble.left.and.bubble.right"})
      EXPECT_TRUE(shapes.contains(QString::fromLatin1(symbol))) << symbol;
    for (auto a = shapes.begin(); a != shapes.end(); ++a) {
      EXPECT_NE(a->second.count('\0'), a->second.size()) << a->first.toStdString() << " draws nothing";
      // Starting after a compares each pair once: 11 symbols make 55 pairs.
      for (auto b = std::next(a); b != shapes.end(); ++b)
        EXPECT_NE(a->second, b->second) << a->first.toStdString() << " and " << b->first.toStdString();
    }
  });
}

TEST_F(ChatHistorySheetTest, EveryRowGivesItsTextsTheHeightTheirFontsNeed) {
  ChatStore::ChatSessionRecord previewed = record(1, "Quarterly budget review", "items");
  previewed.firstMessagePreview = "What did we decide about the travel budget?";
  engine->sessions = {previewed, record(2, "Docs", "daypart"), record(3, "Loose", "all")};
  show();
  runOnMain([&] {
    sheet->resize(sheet->minimumSize());
    // Lay out the sheet and, inside its scroll area, the rows.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
    ASSERT_EQ(sheet->rows().size(), 3);
    for (ChatHistoryRow* row : sheet->rows()) {
      SCOPED_TRACE(row->titleLabel()->text().toStdString());
      const QList<QLabel*> texts = row->findChildren<QLabel*>();
      ASSERT_GE(texts.size(), 2);
      for (QLabel* text : texts) {
        // The glyph holds a picture, not text, so line height says nothing about it.
        if (text == row->glyphLabel()) continue;
        SCOPED_TRACE(text->text().toStdString());
        // Whole lines of the label's own font, and inside the row.
        EXPECT_GE(text->height(), text->fontMetrics().height());
        const QRect inRow(text->mapTo(row, QPoint(0, 0)), text->size());
        EXPECT_TRUE(row->rect().contains(inRow))
            << "row " << row->height() << ", text at " << inRow.y() << " of height " << inRow.height();
      }
    }
  });
}

TEST_F(ChatHistorySheetTest, ReturnOpensASessionAfterTheWaitAndASuccessfulLoadCloses) {
  engine->sessions = {record(storedSessionId, "Stored"), record(987654, "Gone")};
  // The engine can load the stored chat but not 987654, so opening the latter fails.
  engine->loadedSession = {{}, record(storedSessionId, "Stored")};
  show();
  runOnMain([&] {
    QTest::keyClick(rowFor(987654)->mainButton(), Qt::Key_Return);
    // Loading counts from the key press, before the 80 ms wait has passed, and a second activation
    // in that time must not replace it.
    EXPECT_EQ(sheet->model().loadingEntryId(), 987654);
    // Every row refuses activation while one loads.
    QTest::keyClick(rowFor(storedSessionId)->mainButton(), Qt::Key_Space);
    EXPECT_EQ(sheet->model().loadingEntryId(), 987654);
    EXPECT_TRUE(rowFor(987654)->showsActions());
  });
  clock.advance(80ms);
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !sheet->model().loadingEntryId(); }));
  runOnMain([&] {
    // The failed load clears loadingEntryId but leaves the sheet open, so another chat can be
    // chosen; a successful one closes it as accepted.
    EXPECT_TRUE(sheet->isVisible());
    QTest::keyClick(rowFor(storedSessionId)->mainButton(), Qt::Key_Space);
  });
  clock.advance(80ms);
  EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return !sheet->model().loadingEntryId(); }));
  runOnMain([&] {
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
  });
}

TEST_F(ChatHistorySheetTest, RenameSavesWithReturnAndClosesAfterTheRename) {
  // The spaces show that the title is trimmed on its way into the field, and later that " New " is
  // trimmed before it reaches the engine.
  engine->sessions = {record(7, "  Old ")};
  show();
  runOnMain([&] { rowFor(7)->renameButton()->click(); });
  RenameChatSessionSheet* rename = sheet->renameSheet();
  ASSERT_NE(rename, nullptr);
  runOnMain([&] {
    EXPECT_EQ(rename->size(), QSize(320, 160));
    EXPECT_EQ(rename->titleField()->text(), "Old");
    EXPECT_EQ(rename->titleField()->placeholderText(), "Title");
    rename->titleField()->setText(" New ");
    QTest::keyClick(rename->titleField(), Qt::Key_Return);
    // Return starts the rename, and the dialog stays until it has gone through, which is after
    // settle().
    EXPECT_EQ(sheet->renameSheet(), rename);
  });
  settle();
  EXPECT_EQ(countCalls("renameSession 7 New"), 1u);
  runOnMain([&] {
    EXPECT_EQ(sheet->renameSheet(), nullptr);
    rowFor(7)->renameButton()->click();
    ASSERT_NE(sheet->renameSheet(), nullptr);
    // Cancel waits for nothing, so the dialog is gone within the same step.
    sheet->renameSheet()->cancelButton()->click();
    EXPECT_EQ(sheet->renameSheet(), nullptr);
  });
}

TEST_F(ChatHistorySheetTest, DeleteAllAsksAboutEverySetThenEmptiesTheList) {
  sets = {{"A", "Alpha", {}}};
  engine->sessions = {record(1, "One")};
  show();
  // Button indexes for two alerts in turn: 0 is Cancel, 1 is Delete All.
  alerts.answers = {0, 1};
  runOnMain([&] { sheet->deleteAllAction()->trigger(); });
  settle();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Delete all chat history across all Sets?");
  EXPECT_EQ(alerts.shown[0].message,
            "This permanently deletes saved chat sessions in every Set, not only Alpha.");
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Cancel", "Delete All"}));
  EXPECT_EQ(countCalls("deleteAllSessions"), 0u);
  // The sheet lists what the engine gives, so the sessions are emptied before the second try; the
  // list then read is the empty one.
  engine->sessions.clear();
  runOnMain([&] { sheet->deleteAllAction()->trigger(); });
  settle();
  EXPECT_EQ(countCalls("deleteAllSessions"), 1u);
  runOnMain([&] { EXPECT_EQ(sheet->emptyStateTitle(), "No chat history yet"); });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
