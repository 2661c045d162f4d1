// The AI pane as widgets under the offscreen platform, over the AI pane tests' world (a real
// database, Set manager and keychain, the fake OpenRouter service): which scope and controls show,
// and which are enabled, as the model's state changes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "ui/qt/PlainTextChecks.h"
#include "ui/qt/WheelNotch.h"
#include "ui/qt/settings/AISettingsViewController.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/settings/AIPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace Fake = testing_support::FakeOpenRouter;
using testing_support::FakeGate;
using testing_support::FakeReply;

// The pane shown in a window of its own, loaded before it appears as the settings window does, on
// the main queue.
struct ShownAIPane : testing_support::AIPaneWorld {
  ShownAIPane() {
    testing_support::qtApplication();
    pane = std::make_unique<AISettingsViewController>(services);
    pane->resize(800, 1400);
    onMain([this] {
      pane->loadViewIfNeeded();
      pane->show();
    });
    manual.runUntilIdle();
  }
  ~ShownAIPane() {
    onMain([this] { pane->hide(); });
    // Closing stores a key still in the field and checks it: the check ends before the world does.
    AISettingsModel& model = pane->model();
    driveUntil([&] { return !model.isKeyValidationRunning() && !model.isCostSyncRunning(); });
  }
  void settle() { manual.runUntilIdle(); }
  void showGlobalScope() { pane->scopeControl()->segment(0)->click(); }
  // The user typing into the key field, as its key presses deliver the text.
  void typeKey(const QString& key) { QTest::keyClicks(pane->openRouterKeyField(), key); }

  std::unique_ptr<AISettingsViewController> pane;
};

class AISettingsPaneTest : public testing::Test, protected ShownAIPane {
 protected:
  bool shown(const QWidget* widget) const { return widget->isVisibleTo(pane.get()); }
  QColor textColor(const QLabel* label) const { return label->palette().color(label->foregroundRole()); }
};

TEST_F(AISettingsPaneTest, OpensOnSetSpecificAndGlobalSwapsTheContainersAndHidesTheSetPopup) {
  EXPECT_EQ(pane->windowTitle(), "AI");
  EXPECT_EQ(pane->stackSpacing(), 12);
  EXPECT_EQ(pane->scopeControl()->selectedSegment(), 1);
  EXPECT_TRUE(shown(pane->setScopeContainer()));
  EXPECT_TRUE(shown(pane->setPickerPopup()));
  EXPECT_FALSE(shown(pane->globalScopeContainer()));
  EXPECT_EQ(pane->currentSetScopeLabel()->text(), "Set-Specific (Current Set: \"Work\")");
  EXPECT_EQ(pane->setPickerPopup()->currentText(), "Work");
  EXPECT_EQ(pane->automaticModelPopup()->count(), 4);
  EXPECT_EQ(pane->automaticModelPopup()->currentText(), "DeepSeek V4 Flash (default, lowest cost)");
  EXPECT_EQ(pane->manualModelPopup()->currentText(),
            "Gemini 3.1 Flash Lite (default, ~2.6x in / ~7.7x out vs DeepSeek)");
  EXPECT_EQ(pane->automaticModelCostCaptionLabel()->text(), "Cheapest option.");
  // The fixed background control: Full, not to be changed.
  EXPECT_TRUE(pane->backgroundControl()->segment(2)->isChecked());
  EXPECT_FALSE(pane->backgroundControl()->isEnabled());
  EXPECT_TRUE(pane->languagePopup()->isEnabled());

  pane->scopeControl()->segment(0)->click();
  EXPECT_TRUE(shown(pane->globalScopeContainer()));
  EXPECT_FALSE(shown(pane->setScopeContainer()));
  EXPECT_FALSE(shown(pane->setPickerPopup()));
  EXPECT_EQ(pane->openRouterKeyField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pane->openRouterKeyField()->width(), 280);
  EXPECT_EQ(pane->matchStrictnessPopup()->currentText(), "Balanced");
  EXPECT_EQ(pane->costLabel()->text(), "OpenRouter key usage this month: $0.000000");

  pane->scopeControl()->segment(1)->click();
  EXPECT_TRUE(shown(pane->setScopeContainer()));
  EXPECT_FALSE(shown(pane->globalScopeContainer()));
}

TEST_F(AISettingsPaneTest, TheDemoSetDisablesTheLanguageAndShowsEnglish) {
  db.defaults().setString(LanguageSettings::userDefaultsKey("demo"), "de");
  run(manager->switchToSet("demo"));
  manual.runUntilIdle();
  EXPECT_EQ(pane->currentSetScopeLabel()->text(), "Set-Specific (Current Set: \"Demo\")");
  EXPECT_FALSE(pane->languagePopup()->isEnabled());
  EXPECT_EQ(pane->languagePopup()->currentText(), "English");
  EXPECT_EQ(pane->languageCaptionLabel()->text(),
            "Demo set is English-only. Language changes are disabled for bundled demo content.");
}

// A Set named with an image and bold markup: the scope line, shortened in a narrow pane, and its
// tip show the name as written, and the file the image names is never opened.
TEST_F(AISettingsPaneTest, TheSetScopeLineShowsAMarkupNameAsWritten) {
  testing_support::HostileMarkup name;
  ASSERT_TRUE(name.watching());
  run(manager->renameSet("s2", name.text()));
  // As when the pane appears again after the Set was renamed elsewhere.
  onMain([this] { pane->model().refreshCurrentSetContext(); });
  QLabel* scope = pane->currentSetScopeLabel();
  const QString written = QStringLiteral("Set-Specific (Current Set: \"%1\")").arg(name.qtext());
  driveUntil([&] { return scope->text() == written; });
  ASSERT_EQ(scope->text(), written);
  pane->resize(300, 1400);
  testing_support::drawAll(*pane);
  EXPECT_EQ(testing_support::drawnText(*scope), written);
  EXPECT_EQ(testing_support::shownToolTip(*scope), written);
  EXPECT_FALSE(name.imageOpened());
}

TEST_F(AISettingsPaneTest, TestButtonsAreDisabledOnlyWhileTheirOwnTestRuns) {
  pane->testAPIKeyButton()->click();
  EXPECT_EQ(pane->testAPIKeyResultLabel()->text(), "Please enter your OpenRouter API key first.");
  EXPECT_EQ(textColor(pane->testAPIKeyResultLabel()), QColor(255, 59, 48));
  EXPECT_TRUE(pane->testAPIKeyButton()->isEnabled());

  pane->openRouterKeyField()->setText("sk-or-typed");
  FakeGate gate;
  FakeReply held = FakeReply::json(200, Fake::chatCompletion("OK", {21, 2, 0.000012}));
  held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
  server.enqueue(kChatPath, held);
  pane->testAutomaticModelButton()->click();
  EXPECT_FALSE(pane->testAutomaticModelButton()->isEnabled());
  EXPECT_TRUE(pane->testManualModelButton()->isEnabled());
  EXPECT_TRUE(pane->testAPIKeyButton()->isEnabled());
  EXPECT_EQ(pane->testAutomaticModelResultLabel()->text(), "Testing...");
  gate.open();
  driveUntil([this] { return pane->testAutomaticModelButton()->isEnabled(); });
  EXPECT_EQ(pane->testAutomaticModelResultLabel()->text(),
            "Success (0 ms, tokens in/out=21/2 - cost: $0.000012): OK");
  EXPECT_EQ(textColor(pane->testAutomaticModelResultLabel()), QColor(52, 199, 89));
  EXPECT_EQ(pane->costLabel()->text(), "OpenRouter key usage this month: $0.000012");

  // The sync button is disabled while its sync runs.
  pane->syncCostButton()->click();
  EXPECT_FALSE(pane->syncCostButton()->isEnabled());
  EXPECT_EQ(pane->costSyncStatusLabel()->text(), QString::fromUtf8("Syncing\u2026"));
  driveUntil([this] { return pane->syncCostButton()->isEnabled(); });
  EXPECT_TRUE(pane->costSyncStatusLabel()->text().startsWith("Last synced "));
}

TEST_F(AISettingsPaneTest, TheWheelOverAnUnfocusedModelPopupScrollsThePaneAndChangesNoSetting) {
  pane->resize(800, 300);
  QCoreApplication::processEvents();
  QScrollBar* bar = pane->scrollView()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const std::filesystem::path settingsFile = db.dir().path() / "settings.json";
  // The file as its pending writes leave it.
  const auto settingsText = [&] {
    EXPECT_TRUE(db.defaults().synchronize());
    std::ostringstream text;
    text << std::ifstream(settingsFile).rdbuf();
    return text.str();
  };
  QComboBox* popup = pane->manualModelPopup();
  const int chosen = popup->currentIndex();
  const std::string before = settingsText();

  testing_support::wheelNotch(*popup);
  EXPECT_EQ(popup->currentIndex(), chosen);
  EXPECT_EQ(settingsText(), before);
  EXPECT_GT(bar->value(), 0) << "the wheel scrolls the pane instead";

  // With the focus the wheel is the popup's: one notch chooses the next model, which is stored.
  QApplication::setActiveWindow(pane.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get()));
  popup->setFocus(Qt::TabFocusReason);
  testing_support::wheelNotch(*popup);
  EXPECT_NE(popup->currentIndex(), chosen);
  EXPECT_EQ(RemoteModelOption::current(RemoteModelSelection::manual, db.defaults()).storageId,
            popup->currentData().toString().toStdString());
  EXPECT_NE(settingsText(), before);
}

// An end of an edit of the key field, as the user makes it.
struct KeyEditEnd {
  const char* name;
  std::function<void(ShownAIPane&)> endEdit;
};

// The ends of an edit besides Return: the focus leaving the field, the pane closing.
std::vector<KeyEditEnd> keyEditEndsBesideReturn() {
  return {
      {"focus leaving the field",
       [](ShownAIPane& world) { world.pane->testAutomaticModelButton()->setFocus(Qt::TabFocusReason); }},
      {"the pane closing", [](ShownAIPane& world) { world.onMain([&] { world.pane->hide(); }); }},
  };
}

// The global scope shown in the active window, the key field holding the focus.
void focusKeyField(ShownAIPane& world) {
  world.showGlobalScope();
  QApplication::setActiveWindow(world.pane.get());
  EXPECT_TRUE(QTest::qWaitForWindowActive(world.pane.get()));
  world.pane->openRouterKeyField()->setFocus(Qt::MouseFocusReason);
}

// However the edit of the key field ends, the typed key is stored (trimmed) and checked once, as
// Return stores it.
TEST(AISettingsPaneKeyTest, EveryEndOfTheKeysEditStoresItAsReturnDoes) {
  std::vector<KeyEditEnd> cases = {{"Return", [](ShownAIPane& world) {
                                      QTest::keyClick(world.pane->openRouterKeyField(), Qt::Key_Return);
                                    }}};
  for (KeyEditEnd& end : keyEditEndsBesideReturn()) cases.push_back(std::move(end));
  for (const KeyEditEnd& c : cases) {
    SCOPED_TRACE(c.name);
    ShownAIPane world;
    focusKeyField(world);
    world.typeKey(" sk-or-typed");
    c.endEdit(world);
    world.settle();
    EXPECT_EQ(world.storedKey(), "sk-or-typed");
    if (world.storedKey() != "sk-or-typed") continue;
    AISettingsModel& model = world.pane->model();
    world.driveUntil([&] {
      return world.requests(ShownAIPane::kKeyPath) >= 1 && !model.isKeyValidationRunning() &&
             !model.isCostSyncRunning();
    });
    EXPECT_EQ(world.requests(ShownAIPane::kKeyPath), 1u);
    EXPECT_FALSE(world.healthSnapshot().issue);
  }
}

// Escape in the key field drops what was typed: the field shows the working key again, and neither
// the focus leaving it nor the pane closing stores anything in its place. A second Escape, with
// nothing left to drop, is the window's again.
TEST(AISettingsPaneKeyTest, EscapeRestoresTheStoredKeyAndNoEndOfTheEditStoresTheTypedText) {
  for (const KeyEditEnd& c : keyEditEndsBesideReturn()) {
    SCOPED_TRACE(c.name);
    ShownAIPane world;
    world.storeKey("sk-or-working");
    world.onMain([&] { world.pane->model().populateInitialValues(); });
    world.settle();
    QLineEdit* field = world.pane->openRouterKeyField();
    ASSERT_EQ(field->text(), "sk-or-working");
    focusKeyField(world);
    field->selectAll();
    world.typeKey("sk-or-typed");
    ASSERT_EQ(field->text(), "sk-or-typed");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(field, &override);
    EXPECT_TRUE(override.isAccepted());
    QApplication::sendEvent(field, &escape);
    EXPECT_EQ(field->text(), "sk-or-working");
    QKeyEvent again(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
    again.ignore();
    QApplication::sendEvent(field, &again);
    EXPECT_FALSE(again.isAccepted());
    c.endEdit(world);
    world.settle();
    EXPECT_EQ(world.storedKey(), "sk-or-working");
    EXPECT_EQ(world.requests(ShownAIPane::kKeyPath), 0u);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
