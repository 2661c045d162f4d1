// What the Web Server pane tests share: the pane's services over a settings file in a temp folder,
// the real web password and Shortcut token stores over one in-memory keychain, the real Shortcut
// installer (its template in a temp resources folder, signing as on this system or by a scripted
// tool), a web server whose answers the test scripts, alerts the test answers (with text for a
// secure input), an in-memory clipboard, and a recording launcher; all on one manual executor
// and clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secrets/KeychainHelper.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/Pasteboard.h"
#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserDefaults.h"
#include "support/CoroutineGate.h"
#include "support/RecordingLauncher.h"
#include "support/TempDir.h"
#include "ui/settings/SettingsPaneServices.h"
#include "ui/settings/WebAccessSettingsModel.h"
#include "web/credentials/AppleShortcutInstaller.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/credentials/WebServerShortcutTokenStore.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

namespace quorvel::testing_support {

// Alerts kept with their answer handlers; the test answers each, with text for a secure input.
class AnswerableAlerts final : public AlertPresenter {
 public:
  struct Held {
    Alert alert;
    AnswerHandler handler;
  };
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    AnswerHandler handler;
    if (onChoice) handler = [onChoice](AlertAnswer answer) { onChoice(answer.buttonIndex); };
    held.push_back({alert, std::move(handler)});
  }
  void presentForAnswer(const Alert& alert, AlertModality, AnswerHandler onAnswer) override {
    held.push_back({alert, std::move(onAnswer)});
  }
  std::vector<Held> held;
};

// Starts nothing, as on a system without the Shortcut tool; records what it was asked to open.
using RecordingWebPaneLauncher = RecordingLauncher;

// Plays the signing tool: writes the signed file where it was asked to.
struct SigningShortcutRunner final : ShortcutProcessRunning {
  asio::awaitable<ShortcutProcessResult> run(std::filesystem::path,
                                             std::vector<std::string> arguments) override {
    std::ofstream(arguments.at(6)) << "signed";
    co_return ShortcutProcessResult{};
  }
};

struct AcceptingShortcutOpener final : ShortcutFileOpening {
  bool openShortcut(const std::filesystem::path&) override { return true; }
};

class WebPaneWorld {
 public:
  static constexpr const char* kTemplate =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>actions</key><array>"
      "<string>__TESSARO_SERVER_URL__/api/clip</string>"
      "<string>Bearer __TESSARO_SHORTCUT_TOKEN__</string>"
      "</array></dict></plist>\n";

  WebPaneWorld() {
    std::filesystem::create_directories(dir / "resources" / "Shortcuts");
    std::ofstream(dir / "resources" / "Shortcuts" / std::string(AppleShortcutInstaller::kTemplateResource))
        << kTemplate;
    std::filesystem::create_directories(dir / "mcp-server");
    makeInstaller(false);

    services.defaults = &defaults;
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.alertPresenter = &alerts;
    services.clock = &clock;
    services.processLauncher = &launcher;
    services.backgroundExecutor = manual.executor();
    services.openPage = [this](SettingsPageLink page, std::string_view trigger) {
      opened.emplace_back(page, std::string(trigger));
    };
    services.webServerStatus = [this] { return answerStatus(this); };
    services.applyWebServerConfig = [this] { return apply(this); };
    services.webServerKeychain = &keychain;
    services.shortcutTokens = &tokens;
    services.shortcutInstaller = installer.get();
    services.mcpServerDirectory = dir / "mcp-server";
    services.pasteboard = &pasteboard;
  }

  // The installer signs with the scripted tool, or finds no tool as on this system.
  void makeInstaller(bool signs) {
    installer = std::make_unique<AppleShortcutInstaller>(
        minting, signs ? static_cast<ShortcutProcessRunning&>(signer) : systemRunner,
        signs ? static_cast<ShortcutFileOpening&>(acceptingOpener) : workspaceOpener, dir / "resources",
        dir / "generated");
    services.shortcutInstaller = installer.get();
  }

  // The pane's model over these services, its fields kept here, every state recorded.
  std::unique_ptr<WebAccessSettingsModel> makeModel() {
    auto model = std::make_unique<WebAccessSettingsModel>(services);
    model->portField = {[this] { return portText; }, [this](const std::string& text) { portText = text; }};
    model->passwordField = {[this] { return passwordText; },
                            [this](const std::string& text) { passwordText = text; }};
    WebAccessSettingsModel* raw = model.get();
    model->onStateChanged = [this, raw] { shortcutLines.push_back(raw->state().shortcutTokenStatus); };
    return model;
  }

  // What the scripted server answers: the queued statuses first, one a read, then the current one.
  static asio::awaitable<WebServerStatus> answerStatus(WebPaneWorld* world) {
    ++world->statusReads;
    if (world->holdStatus) co_await world->statusGate.wait();
    if (!world->upcoming.empty()) {
      WebServerStatus next = world->upcoming.front();
      world->upcoming.pop_front();
      co_return next;
    }
    co_return world->current;
  }
  // Records the stored settings and, unless the test holds the listener, answers as the server
  // would: stopped when off, failed without a password, running on the port otherwise.
  static asio::awaitable<void> apply(WebPaneWorld* world) {
    const WebServerConfig config = WebServerConfig::load(world->defaults);
    world->applied.push_back(config);
    if (world->followApply) {
      WebServerStatus& status = world->current;
      status.lastError.reset();
      status.port.reset();
      if (!config.enabled) {
        status.state = WebServerStatus::State::stopped;
      } else if (!world->passwords.isPasswordSet()) {
        status.state = WebServerStatus::State::failed;
        status.lastError = "Server password is not set.";
      } else {
        status.state = WebServerStatus::State::running;
        status.port = config.port;
      }
    }
    co_return;
  }

  // Answers the oldest alert not yet answered, then lets the pane go on.
  void answer(std::size_t button, std::optional<std::string> secureText = std::nullopt) {
    ASSERT_LT(answered, alerts.held.size());
    AlertPresenter::AnswerHandler handler = alerts.held[answered++].handler;
    if (handler) handler(AlertAnswer{button, std::nullopt, std::move(secureText)});
    manual.runUntilIdle();
  }
  std::size_t pendingAlerts() const { return alerts.held.size() - answered; }
  const Alert& lastAlert() const { return alerts.held.back().alert; }

  // Runs fn inside a main-queue job, as the pane's actions run, then everything it started.
  template <class F>
  void onMain(F&& fn) {
    main.post([&] { fn(); });
    manual.runUntilIdle();
  }

  WebServerStatus runningStatus(std::uint16_t port = 8080) const {
    WebServerStatus status;
    status.state = WebServerStatus::State::running;
    status.port = port;
    status.localAPI.state = WebServerStatus::LocalAPIStatus::State::running;
    status.localAPI.port = 18765;
    return status;
  }
  void storePassword(std::string_view password) {
    WebServerPasswordStore::savePasswordToKeychain(password, keychain);
  }

  TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::NotificationCenter center;
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::InMemoryKeychain keychain;
  WebServerPasswordStore passwords{keychain};
  KeychainHelper tokenKeychain{std::string(WebServerShortcutTokenStore::kKeychainService), keychain};
  WebServerShortcutTokenStore tokens{tokenKeychain};
  WebServerShortcutTokenMinting minting{tokens};
  RecordingWebPaneLauncher launcher;
  FoundationShortcutProcessRunner systemRunner{launcher, manual.executor()};
  SigningShortcutRunner signer;
  WorkspaceShortcutFileOpener workspaceOpener;
  AcceptingShortcutOpener acceptingOpener;
  std::unique_ptr<AppleShortcutInstaller> installer;
  AnswerableAlerts alerts;
  std::size_t answered = 0;
  InMemoryPasteboard pasteboard;
  SettingsPaneServices services;

  WebServerStatus current;
  std::deque<WebServerStatus> upcoming;
  bool followApply = true;
  std::vector<WebServerConfig> applied;
  int statusReads = 0;
  // While set, every status read waits for the gate.
  bool holdStatus = false;
  Gate statusGate;
  std::string portText;
  std::string passwordText;
  std::vector<std::string> shortcutLines;
  std::vector<std::pair<SettingsPageLink, std::string>> opened;
};

}  // namespace quorvel::testing_support
