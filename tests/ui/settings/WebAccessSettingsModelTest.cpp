// The Web Server pane headless: the port, switches and password against a settings file and the
// real password store, the status and address lines, the MCP group over a temp connector folder,
// and the Shortcut group with its install flow through the real token store and installer, on a
// scripted web server, a manual executor and a manual clock.
#include "ui/settings/WebAccessSettingsModel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "support/DesktopOpenTexts.h"
#include "ui/settings/ServerSettingsCopy.h"
#include "ui/settings/WebPaneTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Model = WebAccessSettingsModel;
using State = WebServerStatus::State;
using LocalState = WebServerStatus::LocalAPIStatus::State;

// The temporary stream closes at the end of its statement, so the file is fully written before its
// mode is set. The parent folder must already exist; WebPaneWorld creates "mcp-server" in its
// constructor. Owner bits only: read, write and execute, or read and write without execute.
void writeConnectorFile(const fs::path& path, bool executable) {
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// The fixture is itself the scripted world, so test bodies reach the stores, alerts and clock as
// plain members. Tests drive the model through onMain and then read three places: the settings
// file, what the scripted server recorded in `applied`, and the state the pane would draw.
class WebAccessSettingsModelTest : public testing::Test, protected testing_support::WebPaneWorld {
 protected:
  // Leaves the loopback port unset, which is why the connector tests expect "Local API running."
  // without an address.
  WebAccessSettingsModelTest() { current.localAPI.state = LocalState::running; }

  // Loads the pane and lets its appearance run: apply, then the full refresh.
  void appear() {
    // An existing model is kept, so a second call shows the same pane again. A test that needs a
    // freshly built one resets `model` first.
    if (!model) model = makeModel();
    onMain([&] {
      model->viewDidLoad();
      model->viewWillAppear();
    });
  }
  const Model::State& state() const { return model->state(); }
  // Reads the settings file directly, so a port check proves what was stored and not just what the
  // field shows.
  std::int64_t storedPort() const { return defaults.integer(Model::kPortKey); }

  // As a member of the derived fixture, the model is destroyed before the WebPaneWorld base, so
  // the services, fields and stores it points into outlive it.
  std::unique_ptr<Model> model;
};

// ---- Port -------------------------------------------------------------------------------------------

TEST_F(WebAccessSettingsModelTest, AStoredPortOutOfRangeShowsAndRunsTheDefaultPort) {
  // One value below the valid range 1 to 65535 and one above it. 70000 would become 4464 if it
  // were merely cut to 16 bits, and the checks for 8080 would catch that as well.
  for (std::int64_t stored : {0, 70000}) {
    SCOPED_TRACE(stored);
    defaults.setBool(Model::kEnabledKey, true);
    defaults.setInteger(Model::kPortKey, stored);
    // With the server enabled and a password stored, the scripted apply reaches "running" and
    // echoes the applied port into the status text. Without either, the line would read "Stopped"
    // or show the password error.
    storePassword("pw");
    // Forces appear() to build a new model, so the second stored value is met by a pane that has
    // not already corrected the first.
    model.reset();
    // Emptied so that a config found afterwards was applied in this round and not left over from
    // the previous one.
    applied.clear();
    appear();
    EXPECT_EQ(portText, "8080");
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().port, 8080);
    EXPECT_EQ(state().statusText, "Running on port 8080");
  }
}

TEST_F(WebAccessSettingsModelTest, CommittingAPortStoresWhatReadsAsOneAndRefusesEverythingElse) {
  struct Case {
    const char* typed;
    std::optional<std::int64_t> stored;  // nothing: refused
  };
  // Surrounding whitespace and one leading plus sign are accepted, and both ends of the range, 1
  // and 65535, are valid. Trailing letters, inner spaces, a minus sign and a lone plus are
  // refused. The twenty-digit number does not fit in 64 bits, so it has to be refused as an
  // overflow instead of wrapping into some valid port.
  const Case cases[] = {
      {" 8081 ", 8081},        {"+8081", 8081},
      {"\t65535\n", 65535},    {"1", 1},
      {"8081a", std::nullopt}, {"-8081", std::nullopt},
      {"0", std::nullopt},     {"65536", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt},
      {"80 81", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  appear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each round starts from 8080 in both the file and the field, so a refusal shows as 8080
    // coming back and the outcome of one case cannot help the next.
    defaults.setInteger(Model::kPortKey, 8080);
    onMain([&] { model->reloadControls(WebServerConfig::load(defaults)); });
    // `applied` and the held alerts grow over the whole loop, so each case compares against the
    // counts taken just before its commit.
    const std::size_t appliedBefore = applied.size();
    const std::size_t alertsBefore = alerts.held.size();
    // The model's port field reads this string through the getter set in makeModel, so assigning
    // it stands for typing.
    portText = c.typed;
    onMain([&] { model->commitPort(); });
    if (c.stored) {
      EXPECT_EQ(storedPort(), *c.stored);
      EXPECT_EQ(applied.size(), appliedBefore + 1);
      EXPECT_EQ(applied.back().port, *c.stored);
      EXPECT_EQ(portText, std::to_string(*c.stored));
      EXPECT_EQ(alerts.held.size(), alertsBefore);
    } else {
      // An ASSERT, because lastAlert() would otherwise return an alert from an earlier case, or
      // read an empty list.
      ASSERT_EQ(alerts.held.size(), alertsBefore + 1);
      EXPECT_EQ(lastAlert().title, "Invalid port");
      EXPECT_EQ(lastAlert().message, "Enter a port number between 1 and 65535.");
      EXPECT_EQ(lastAlert().style, Alert::Style::warning);
      // The alert is answered before the checks, so they see the pane after the refusal has run to
      // its end, and no unanswered alert is carried into the next case.
      answer(0);
      EXPECT_EQ(storedPort(), 8080);
      EXPECT_EQ(applied.size(), appliedBefore) << "nothing applied";
      EXPECT_EQ(portText, "8080") << "the stored port goes back into the field";
    }
  }
}

TEST_F(WebAccessSettingsModelTest, TheSamePortAgainReappliesWithoutChange) {
  defaults.setBool(Model::kEnabledKey, true);
  storePassword("pw");
  appear();
  const std::size_t appliedBefore = applied.size();
  portText = "8080";
  onMain([&] { model->commitPort(); });
  EXPECT_EQ(applied.size(), appliedBefore + 1);
  // The entry before the commit is the config last applied while the pane appeared. Equality shows
  // that the commit sent the same settings again, not merely the same port.
  EXPECT_EQ(applied.back(), applied[appliedBefore - 1]);
  EXPECT_EQ(state().statusText, "Running on port 8080");
}

TEST_F(WebAccessSettingsModelTest, TheSwitchesWriteTheirSettingsAndReapply) {
  appear();
  EXPECT_FALSE(state().enabledOn);
  EXPECT_EQ(state().statusText, "Stopped");
  // The scripted apply looks at the enabled flag first and at the password second, so switching on
  // without a password moves the status from "Stopped" to the failure text.
  onMain([&] { model->toggleEnabled(true); });
  EXPECT_EQ(defaults.boolean(Model::kEnabledKey), true);
  EXPECT_TRUE(applied.back().enabled);
  EXPECT_TRUE(state().enabledOn);
  // No password yet: the server refuses, and says why.
  EXPECT_EQ(state().statusText, "Error\nServer password is not set.");
  onMain([&] { model->toggleRemoteAccess(true); });
  EXPECT_TRUE(applied.back().remoteAccessEnabled);
  EXPECT_TRUE(state().remoteAccessOn);
  // Being off wins over the missing password: the scripted apply clears the last error and reports
  // "stopped", so the error line disappears too.
  onMain([&] { model->toggleEnabled(false); });
  EXPECT_FALSE(applied.back().enabled);
  EXPECT_EQ(state().statusText, "Stopped");
}

// ---- Status -----------------------------------------------------------------------------------------

TEST_F(WebAccessSettingsModelTest, AddressLinesShowTheTailscaleLineOnlyWithRemoteAccessAndCopyIt) {
  // Apply now only records. The stored settings still say the server is off, and without this the
  // apply during appear() would turn the running status below into a stopped one.
  followApply = false;
  current = runningStatus();
  current.localIPv4Addresses = {"10.0.0.5", "192.168.1.20"};
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  EXPECT_EQ(state().statusText, "Running on port 8080");
  EXPECT_EQ(state().urlsText, "http://127.0.0.1:8080/\nhttp://10.0.0.5:8080/\nhttp://192.168.1.20:8080/");
  // The Tailscale address is already known here, but with Remote Access off it is neither listed
  // nor copyable.
  EXPECT_FALSE(state().copyTailscaleURLEnabled);
  EXPECT_TRUE(state().openEnabled);
  // Calls the action directly although its button is disabled, which shows that the method itself
  // leaves the clipboard alone when there is no address to copy.
  onMain([&] { model->copyTailscaleURL(); });
  EXPECT_EQ(pasteboard.string(), std::nullopt) << "nothing to copy";

  // The server's status has not changed. Only the stored switch has, and that is enough to add the
  // fourth line and enable the copy button.
  onMain([&] { model->toggleRemoteAccess(true); });
  EXPECT_EQ(state().urlsText,
            "http://127.0.0.1:8080/\nhttp://10.0.0.5:8080/\nhttp://192.168.1.20:8080/\n"
            "http://100.101.102.103:8080/");
  EXPECT_TRUE(state().copyTailscaleURLEnabled);
  onMain([&] { model->copyTailscaleURL(); });
  EXPECT_EQ(pasteboard.string(), "http://100.101.102.103:8080/");
}

TEST_F(WebAccessSettingsModelTest, StatusLinesForEachListenerState) {
  // Keeps the apply made by appear() from overwriting `current`, so the listener states below come
  // from the table alone.
  followApply = false;
  // `port` and `error` are what the server reports, and `text` and `urls` what the pane makes of
  // them. An empty error string counts as no error, so that case shows a bare "Stopped". A running
  // server that reports no port falls back to the configured 8080, while a reported 9090 wins over
  // it. A starting server lists no address even though its port is known.
  struct Case {
    const char* name;
    State state;
    std::optional<std::uint16_t> port;
    std::optional<std::string> error;
    const char* text;
    const char* urls;
  };
  // The configured port is 8080.
  const Case cases[] = {
      {"failed with error", State::failed, std::nullopt, "Failed to start server: Address already in use",
       "Error\nFailed to start server: Address already in use", ""},
      {"failed without error", State::failed, std::nullopt, std::nullopt, "Error", ""},
      {"empty error", State::stopped, std::nullopt, "", "Stopped", ""},
      {"starting", State::starting, 8080, std::nullopt, "Starting\u2026", ""},
      {"running without port", State::running, std::nullopt, std::nullopt, "Running on port 8080",
       "http://127.0.0.1:8080/"},
      {"running elsewhere", State::running, 9090, std::nullopt, "Running on port 9090",
       "http://127.0.0.1:9090/"},
  };
  appear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current.state = c.state;
    current.port = c.port;
    current.lastError = c.error;
    // Without local addresses a running listener lists exactly one URL, the loopback one.
    current.localIPv4Addresses.clear();
    // reloadStatus is a coroutine, so it has to be spawned on the main executor; onMain then runs
    // it to its end before the checks.
    onMain([&] { platform::coSpawn(main.executor(), model->reloadStatus(std::nullopt)); });
    EXPECT_EQ(state().statusText, c.text);
    EXPECT_EQ(state().urlsText, c.urls);
    EXPECT_EQ(state().openEnabled, c.state == State::running);
    EXPECT_FALSE(state().copyTailscaleURLEnabled);
  }
}

TEST_F(WebAccessSettingsModelTest, OpenWebUIAlwaysOpensTheLoopbackAddressOfTheConfiguredPort) {
  followApply = false;
  // The stored port and the listening port differ on purpose: 8123 is configured and 9090 is
  // running, so the launched URL shows which of the two the button uses.
  defaults.setInteger(Model::kPortKey, 8123);
  current = runningStatus(9090);
  appear();
  onMain([&] { model->openWebUI(); });
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8123/"}));
  EXPECT_TRUE(alerts.held.empty());
  // A desktop without a browser: the pane tells it.
  launcher.outcome = platform::LaunchOutcome::exitedWith(3);
  // The launcher now reports a nonzero exit, and the same click that passed quietly above has to
  // end in one alert naming the URL.
  onMain([&] { model->openWebUI(); });
  ASSERT_EQ(alerts.held.size(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not open the Web UI");
  EXPECT_EQ(lastAlert().message, testing_support::noApplicationOpensText("http://127.0.0.1:8123/"));
}

TEST_F(WebAccessSettingsModelTest, AStatusNoticeRefreshesStatusAndConnectorButNotTheControls) {
  appear();
  // Written straight to the settings, past the model, so the checkbox could change only if the
  // notice reread the controls.
  defaults.setBool(Model::kEnabledKey, true);
  // Replaces the whole status, including its local API part, so the restarting state has to be set
  // after this line and not before it.
  current = runningStatus(8080);
  current.localAPI.state = LocalState::restarting;
  current.localAPI.restartAttempt = 2;
  onMain([&] { center.post(quorvelWebServerStatusDidChange); });
  EXPECT_EQ(state().statusText, "Running on port 8080");
  EXPECT_NE(state().mcpStatusText.find("Local API restarting (attempt 2)."), std::string::npos);
  EXPECT_FALSE(state().enabledOn) << "the checkboxes follow only full refreshes";

  // The pane goes while a notice's refresh waits for the server: the refresh ends untouched.
  holdStatus = true;
  // answerStatus counts a read before it waits at the gate, so the extra read proves that the
  // refresh has started and is now suspended.
  const int readsBefore = statusReads;
  onMain([&] { center.post(quorvelWebServerStatusDidChange); });
  EXPECT_EQ(statusReads, readsBefore + 1);
  // Destroys the model while its refresh is still suspended. When the gate opens, the coroutine
  // resumes without a pane, so it must notice that before touching any of the model's state.
  model.reset();
  current.state = State::failed;
  statusGate.open();
  manual.runUntilIdle();
  // The resumed refresh got its answer and stopped there. Going on with the rest of the refresh
  // could show up as a further status read.
  EXPECT_EQ(statusReads, readsBefore + 1) << "nothing more was asked";
}

// ---- Password ---------------------------------------------------------------------------------------

TEST_F(WebAccessSettingsModelTest, APasswordIsStoredTrimmedAsABcryptHashAndStartsTheRefusedListener) {
  defaults.setBool(Model::kEnabledKey, true);
  appear();
  EXPECT_EQ(state().passwordStatus, "No password set.");
  EXPECT_EQ(state().statusText, "Error\nServer password is not set.");
  passwordText = "  pw1  ";
  std::vector<std::pair<bool, std::string>> during;
  // Replaces the recorder installed by makeModel, so from here on the states go to `during` and
  // `shortcutLines` no longer grows.
  model->onStateChanged = [&] { during.emplace_back(state().savePasswordEnabled, state().passwordStatus); };
  // Posted by hand because onMain would run straight through to the finished save. runUntil stops
  // at the first reported state, which is where the button is off and the progress text shows.
  main.post([&] { model->savePassword(); });
  manual.runUntil([&] { return !during.empty(); });
  EXPECT_EQ(during.front(), (std::pair<bool, std::string>{false, "Saving password\u2026"}));
  manual.runUntilIdle();

  // Reads the raw keychain item, past the password store, to see the stored form. A missing item
  // becomes an empty string and fails the prefix check with a readable message.
  const std::string stored = keychain.copyPassword("qiv.quorvel.webserver", "password").data.value_or("");
  // The "bcrypt:" tag is followed by a standard bcrypt header: variant 2b with cost 12.
  EXPECT_TRUE(stored.starts_with("bcrypt:$2b$12$")) << stored;
  EXPECT_TRUE(passwords.verifyPassword("pw1"));
  // Verification does not trim, so the padded text failing and "pw1" passing shows that the
  // trimming happened before hashing.
  EXPECT_FALSE(passwords.verifyPassword("  pw1  "));
  EXPECT_EQ(passwordText, "");
  EXPECT_TRUE(state().savePasswordEnabled);
  EXPECT_EQ(state().passwordStatus, "Password is set.");
  // Nobody touched the switch: saving applied the settings again, and the scripted server, now
  // finding a password, went from failed to running.
  EXPECT_EQ(state().statusText, "Running on port 8080");
}

TEST_F(WebAccessSettingsModelTest, ABlankPasswordIsRefusedAndAFailedStoreKeepsTheFieldAndTheOldPassword) {
  storePassword("old");
  appear();
  // Nothing but whitespace, which is empty once trimmed, so it is refused before the store is
  // changed.
  passwordText = " \t\n ";
  onMain([&] { model->savePassword(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Password required");
  EXPECT_EQ(lastAlert().message, "Enter a non-empty password.");
  answer(0);
  // "old" still verifies, so a refused save neither cleared nor replaced the stored hash.
  EXPECT_TRUE(passwords.verifyPassword("old"));

  keychain.setAvailable(false);
  passwordText = "new";
  onMain([&] { model->savePassword(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not save password");
  // Only checked for being non-empty; the wording of this failure is left open, unlike the locked
  // case further down.
  EXPECT_FALSE(lastAlert().message.empty());
  answer(0);
  EXPECT_EQ(passwordText, "new");
  EXPECT_TRUE(state().savePasswordEnabled);
  // Verification reads the same keychain, so it has to be available again before the old password
  // can be checked.
  keychain.setAvailable(true);
  EXPECT_TRUE(passwords.verifyPassword("old"));

  // A locked keyring whose unlock prompt is declined says it is locked, as the status bar does,
  // and how to unlock it; never a numbered keyring error.
  keychain.setLocked(true);
  // The field still holds "new" from the failed attempt, so this save retries it without any
  // typing, now against a locked keyring.
  onMain([&] { model->savePassword(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not save password");
  EXPECT_EQ(lastAlert().message,
            "The keyring is locked, so the server password could not be stored. Unlock it (your desktop's "
            "passwords "
            "and keys manager does, or logging in again), then save the password again.");
  answer(0);
  EXPECT_EQ(passwordText, "new");
  keychain.setLocked(false);
  EXPECT_TRUE(passwords.verifyPassword("old"));
}

// A locked keyring that keeps the stored password back: the pane says so instead of "No password
// set.", and installing the Shortcut asks for no new password, which would replace the stored one.
TEST_F(WebAccessSettingsModelTest, APasswordTheLockedKeyringKeepsBackIsToldAsLockedAndNeverReplaced) {
  // Stored before the keyring is locked. The item exists but cannot be read, which the pane must
  // keep apart from no item at all.
  storePassword("old");
  // Remote Access and a Tailscale address are in place, so the install passes those two checks and
  // it is the unreadable password that stops it.
  defaults.setBool(Model::kRemoteAccessKey, true);
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  keychain.setLocked(true);
  appear();
  EXPECT_EQ(state().passwordStatus,
            "The keyring is locked, so the server password could not be read. Unlock it (your desktop's "
            "passwords and keys manager does, or logging in again), then open this pane again.");

  onMain([&] { model->installShortcut(); });
  EXPECT_EQ(pendingAlerts(), 0u) << "no password was asked for";
  // Searches every line recorded so far, because the refresh that closes an install writes a new
  // text over the message.
  EXPECT_NE(std::find(shortcutLines.begin(), shortcutLines.end(),
                      "The keyring is locked, so the server password could not be read. Unlock it (your "
                      "desktop's passwords and keys manager does, or logging in again), then install the "
                      "shortcut again."),
            shortcutLines.end());
  EXPECT_FALSE(tokens.isTokenSet());

  keychain.setLocked(false);
  EXPECT_TRUE(passwords.verifyPassword("old"));
  // The same model appears again and rereads the keyring, so unlocking it and reopening the pane
  // is enough to correct the text.
  appear();
  EXPECT_EQ(state().passwordStatus, "Password is set.");
}

// ---- MCP connector ----------------------------------------------------------------------------------

TEST_F(WebAccessSettingsModelTest, TheConnectorGroupNamesWhatIsMissingAndCopiesOnlyWhenReady) {
  // The same folder that WebPaneWorld gives the services as the connector's directory, so files
  // written here are the ones the model looks for.
  const fs::path root = dir / "mcp-server";
  struct Case {
    const char* name;
    std::optional<bool> node;  // nothing: absent; else whether executable
    bool script;
    const char* firstLine;
  };
  // A node file that is present but not executable is reported as missing, while server.js only
  // has to exist; it is written without the execute bit even in the ready case. When both are
  // missing they are named in one line, node first.
  const Case cases[] = {
      {"both", true, true, "MCP Connector runtime ready."},
      {"node not executable", false, true, "MCP Connector runtime not available yet. Missing: node"},
      {"no script", true, false, "MCP Connector runtime not available yet. Missing: server.js"},
      {"neither", std::nullopt, false, "MCP Connector runtime not available yet. Missing: node, server.js"},
  };
  appear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so every round starts from an empty folder
    // whatever the previous case wrote.
    fs::remove(root / "node");
    fs::remove(root / "server.js");
    // Tests whether the optional holds a value, not what the value is: `false` still writes a
    // file, only without the execute bit.
    if (c.node) writeConnectorFile(root / "node", *c.node);
    if (c.script) writeConnectorFile(root / "server.js", false);
    onMain([&] { platform::coSpawn(main.executor(), model->reloadMCPConnectorStatus()); });
    const bool ready = std::string(c.firstLine) == "MCP Connector runtime ready.";
    EXPECT_EQ(state().mcpStatusText, std::string(c.firstLine) + "\nLocal API running.");
    EXPECT_EQ(state().mcpStatusTone, ready ? Model::Tone::secondary : Model::Tone::orange);
    EXPECT_EQ(state().copyMCPConfigEnabled, ready);
    // The command, the arguments and the preview show the expected paths either way.
    EXPECT_EQ(state().mcpPathsText,
              "Command: " + (root / "node").string() + "\nArgs: " + (root / "server.js").string());
    EXPECT_EQ(state().mcpConfigText,
              ServerSettingsCopy::mcpClaudeDesktopConfig(root, ServerSettingsCopy::kServerIdentifier));
    // A known marker, so the text found after the copy was put there by this round and not by the
    // one before.
    pasteboard.clearAndSetString("before");
    // Called in the unready cases too, and the config still reaches the clipboard. The method does
    // not check readiness; the gate is copyMCPConfigEnabled, which the button follows.
    onMain([&] { model->copyMCPConfig(); });
    EXPECT_EQ(pasteboard.string(), state().mcpConfigText);
  }
}

TEST_F(WebAccessSettingsModelTest, AWarningLoopbackLineTurnsTheWholeLabelOrangeButCopyStays) {
  writeConnectorFile(dir / "mcp-server" / "node", true);
  writeConnectorFile(dir / "mcp-server" / "server.js", false);
  // In order: state, port, error and restart attempt. A failure without an error text falls back
  // to "Unavailable".
  current.localAPI = {LocalState::failed, std::nullopt, std::nullopt, 0};
  appear();
  EXPECT_EQ(state().mcpStatusText, "MCP Connector runtime ready.\nLocal API error: Unavailable.");
  // The label has a single tone for both of its lines, so one warning colours it even though the
  // runtime line is good. Copying depends only on the connector's files and stays enabled.
  EXPECT_EQ(state().mcpStatusTone, Model::Tone::orange);
  EXPECT_TRUE(state().copyMCPConfigEnabled);
}

// A plain TEST, since localAPIStatusLine is static and turns a status into its text and warning
// flag without needing a pane.
TEST(WebAccessLocalAPILine, EachLoopbackStateHasItsLineAndWarning) {
  struct Case {
    WebServerStatus::LocalAPIStatus status;
    const char* text;
    bool warning;
  };
  // The attempt number never reads below one: a restart with count 0 shows "attempt 1", while a
  // count of 3 shows as 3. The port appears only while running, so the restarting case with 18765
  // leaves it out and appends its error instead. Stopped, restarting and failed are warnings;
  // starting and running are not.
  const Case cases[] = {
      {{LocalState::stopped, std::nullopt, std::nullopt, 0}, "Local API stopped.", true},
      {{LocalState::starting, std::nullopt, std::nullopt, 0}, "Local API starting\u2026", false},
      {{LocalState::running, 18766, std::nullopt, 0}, "Local API running on 127.0.0.1:18766.", false},
      {{LocalState::running, std::nullopt, std::nullopt, 0}, "Local API running.", false},
      {{LocalState::restarting, std::nullopt, std::nullopt, 0}, "Local API restarting (attempt 1).", true},
      {{LocalState::restarting, 18765, "bind failed", 3},
       "Local API restarting (attempt 3). bind failed",
       true},
      {{LocalState::failed, std::nullopt, std::nullopt, 0}, "Local API error: Unavailable.", true},
      {{LocalState::failed, std::nullopt, "no ports left", 0}, "Local API error: no ports left.", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Model::localAPIStatusLine(c.status), (std::pair<std::string, bool>{c.text, c.warning}));
  }
}

// ---- Apple Shortcut ---------------------------------------------------------------------------------

TEST_F(WebAccessSettingsModelTest, TheShortcutLineAndButtonsFollowRemoteAccessTokenAndTailscale) {
  followApply = false;
  struct Case {
    bool remote;
    bool token;
    bool tailscale;
    const char* line;
  };
  // With Remote Access off, the token alone picks between the two lines shown here. With it on and
  // no token, a missing Tailscale address adds the hint about connecting it and retrying.
  const Case cases[] = {
      {false, true, true, "Shortcut access is enabled, but Remote Access is off."},
      {false, false, false, "Enable Remote Access (Tailscale) before creating the Shortcut."},
      {true, true, true,
       "Shortcut access is enabled. Remote Access is on; keep Tailscale connected when using the Shortcut."},
      {true, false, false,
       "Remote Access is on. Install the Shortcut, then keep Tailscale connected here and on the device "
       "running "
       "it. If install fails, connect Tailscale on this computer and retry."},
      {true, false, true,
       "Remote Access is on. Install the Shortcut, then keep Tailscale connected here and on the device "
       "running "
       "it."},
  };
  appear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    defaults.setBool(Model::kRemoteAccessKey, c.remote);
    // Clears the token of the previous case first, so the condition below decides on its own
    // whether one exists.
    tokens.revokeToken();
    if (c.token) tokens.generateAndSaveToken();
    current.tailscaleIPv4Addresses.clear();
    if (c.tailscale) current.tailscaleIPv4Addresses = {"100.101.102.103"};
    onMain([&] { platform::coSpawn(main.executor(), model->reloadUI()); });
    EXPECT_EQ(state().shortcutTokenStatus, c.line);
    // The two buttons follow different conditions: installing needs Remote Access, revoking needs
    // only a token. An existing token can therefore still be revoked after Remote Access is
    // switched off.
    EXPECT_EQ(state().installShortcutEnabled, c.remote);
    EXPECT_EQ(state().revokeShortcutEnabled, c.token);
    EXPECT_TRUE(state().openShortcutGuideEnabled);
  }
}

TEST_F(WebAccessSettingsModelTest, InstallWithTheServerOffAsksForThePasswordFirstThenToEnableTheServer) {
  defaults.setBool(Model::kRemoteAccessKey, true);
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  // onMain returns once nothing more can run, and by then the install is suspended on its first
  // alert. The checks that follow see the pane in the middle of the flow.
  onMain([&] { model->installShortcut(); });
  EXPECT_FALSE(state().installShortcutEnabled);
  EXPECT_EQ(state().shortcutTokenStatus, "Preparing Save to tessaro Shortcut\u2026");

  ASSERT_EQ(pendingAlerts(), 1u);
  // A copy, because lastAlert() refers into the list of held alerts, and that list may move its
  // elements when the next alert is added.
  const Alert prompt = lastAlert();
  EXPECT_EQ(prompt.title, "Set a Web Server password");
  EXPECT_EQ(prompt.message,
            "Web Server needs a password before tessaro can install the Shortcut. The password stays in your "
            "keyring and is not added to the Shortcut.");
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Save Password", "Cancel"}));
  ASSERT_TRUE(prompt.secureInput);
  EXPECT_EQ(prompt.secureInput->placeholder, "Web Server password");
  // Button 0 saves. The padding is trimmed as in the password field, which is why "pw2" verifies
  // below, and the flow goes straight on to its next question.
  answer(0, " pw2 ");

  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Enable Web Server?");
  EXPECT_EQ(lastAlert().message,
            "Save to tessaro needs Web Server so your Shortcut can send URLs to this computer.");
  EXPECT_EQ(lastAlert().buttons, (std::vector<std::string>{"Enable Web Server", "Cancel"}));
  // Declining here ends the install but does not undo the earlier step: the password stays, the
  // server stays off and no token is created.
  answer(1);

  EXPECT_TRUE(passwords.verifyPassword("pw2")) << "the new password stays stored";
  EXPECT_FALSE(defaults.boolean(Model::kEnabledKey));
  EXPECT_NE(std::find(shortcutLines.begin(), shortcutLines.end(), "Shortcut install cancelled."),
            shortcutLines.end());
  EXPECT_FALSE(tokens.isTokenSet());
  EXPECT_EQ(pendingAlerts(), 0u);
  // The closing refresh rewrites the line and gives the button back.
  EXPECT_TRUE(state().installShortcutEnabled);
  EXPECT_EQ(state().shortcutTokenStatus,
            "Remote Access is on. Install the Shortcut, then keep Tailscale connected here and on the device "
            "running it.");
  EXPECT_EQ(state().passwordStatus, "Password is set.");
}

TEST_F(WebAccessSettingsModelTest, ACancelledOrBlankPasswordPromptCancelsTheInstall) {
  defaults.setBool(Model::kRemoteAccessKey, true);
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  onMain([&] { model->installShortcut(); });
  // Button 1 cancels, and the text sent along with it must be ignored, so no password may exist
  // afterwards.
  answer(1, "typed but cancelled");
  EXPECT_EQ(pendingAlerts(), 0u);
  EXPECT_FALSE(passwords.isPasswordSet());
  EXPECT_NE(std::find(shortcutLines.begin(), shortcutLines.end(), "Shortcut install cancelled."),
            shortcutLines.end());

  // Emptied so that the search below can find only the message of the second install, not the one
  // left by the first.
  shortcutLines.clear();
  onMain([&] { model->installShortcut(); });
  answer(0, "   ");
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Password required");
  answer(0);
  EXPECT_FALSE(passwords.isPasswordSet());
  EXPECT_NE(std::find(shortcutLines.begin(), shortcutLines.end(), "Shortcut install cancelled."),
            shortcutLines.end());
  // The single entry comes from the pane's appearance; neither cancelled install got as far as
  // applying the settings.
  EXPECT_EQ(applied.size(), 1u) << "the server was never re-applied";
}

TEST_F(WebAccessSettingsModelTest, InstallNeedsRemoteAccessAndATailscaleAddressBeforeAndAfterTheStart) {
  appear();
  onMain([&] { model->installShortcut(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Remote Access required");
  EXPECT_EQ(
      lastAlert().message,
      "Turn on Enable Remote Access (Tailscale) in Settings -> Web Server, then create the Save to tessaro "
      "Shortcut again.");
  answer(0);

  // Set directly in the settings without refreshing the pane, so the install has to read the
  // stored value when it is pressed and not what the switch last showed.
  defaults.setBool(Model::kRemoteAccessKey, true);
  onMain([&] { model->installShortcut(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Tailscale not connected");
  EXPECT_EQ(lastAlert().message,
            "tessaro could not find a Tailscale address to put into the Shortcut. Connect Tailscale on this "
            "computer, then try again.");
  // Read while the alert is still unanswered, before the closing refresh gets to rewrite the line.
  EXPECT_EQ(state().shortcutTokenStatus,
            "Connect Tailscale on this computer, then create the Shortcut again.");
  answer(0);

  // Tailscale is there when asked first and gone once the server runs.
  storePassword("pw");
  // With a password stored and the server already enabled, neither question comes up and the flow
  // goes directly from the first look to the start.
  defaults.setBool(Model::kEnabledKey, true);
  WebServerStatus withTailscale = current;
  withTailscale.tailscaleIPv4Addresses = {"100.101.102.103"};
  // Queued statuses are handed out one a read before `current`. The first look therefore finds an
  // address, and the next one falls back to `current`, which has none.
  upcoming = {withTailscale};
  onMain([&] { model->installShortcut(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Tailscale not connected");
  answer(0);
  EXPECT_FALSE(tokens.isTokenSet());
}

TEST_F(WebAccessSettingsModelTest, AListenerStillStartingAfterThreeSecondsEndsTheInstall) {
  storePassword("pw");
  defaults.setBool(Model::kEnabledKey, true);
  defaults.setBool(Model::kRemoteAccessKey, true);
  // Leaves the listener in "starting" for good, since apply no longer changes the scripted status.
  followApply = false;
  current.state = State::starting;
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  // Taken after appear(), whose own status reads would otherwise be counted with those of the
  // install.
  const int readsBefore = statusReads;
  onMain([&] { model->installShortcut(); });
  // Eleven waits of 250 ms, one short of the limit. The next 250 ms complete the twelfth and the
  // full three seconds, and only then does the install give up.
  clock.advance(2750ms);
  EXPECT_EQ(pendingAlerts(), 0u) << "still waiting";
  clock.advance(250ms);
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not install Shortcut");
  EXPECT_EQ(lastAlert().message, "The Web Server did not start.");
  // One look before the start, one after it and twelve more, 250 ms apart.
  EXPECT_EQ(statusReads - readsBefore, 14);
  answer(0);
  // The closing refresh runs after a failure too, so the button comes back and the install can be
  // tried again.
  EXPECT_TRUE(state().installShortcutEnabled);
  EXPECT_FALSE(tokens.isTokenSet());
}

TEST_F(WebAccessSettingsModelTest, AListenerThatFailsEndsTheInstallWithTheServersError) {
  storePassword("pw");
  defaults.setBool(Model::kEnabledKey, true);
  defaults.setBool(Model::kRemoteAccessKey, true);
  followApply = false;
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  current.state = State::starting;
  WebServerStatus failed = current;
  failed.state = State::failed;
  failed.lastError = "Failed to start server: Address already in use";
  appear();
  // Queued only after appear(), whose reads would use the entries up. The look before the start
  // and the first one after it see "starting"; the read after one 250 ms wait sees the failure.
  upcoming = {current, current, failed};
  onMain([&] { model->installShortcut(); });
  clock.advance(250ms);
  ASSERT_EQ(pendingAlerts(), 1u);
  // The server's own error replaces the general "did not start" text, and it arrives after one
  // wait instead of after the full three seconds.
  EXPECT_EQ(lastAlert().message, "Failed to start server: Address already in use");
}

TEST_F(WebAccessSettingsModelTest, WithoutAShortcutToolTheInstallShowsTheInstallersErrorAndKeepsNoToken) {
  storePassword("pw");
  defaults.setBool(Model::kEnabledKey, true);
  defaults.setBool(Model::kRemoteAccessKey, true);
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  // Everything the install needs is in place except the tool: WebPaneWorld sets up the installer
  // with the system runner, so the flow fails only at signing.
  onMain([&] { model->installShortcut(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not install Shortcut");
  EXPECT_EQ(lastAlert().message, FoundationShortcutProcessRunner::kNotAvailable);
  answer(0);
  // Whatever the flow did before the signing failed, no usable token may be left behind, and the
  // revoke button agrees.
  EXPECT_FALSE(tokens.isTokenSet());
  EXPECT_FALSE(state().revokeShortcutEnabled);
}

TEST_F(WebAccessSettingsModelTest, ASignedShortcutReportsSuccessAndItsTokenCanBeRevoked) {
  // Done before appear() builds the model, because makeInstaller destroys the previous installer,
  // the one the services pointed to until now.
  makeInstaller(true);
  storePassword("pw");
  // The enabled switch is deliberately left off while a password exists, so the only question is
  // whether to enable the server.
  defaults.setBool(Model::kRemoteAccessKey, true);
  current.tailscaleIPv4Addresses = {"100.101.102.103"};
  appear();
  onMain([&] { model->installShortcut(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Enable Web Server?");
  // One answer carries the flow through to the end: the setting is stored and applied, the
  // scripted server runs, the file is signed and the opener accepts it. No further alert may
  // appear.
  answer(0);
  EXPECT_TRUE(defaults.boolean(Model::kEnabledKey));
  EXPECT_EQ(pendingAlerts(), 0u);
  EXPECT_NE(std::find(shortcutLines.begin(), shortcutLines.end(),
                      "Shortcut generated for Tailscale. Apple Shortcuts should open so you can add it."),
            shortcutLines.end());
  EXPECT_TRUE(tokens.isTokenSet());
  EXPECT_TRUE(state().revokeShortcutEnabled);
  EXPECT_EQ(state().statusText, "Running on port 8080");

  onMain([&] { model->revokeShortcutToken(); });
  EXPECT_FALSE(tokens.isTokenSet());
  EXPECT_EQ(state().shortcutTokenStatus, "No installed Shortcut access token is active.");
  EXPECT_FALSE(state().revokeShortcutEnabled);
}

TEST_F(WebAccessSettingsModelTest, RevokingWithNoTokenItemsSucceedsAndAKeychainFailureIsShown) {
  appear();
  // Having nothing to delete counts as success, so the pane reports the same end state as after a
  // real revocation and shows no alert.
  onMain([&] { model->revokeShortcutToken(); });
  EXPECT_EQ(pendingAlerts(), 0u);
  EXPECT_EQ(state().shortcutTokenStatus, "No installed Shortcut access token is active.");
  EXPECT_FALSE(state().revokeShortcutEnabled);

  tokens.generateAndSaveToken();
  // The token was created behind the model's back, so a refresh is needed before the status line
  // and the revoke button reflect it.
  onMain([&] { platform::coSpawn(main.executor(), model->reloadUI()); });
  const std::string lineBefore = state().shortcutTokenStatus;
  // Makes the keychain report a failure, so the deletion inside the revoke cannot succeed.
  keychain.setForcedStatus(platform::KeychainStatus{-25293});
  onMain([&] { model->revokeShortcutToken(); });
  ASSERT_EQ(pendingAlerts(), 1u);
  EXPECT_EQ(lastAlert().title, "Could not revoke Shortcut access");
  // After a failed revoke the pane must not claim that access is gone: the line stays as it was
  // and the button stays on for another try.
  EXPECT_EQ(state().shortcutTokenStatus, lineBefore);
  EXPECT_TRUE(state().revokeShortcutEnabled);
}

TEST_F(WebAccessSettingsModelTest, TheSetupGuideOpensItsPageWithTheSettingsTrigger) {
  appear();
  onMain([&] { model->openShortcutSetupGuide(); });
  // The scripted openPage only records its arguments, so the page and the trigger text are checked
  // without opening anything.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (std::pair<SettingsPageLink, std::string>{SettingsPageLink::appleShortcutsSaveGuide,
                                                                 "settings_server_shortcut_setup"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
