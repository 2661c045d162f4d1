// What the Sources pane tests share: a real database file with two Sets ("Main" s1 holding a
// folder, an Obsidian vault, Browser Clips, Mail and Feedbin, and "Work" s2 holding one folder), the
// real Set manager over it, already bootstrapped, the shared source coordinator fake, a demo library
// and a Set deletion the test scripts, alerts answered by script, an in-memory keychain for the
// OpenRouter key and launch flows that record their calls; all on one manual executor.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "app/FakeSourcesCoordinator.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/MailSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetManager.h"
#include "database/sources/SetTestSupport.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "support/CoroutineGate.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel::testing_support {

// Each presenter call appends one string to a list owned by the caller, so several instances can
// share one log in call order. A call with trigger "pane" to the Safari method logs "safari pane".
// The list is held by reference and must outlive the instance.
struct RecordingLaunchFlows : SourceLaunchFlows {
  explicit RecordingLaunchFlows(std::vector<std::string>& calls) : calls(calls) {}
  void presentMailPanel() override { calls.push_back("mail"); }
  void presentFeedbinPanelIfAllowed() override { calls.push_back("feedbin"); }
  void showSafariExtensionInstructions(std::string_view trigger) override {
    calls.push_back("safari " + std::string(trigger));
  }
  void runChromeExtensionInstallFlow(std::string_view trigger) override {
    calls.push_back("chrome " + std::string(trigger));
  }
  std::vector<std::string>& calls;
};

// The services table points at this object's members and its lambdas capture this, so the world
// must stay alive and in place while a pane uses it. Members are destroyed in reverse order, so
// services goes before manager, and manager before db.
class SourcesPaneWorld : protected ManualSetQueues {
 public:
  SourcesPaneWorld()
      : db(databaseOptions()),
        openRouterKeychain(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain) {
    // Both flags, both Set rows and the current Set id are stored before the manager is built and
    // bootstrapped, so bootstrap meets a library already marked as migrated and seeded.
    db.defaults().setBool(SetManager::kDidMigrateToSetsKey, true);
    db.defaults().setBool(SetManager::kDidSeedPublicDemoKey, true);
    exec("INSERT INTO sets (id, name, created_at) VALUES ('s1', 'Main', 10), ('s2', 'Work', 20)");
    db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
    SetManager::Options options = managerOptions([this] { return db.dir().path() / "WebClips"; });
    options.publicDemo = SetManager::PublicDemoLibrary{};
    manager = std::make_unique<SetManager>(db.db(), std::move(options));
    // Bootstrapped before the pane: its own bootstrap then returns at once and leaves the stored
    // current Set as the test puts it.
    run(manager->bootstrapIfNeeded());

    FeedbinSourceConfig feedbin;
    feedbin.email = "reader@example.com";
    feedbin.keychainAccount = "feedbin:reader@example.com";
    feedbin.refreshInterval = FeedbinRefreshInterval::daily;
    MailSourceConfig mail;
    mail.accountPath = "V10/Account";
    mail.accountName = "Work Mail";
    mail.dateRange = MailDateRange::last3Months;
    // Zeta is registered before alpha, and 'Z' (90) also precedes 'a' (97) in byte order. A
    // case-insensitive sort gives alpha, Zeta, which a test can tell from both insertion and byte
    // order.
    addSource("folder", "/home/u/Zeta", "s1", "Zeta");
    addSource("folder", "/home/u/alpha", "s1", "alpha");
    addSource("obsidian", "/home/u/Vault", "s1", "Vault");
    addSource("mail", "mail:V10/Account", "s1", "Mail - Work Mail", mail.toDictionary().dump());
    addSource("feedbin", "feedbin:reader@example.com", "s1", "Feedbin", feedbin.toDictionary().dump());
    addSource("folder", "/home/u/Notes", "s2", "Notes");

    services.defaults = &db.defaults();
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.database = &db.db();
    services.sourcesCoordinator = &coordinator;
    services.alertPresenter = &alerts;
    services.clock = &clock;
    services.localeId = "en_US";
    services.timeZoneId = "UTC";
    services.setManager = manager.get();
    // The lambda is not itself a coroutine: it passes this and the id as arguments, which the
    // coroutine frame keeps, so nothing depends on the lambda's captures after it returns.
    services.deleteSet = [this](std::string setId) { return recordDeletion(this, std::move(setId)); };
    services.publicDemoSetId = [this] { return answer(this, &SourcesPaneWorld::demoSetId); };
    services.installDemoSet = [this] {
      // Counted when the service is called, before the returned awaitable runs. Installing leaves
      // demoSetId as it was, so a test that expects the demo Set to be found afterwards must set
      // that field too.
      ++demoInstalls;
      return answer(this, &SourcesPaneWorld::installedDemoSetId);
    };
    services.openRouterKeychain = &openRouterKeychain;
    services.makeSourceLaunchFlows = [this](std::function<void()> onSetupFinished) {
      ++launchFlowsMade;
      // Each new set of flows replaces the callback kept from the one before, while flowCalls goes
      // on collecting from all of them.
      setupFinished = std::move(onSetupFinished);
      return std::make_unique<RecordingLaunchFlows>(flowCalls);
    };
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  std::int64_t addSource(const std::string& type, const std::string& sourceNamespace,
                         const std::string& setId, const std::string& displayName,
                         std::optional<std::string> config = std::nullopt) {
    SourceRegistrationRequest request;
    request.type = type;
    request.sourceNamespace = sourceNamespace;
    request.setId = setId;
    request.displayName = displayName;
    request.config = std::move(config);
    request.isActive = true;
    const SourceRegistrationResult result =
        db.onWriteQueue([&] { return db->sources().registerSource(request); });
    // A non-fatal check, since the fatal form cannot be used in a function that returns a value.
    // On failure the id is 0 and the test carries on.
    EXPECT_TRUE(result.isCreated()) << sourceNamespace;
    return result.isCreated() ? result.createdIdentity()->sourceId : 0;
  }
  std::optional<SourceStore::SourceInfo> source(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getSourceInfo(sourceNamespace); });
  }
  std::vector<std::string> namespacesOf(const std::string& setId) {
    std::vector<std::string> found;
    for (const auto& info : db.onReadQueue([&] { return db->sources().listSources(false, setId); }))
      found.push_back(info.sourceNamespace);
    return found;
  }
  std::vector<SetManager::DataSet> sets() { return run(manager->listSets()); }

  // The field is read when the awaitable is run, not when it is created, so a value the test sets
  // in between is the one returned.
  static asio::awaitable<std::optional<std::string>> answer(
      SourcesPaneWorld* world, std::optional<std::string> SourcesPaneWorld::*field) {
    co_return world->*field;
  }
  static asio::awaitable<void> recordDeletion(SourcesPaneWorld* world, std::string setId) {
    // Recorded before the wait and the failure, so a held or failed deletion is listed too. The
    // database is untouched: the Set still appears in sets() afterwards.
    world->deletedSets.push_back(setId);
    if (world->holdDeletion) co_await world->deletionGate.wait();
    // Read after the gate, so a test can choose the failure while the deletion is held.
    if (world->deletionFailure) throw std::runtime_error(*world->deletionFailure);
  }

  TestDatabase db;
  std::unique_ptr<SetManager> manager;
  FakeSourcesCoordinator coordinator;
  ScriptedAlerts alerts;
  // Declared before openRouterKeychain because members are built in declaration order and that
  // helper's constructor takes this one.
  platform::InMemoryKeychain keychain;
  KeychainHelper openRouterKeychain;
  SettingsPaneServices services;

  std::optional<std::string> demoSetId;
  std::optional<std::string> installedDemoSetId;
  int demoInstalls = 0;
  std::vector<std::string> deletedSets;
  Gate deletionGate;
  bool holdDeletion = false;
  std::optional<std::string> deletionFailure;
  int launchFlowsMade = 0;
  // Empty until the pane first asks for launch flows. The recording flows never call it, so a test
  // invokes it to play the end of a setup.
  std::function<void()> setupFinished;
  std::vector<std::string> flowCalls;
};

}  // namespace quorvel::testing_support
