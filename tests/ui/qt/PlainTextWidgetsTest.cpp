// Text from data drawn as written: a title holding an image that names a file and bold markup shows
// literally in each label and tool tip of the table below, laid out, painted and hovered, and the
// image's file is never opened; a label or tip left to guess the format opens it, as the watch sees.
#include "ui/qt/PlainText.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolTip>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "ui/qt/PlainTextChecks.h"
#include "ui/qt/chat/ChatHistoryRow.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/sources/SourceRowViews.h"
#include "ui/qt/timeline/ProgressOverlayView.h"
#include "ui/qt/timeline/TimelineContextMenuQt.h"
#include "ui/timeline/TimelineContextMenu.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::drawAll;
using testing_support::drawnText;
using testing_support::HostileMarkup;
using testing_support::shownToolTip;

// What a case built: its widget, how many of its labels show the title, and the tips that carry it.
struct ShownData {
  std::unique_ptr<QWidget> root;
  int labels = 0;
  std::vector<std::function<QString()>> tips;
};

struct PlainTextWorld {
  platform::ManualExecutor manual;
  platform::ManualClock clock{manual};
};

struct PlainTextCase {
  const char* name;
  std::function<ShownData(PlainTextWorld&, const std::string& title)> build;
};

// Narrower than the title, so an eliding label shortens it and offers the whole as its tip.
constexpr int kNarrow = 60;

std::vector<PlainTextCase> plainTextCases() {
  return {
      {"ElidedLabelMadeWithTheTitle",
       [](PlainTextWorld&, const std::string& title) {
         auto label = std::make_unique<ElidedLabel>(QString::fromStdString(title), Qt::ElideRight);
         label->resize(kNarrow, 20);
         ElidedLabel* shown = label.get();
         return ShownData{std::move(label), 1, {[shown] { return shownToolTip(*shown); }}};
       }},
      {"ElidedLabelGivenTheTitleLater",
       [](PlainTextWorld&, const std::string& title) {
         auto label = std::make_unique<ElidedLabel>(QString(), Qt::ElideRight);
         label->setText(QString::fromStdString(title));
         label->resize(kNarrow, 20);
         ElidedLabel* shown = label.get();
         return ShownData{std::move(label), 1, {[shown] { return shownToolTip(*shown); }}};
       }},
      {"ChatHistoryRowTitleAndPreview",
       [](PlainTextWorld& world, const std::string& title) {
         ChatHistoryRow::Entry entry;
         entry.id = 1;
         entry.rawTitle = title;
         entry.preview = "Asked about " + title;
         entry.messageCount = 2;
         auto row =
             std::make_unique<ChatHistoryRow>(entry, false, false, ChatHistoryRow::Actions{}, world.clock);
         row->resize(kNarrow * 3, 60);
         ChatHistoryRow* shown = row.get();
         return ShownData{std::move(row),
                          2,
                          {[shown] { return shownToolTip(*shown->titleLabel()); },
                           [shown] { return shownToolTip(*shown->previewLabel()); }}};
       }},
      {"SourceRowNameNamespaceAndNotice",
       [](PlainTextWorld&, const std::string& title) {
         SourceStore::SourceInfo source;
         source.type = "folder";
         source.displayName = title;
         source.sourceNamespace = "/home/me/" + title;
         auto row = std::make_unique<SourceRowView>(source, true, false, SourceRowHandlers{},
                                                    "The folder " + title + " cannot be found.");
         row->resize(kNarrow * 3, 80);
         std::vector<std::function<QString()>> tips;
         for (ElidedLabel* label : row->findChildren<ElidedLabel*>())
           tips.emplace_back([label] { return shownToolTip(*label); });
         return ShownData{std::move(row), 3, std::move(tips)};
       }},
      {"ProgressOverlayTitleAndDetail",
       [](PlainTextWorld&, const std::string& title) {
         auto overlay = std::make_unique<ProgressOverlayView>();
         overlay->update(title, "Reading " + title, std::nullopt);
         return ShownData{std::move(overlay), 2, {}};
       }},
      {"ContextMenuEntryToolTip",
       [](PlainTextWorld&, const std::string& title) {
         auto owner = std::make_unique<QWidget>();
         auto menu = std::make_shared<TimelineMenu>();
         menu->entries.push_back(TimelineMenuEntry{
             .title = title, .action = TimelineMenuAction::copyLinkToItem, .toolTip = title});
         QPointer<QMenu> qmenu = makeTimelineContextMenu(menu, {}, owner.get());
         // Popped up once the owner shows, which would close it (and a closed menu goes).
         return ShownData{std::move(owner), 0, {[qmenu] {
                            if (qmenu.isNull()) return QString();
                            qmenu->popup(QPoint(10, 10));
                            return shownToolTip(*qmenu, *qmenu->actions().front());
                          }}};
       }},
  };
}

class PlainTextWidgetsTest : public testing::TestWithParam<PlainTextCase> {};

TEST_P(PlainTextWidgetsTest, ShowsTheTitleAsWrittenAndOpensNoFileItNames) {
  HostileMarkup title;
  ASSERT_TRUE(title.watching());
  PlainTextWorld world;
  ShownData shown = GetParam().build(world, title.text());
  shown.root->show();
  drawAll(*shown.root);
  int literal = 0;
  for (const QLabel* label : shown.root->findChildren<QLabel*>()) {
    if (!label->text().contains(QStringLiteral("<img"))) continue;
    EXPECT_TRUE(drawnText(*label).contains(title.qtext())) << label->text().toStdString();
    ++literal;
  }
  if (auto* label = qobject_cast<QLabel*>(shown.root.get()))
    literal += drawnText(*label).contains(title.qtext()) ? 1 : 0;
  EXPECT_EQ(literal, shown.labels);
  for (const auto& tip : shown.tips) {
    const QString text = tip();
    EXPECT_TRUE(text.contains(title.qtext())) << text.toStdString();
  }
  EXPECT_FALSE(title.imageOpened());
}

INSTANTIATE_TEST_SUITE_P(Widgets, PlainTextWidgetsTest, testing::ValuesIn(plainTextCases()),
                         [](const testing::TestParamInfo<PlainTextCase>& info) { return info.param.name; });

// The watch sees what the table guards against: a label and a tip that guess the format read the
// image as they are laid out, and the same title through plainTextToolTip does not.
TEST(PlainTextWatchTest, ALabelOrTipThatGuessesTheFormatOpensTheImage) {
  {
    HostileMarkup title;
    QLabel guessing(title.qtext());
    guessing.show();
    drawAll(guessing);
    EXPECT_TRUE(title.imageOpened());
  }
  {
    HostileMarkup title;
    QWidget host;
    host.resize(100, 40);
    host.show();
    host.setToolTip(title.qtext());
    EXPECT_FALSE(shownToolTip(host).contains(title.qtext()));
    EXPECT_TRUE(title.imageOpened());
  }
  HostileMarkup title;
  QWidget host;
  host.resize(100, 40);
  host.show();
  host.setToolTip(plainTextToolTip(title.text()));
  EXPECT_EQ(shownToolTip(host), title.qtext());
  EXPECT_FALSE(title.imageOpened());
}

TEST(PlainTextToolTipTest, EscapesTheTextAndKeepsItsLineBreaks) {
  EXPECT_EQ(plainTextToolTip("a <b> & c"), "<qt>a &lt;b&gt; &amp; c</qt>");
  EXPECT_EQ(plainTextToolTip(std::string("/one/<path>\n/two")), "<qt>/one/&lt;path&gt;<br>/two</qt>");
  EXPECT_EQ(testing_support::drawnText(plainTextToolTip("/one/<path>\n/two"), Qt::AutoText),
            "/one/<path>\n/two");
  EXPECT_TRUE(plainTextToolTip("").isEmpty());
  EXPECT_TRUE(plainTextToolTip(QString()).isEmpty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
