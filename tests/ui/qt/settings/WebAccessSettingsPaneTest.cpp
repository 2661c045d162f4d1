// The Web Server pane as widgets under the offscreen platform, over the pane tests' world (the real
// password and token stores on an in-memory keychain, a scripted web server, a temp connector
// folder): its groups, the controls' set-up, and what the user's clicks and edits reach.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/settings/SettingsCardView.h"
#include "ui/qt/settings/SettingsStackView.h"
#include "ui/qt/settings/WebAccessSettingsViewController.h"
#include "ui/settings/WebPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Model = WebAccessSettingsModel;

// The world is a base class and the pane a member, so the pane is destroyed first and the services
// it works on outlive it.
class WebAccessSettingsPaneTest : public testing::Test, protected testing_support::WebPaneWorld {
 protected:
  WebAccessSettingsPaneTest() {
    testing_support::qtApplication();
    // The status and addresses are set before the pane loads, because appearing draws them at
    // once.
    current = runningStatus();
    current.localIPv4Addresses = {"10.0.0.5"};
    current.tailscaleIPv4Addresses = {"100.101.102.103"};
    followApply = false;
    pane = std::make_unique<WebAccessSettingsViewController>(services);
    pane->resize(800, 1800);
    onMain([this] {
      pane->loadViewIfNeeded();
      pane->show();
    });
  }
  ~WebAccessSettingsPaneTest() override {
    // Hidden while the pane and its services are still whole; the members and then the bases are
    // destroyed only after this body.
    onMain([this] { pane->hide(); });
  }

  std::vector<QString> contentLabels() const {
    std::vector<QString> texts;
    // Looks only at labels directly in the content stack, in their order, so text inside cards is
    // left out. hasLabel below searches at every depth and tells nothing about order.
    for (QWidget* view : pane->contentStack()->arrangedSubviews()) {
      if (auto* label = qobject_cast<QLabel*>(view)) texts.push_back(label->text());
    }
    return texts;
  }
  bool hasLabel(const QString& text) const {
    for (const QLabel* label : pane->findChildren<QLabel*>()) {
      if (label->text() == text) return true;
    }
    return false;
  }
  // Reads the colour through the role the label draws its text with, so it does not matter which
  // palette role the pane set.
  QColor textColor(const QLabel* label) const { return label->palette().color(label->foregroundRole()); }

  std::unique_ptr<WebAccessSettingsViewController> pane;
};

TEST_F(WebAccessSettingsPaneTest, TheTitleCaptionAndSixGroupsInOrderWithTheirTexts) {
  EXPECT_EQ(pane->windowTitle(), "Web Server");
  EXPECT_EQ(pane->stackSpacing(), 12);
  const std::vector<QString> labels = contentLabels();
  const std::vector<QString> headers = {"Web Server",     "Password",          "Remote access",
                                        "Apple Shortcut", "Web Server status", "MCP Connector"};
  std::size_t next = 0;
  // The title first, then the caption, then each header in turn.
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0], "Web Server");
  EXPECT_EQ(labels[1].toStdString(), Model::kCaption);
  // Matches the headers as a subsequence: next moves on only when its header turns up, and
  // captions in between are passed over. Starting at 2 keeps the title, which has the same text as
  // the first header, from being counted as it. Reaching 6 proves that every header came, in
  // order.
  for (std::size_t index = 2; index < labels.size() && next < headers.size(); ++index) {
    if (labels[index] == headers[next]) ++next;
  }
  EXPECT_EQ(next, headers.size());
  for (std::string_view text :
       {Model::kEnabledSubtitle, Model::kPortCaption, Model::kPasswordCaption, Model::kRemoteAccessSubtitle,
        Model::kShortcutCaptionAbove, Model::kShortcutCaptionBelow, Model::kMCPCaptionAbove,
        Model::kMCPCaptionBelow}) {
    EXPECT_TRUE(hasLabel(settingsText(text))) << text;
  }
  EXPECT_TRUE(hasLabel("Port"));
  EXPECT_TRUE(hasLabel(settingsText(Model::kShortcutCaptionAbove)));
  EXPECT_NE(settingsText(Model::kShortcutCaptionAbove).indexOf("this computer"), -1);
}

TEST_F(WebAccessSettingsPaneTest, TheFieldsAndThePreviewAreSetUpAsThePaneNeedsThem) {
  EXPECT_EQ(pane->portField()->width(), 90);
  EXPECT_EQ(pane->portField()->placeholderText(), "8080");
  EXPECT_EQ(pane->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pane->passwordField()->width(), 220);
  EXPECT_EQ(pane->passwordField()->placeholderText(), "Set a password");
  EXPECT_TRUE(pane->mcpConfigTextView()->isReadOnly());
  EXPECT_EQ(pane->mcpConfigTextView()->height(), 180);
  const QFont connectorFont = pane->mcpConfigTextView()->font();
  EXPECT_EQ(connectorFont.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  EXPECT_TRUE(connectorFont.fixedPitch());
  EXPECT_EQ(connectorFont.styleHint(), QFont::TypeWriter);
  for (const QPushButton* button :
       {pane->savePasswordButton(), pane->installShortcutButton(), pane->revokeShortcutTokenButton(),
        pane->openShortcutSetupGuideButton(), pane->openButton(), pane->copyTailscaleURLButton(),
        pane->copyMCPConfigButton()}) {
    // isVisibleTo asks whether the button would show if the pane did, so it catches a button
    // hidden on its own or by a parent in between.
    EXPECT_TRUE(button->isVisibleTo(pane.get())) << button->text().toStdString();
  }
}

TEST_F(WebAccessSettingsPaneTest, AppearingDrawsTheStoredSettingsTheStatusAndTheConnector) {
  EXPECT_EQ(pane->portField()->text(), "8080");
  // The checkbox shows the stored setting and the status line shows what the server reports, so
  // unchecked and running can stand side by side.
  EXPECT_FALSE(pane->enabledCheckbox()->isChecked());
  EXPECT_EQ(pane->passwordStatusLabel()->text(), "No password set.");
  EXPECT_EQ(pane->statusLabel()->text(), "Running on port 8080");
  // Loopback comes first, then the local address. With remote access off, the Tailscale address is
  // not listed and its copy button is disabled, although the status carries one.
  EXPECT_EQ(pane->urlsLabel()->text(), "http://127.0.0.1:8080/\nhttp://10.0.0.5:8080/");
  EXPECT_TRUE(pane->openButton()->isEnabled());
  EXPECT_FALSE(pane->copyTailscaleURLButton()->isEnabled());
  EXPECT_FALSE(pane->installShortcutButton()->isEnabled());
  EXPECT_EQ(pane->shortcutTokenStatusLabel()->text().toStdString(), Model::kShortcutOffWithoutToken);

  EXPECT_EQ(pane->mcpStatusLabel()->text(),
            "MCP Connector runtime not available yet. Missing: node, server.js\n"
            "Local API running on 127.0.0.1:18765.");
  EXPECT_EQ(textColor(pane->mcpStatusLabel()), WebAccessSettingsViewController::kWarningColor);
  EXPECT_FALSE(pane->copyMCPConfigButton()->isEnabled());
  EXPECT_TRUE(pane->mcpPathsLabel()->text().startsWith("Command: "));
  // Long paths are cut in the label, never widening the pane; the tooltip keeps them whole.
  EXPECT_EQ(pane->mcpPathsLabel()->minimumSizeHint().width(), 0);
  EXPECT_EQ(pane->mcpPathsLabel()->toolTip(), plainTextToolTip(pane->mcpPathsLabel()->text()));
  EXPECT_LE(pane->mcpPathsLabel()->width(), 640);
  EXPECT_TRUE(pane->mcpConfigTextView()->toPlainText().startsWith("{\n  \"mcpServers\" : {"));

  // Both files in place: the next refresh turns the label grey and copies the preview.
  std::ofstream(dir / "mcp-server" / "node") << "#!/bin/sh\n";
  // A file written through ofstream gets no execute permission, so node is given it here. The
  // empty server.js counts as present as it is.
  std::filesystem::permissions(dir / "mcp-server" / "node", std::filesystem::perms::owner_all);
  std::ofstream(dir / "mcp-server" / "server.js") << "";
  // Nothing tells the pane that the files arrived; appearing again makes the model look anew.
  onMain([&] { pane->model().viewWillAppear(); });
  EXPECT_TRUE(pane->mcpStatusLabel()->text().startsWith("MCP Connector runtime ready."));
  EXPECT_NE(textColor(pane->mcpStatusLabel()), WebAccessSettingsViewController::kWarningColor);
  // click() does nothing on a disabled button, so a failure here must stop the test before the
  // pasteboard is compared.
  ASSERT_TRUE(pane->copyMCPConfigButton()->isEnabled());
  onMain([&] { pane->copyMCPConfigButton()->click(); });
  EXPECT_EQ(pasteboard.string(), pane->mcpConfigTextView()->toPlainText().toStdString());
}

TEST_F(WebAccessSettingsPaneTest, ClicksAndEditsReachTheSettingsAndTheServer) {
  // One click stores the setting, applies it to the server and enables the two buttons that depend
  // on remote access.
  onMain([&] { pane->remoteAccessCheckbox()->click(); });
  EXPECT_TRUE(defaults.boolean(Model::kRemoteAccessKey));
  EXPECT_TRUE(applied.back().remoteAccessEnabled);
  EXPECT_TRUE(pane->copyTailscaleURLButton()->isEnabled());
  EXPECT_TRUE(pane->installShortcutButton()->isEnabled());
  onMain([&] { pane->copyTailscaleURLButton()->click(); });
  EXPECT_EQ(pasteboard.string(), "http://100.101.102.103:8080/");

  onMain([&] { pane->enabledCheckbox()->click(); });
  EXPECT_TRUE(defaults.boolean(Model::kEnabledKey));

  // Editing ends when the field hands on its focus, as a Tab does.
  onMain([&] {
    // setText does not emit editingFinished, so the signal is sent by hand. The entry with a space
    // on either side is trimmed, stored as the number 8081, applied to the server and written back
    // to the field without the spaces.
    pane->portField()->setFocus();
    pane->portField()->setText(" 8081 ");
    Q_EMIT pane->portField()->editingFinished();
  });
  EXPECT_EQ(defaults.integer(Model::kPortKey), 8081);
  EXPECT_EQ(applied.back().port, 8081);
  EXPECT_EQ(pane->portField()->text(), "8081");

  onMain([&] { pane->openButton()->click(); });
  // back() on an empty vector is undefined, so this has to stop the test. The address opened
  // carries the port just edited, not the earlier 8080.
  ASSERT_FALSE(launcher.launched.empty());
  EXPECT_EQ(launcher.launched.back(), (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8081/"}));

  onMain([&] { pane->openShortcutSetupGuideButton()->click(); });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, SettingsPageLink::appleShortcutsSaveGuide);
}

TEST_F(WebAccessSettingsPaneTest, SavingThePasswordEmptiesTheFieldAndUpdatesItsLine) {
  // The spaces around the entry are dropped: the store verifies the bare word afterwards. The
  // field is emptied, so the password does not linger in it.
  pane->passwordField()->setText("  secret  ");
  onMain([&] { pane->savePasswordButton()->click(); });
  EXPECT_EQ(pane->passwordField()->text(), "");
  EXPECT_EQ(pane->passwordStatusLabel()->text(), "Password is set.");
  EXPECT_TRUE(pane->savePasswordButton()->isEnabled());
  EXPECT_TRUE(passwords.verifyPassword("secret"));
}

TEST_F(WebAccessSettingsPaneTest, WritesAReviewImageWhenAsked) {
  const QString folder = qEnvironmentVariable("QUORVEL_REVIEW_PNG_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "QUORVEL_REVIEW_PNG_DIR is not set";
  onMain([&] { pane->remoteAccessCheckbox()->click(); });
  pane->resize(760, 1900);
  // One layout pass can post further layout requests, for instance when wrapped labels get a new
  // width, so several rounds run before the pane is drawn. The fixed count keeps the loop from
  // running on.
  for (int round = 0; round < 5; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  // The folder has to exist already: saving does not create it, and a failed save fails the test.
  ASSERT_TRUE(pane->grab().save(folder + "/web-server-pane.png"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
