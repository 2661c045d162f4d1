// What the step controller's and the onboarding window controller's tests share: the onboarding
// pages' world (a real database file with "Main" (s1) and "Demo" (demo), the real Set manager,
// settings, keychain and alerts on one manual executor and clock) with the real page models behind
// a recording content surface, a recording window whose sheet ends at once as a dialog's does,
// recording add flows and source coordinator, a recording intro overlay and every onboarding
// notice in order.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "database/ItemNotifications.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/onboarding/OnboardingIntroPages.h"
#include "ui/onboarding/OnboardingSettingsPage.h"
#include "ui/onboarding/OnboardingSourcesPages.h"
#include "ui/onboarding/OnboardingStepController.h"
#include "ui/onboarding/OnboardingTestWorld.h"
#include "ui/onboarding/OnboardingWindowController.h"

namespace quorvel::testing_support {

struct OnboardingRecordingFlows final : SourceLaunchFlows {
  void presentMailPanel() override { record("mail"); }
  void presentFeedbinPanelIfAllowed() override { record("feedbin"); }
  void showSafariExtensionInstructions(std::string_view trigger) override {
    record("safari " + std::string(trigger));
  }
  void runChromeExtensionInstallFlow(std::string_view trigger) override {
    record("chrome " + std::string(trigger));
  }
  void record(std::string call) {
    // Stored before the hook runs, so a test's onCall already finds this call at the end of the
    // list.
    calls.push_back(std::move(call));
    if (onCall) onCall();
  }
  std::vector<std::string> calls;
  // Runs inside each flow's start.
  std::function<void()> onCall;
};

// The content view over the real page models; records what it was told to draw.
class OnboardingRecordingContent final : public OnboardingStepSurface {
 public:
  // The sources page asks through the captured this whether it is on screen, so the content has to
  // stay at one address for as long as that model lives.
  OnboardingRecordingContent(const OnboardingServices& services, std::vector<std::string>& log)
      : demo(OnboardingDemoPageModel::create(services)),
        walkthrough(OnboardingWalkthroughPageModel::create(services)),
        settings(OnboardingSettingsPageModel::create(services)),
        sources(OnboardingAddSourcesPageModel::create(services,
                                                      [this] { return shown == OnboardingStep::sources; })),
        log_(log) {}

  void showPage(OnboardingStep step, bool animated) override {
    // From here on the sources model's question is answered by the new step.
    shown = step;
    pages.emplace_back(step, animated);
  }
  void applyHeader(const OnboardingHeader& value) override { header = value; }
  void applyNavigation(const OnboardingNavigation& value) override {
    navigation = value;
    // Counts each call, even one that brings the same navigation again, so a test can notice
    // needless updates.
    ++navigationUpdates;
  }
  void hideHero() override { log_.push_back("hide hero"); }
  void revealHero(const std::optional<IntroImage>& image) override {
    log_.push_back(image ? "reveal hero with image" : "reveal hero");
  }
  bool isDemoBusy() const override { return demo->isBusy(); }
  void beginDemoInstallIfNeeded() override { demo->beginInstallIfNeeded(); }
  void endWalkthroughExcerpt() override {
    // Logged before the model acts, so a notice posted while the excerpt ends stands after this
    // line in the log.
    log_.push_back("end excerpt");
    walkthrough->endExcerpt();
  }
  asio::awaitable<bool> applySettingsSelections() override {
    // An asio awaitable starts suspended, so the count rises when the caller awaits the result,
    // not when it merely calls the method.
    ++applies;
    auto applying = settings->applySelections(std::nullopt);
    // An awaitable can only be moved, hence the move into co_await.
    co_return co_await std::move(applying);
  }
  bool hasUserContentSource() const override { return sources->hasUserContentSource(); }
  void refreshUserSourceState() override {
    ++refreshes;
    sources->refreshUserSourceState();
  }
  void enableSafariStatusRefresh() override { sources->enableSafariStatusRefresh(); }

  std::shared_ptr<OnboardingDemoPageModel> demo;
  std::shared_ptr<OnboardingWalkthroughPageModel> walkthrough;
  std::shared_ptr<OnboardingSettingsPageModel> settings;
  std::shared_ptr<OnboardingAddSourcesPageModel> sources;
  // Empty until the first showPage(); an empty optional equals no step, so until then the sources
  // page counts as not shown.
  std::optional<OnboardingStep> shown;
  // Every page shown, in order and with its animated flag; going back to a step adds a second
  // entry.
  std::vector<std::pair<OnboardingStep, bool>> pages;
  OnboardingHeader header;
  OnboardingNavigation navigation;
  int navigationUpdates = 0;
  int applies = 0;
  int refreshes = 0;

 private:
  std::vector<std::string>& log_;
};

class OnboardingRecordingOverlay final : public OnboardingIntroOverlay {
 public:
  OnboardingRecordingOverlay(Callbacks callbacks, std::vector<std::string>& log)
      : callbacks(std::move(callbacks)), log_(log) {}
  void start() override { log_.push_back("overlay start"); }
  // Finishes before stop() returns: whatever onFinished logs follows "overlay stop" directly, with
  // no executor turn between.
  void stop() override {
    log_.push_back("overlay stop");
    if (callbacks.onFinished) callbacks.onFinished();
  }
  // Public so that a test can fire the overlay's callbacks itself.
  Callbacks callbacks;

 private:
  std::vector<std::string>& log_;
};

// The onboarding window: a sheet that is attached or not, a parent that is there or not; ending
// the sheet reports at once, as a dialog's done() does.
class OnboardingRecordingWindow final : public OnboardingWindowSurface {
 public:
  // The content has to exist first, because the step controller is created over it.
  OnboardingRecordingWindow(const OnboardingServices& pageServices, OnboardingStepController::Services steps,
                            std::vector<std::string>& log)
      : content(pageServices, log), log_(log) {
    controller = OnboardingStepController::create(steps, content);
    // As the content view wires its pages.
    const std::weak_ptr<OnboardingStepController> weak = controller;
    // The handlers hold the controller weakly. The models live in the content the controller draws
    // on, and a test may keep a model longer; an event that comes after the controller is gone
    // does nothing.
    content.demo->onBusyStateChanged = [weak](bool busy) {
      if (auto steps = weak.lock()) steps->demoBusyStateChanged(busy);
    };
    content.sources->onSelectAction = [weak](SourceLaunchAction action) {
      if (auto steps = weak.lock()) steps->sourceActionSelected(action);
    };
    content.sources->onUserSourceAvailabilityChanged = [weak](bool) {
      if (auto steps = weak.lock()) steps->userSourceAvailabilityChanged();
    };
    // Loaded only once the handlers are set, so an event a page reports during loading reaches the
    // controller.
    controller->loadView();
  }

  OnboardingStepController& stepController() override { return *controller; }
  void setSheetDidEnd(std::function<void()> handler) override { sheetDidEnd = std::move(handler); }
  bool isAttachedAsSheet() const override { return attached; }
  bool hasSheetHost() const override { return hasParent; }
  bool beginSheet() override {
    // Without a parent nothing changes and nothing is logged; the caller learns it only from the
    // false result.
    if (!hasParent) return false;
    attached = true;
    log_.push_back("begin sheet");
    return true;
  }
  bool beginSheetOnAnyHost() override {
    if (!hasParent && !hasMainWindow) return false;
    // The main window becomes the parent. With hasParent false and hasMainWindow true,
    // beginSheet() fails, this call succeeds, and a later beginSheet() succeeds too.
    hasParent = true;
    attached = true;
    log_.push_back("begin sheet again");
    return true;
  }
  void orderFrontFreeStanding() override {
    freeStanding = true;
    log_.push_back("front");
  }
  void endSheet() override {
    // Cleared before the handler runs, so a handler that asks isAttachedAsSheet() gets false and
    // may begin a new sheet.
    attached = false;
    log_.push_back("end sheet");
    if (sheetDidEnd) {
      // Called through a copy, because the handler may set another sheetDidEnd, which would
      // destroy the function while it runs.
      std::function<void()> handler = sheetDidEnd;
      handler();
    }
  }
  // Unlike endSheet(), closing does not call sheetDidEnd.
  void close() override {
    attached = false;
    closed = true;
    log_.push_back("close");
  }
  bool showExcerptHint() override {
    // Either window will do as host, but unlike beginSheetOnAnyHost() this leaves hasParent as it
    // was.
    if (!hasParent && !hasMainWindow) return false;
    hint = true;
    log_.push_back("show hint");
    return true;
  }
  void hideExcerptHint(bool animated) override {
    hint = false;
    log_.push_back(animated ? "hide hint animated" : "hide hint");
  }
  void installExcerptMonitors(OnboardingExcerptMonitorHandlers handlers) override {
    // Kept so that a test can play the monitored events itself; monitors has a value exactly
    // between install and remove.
    monitors = std::move(handlers);
    log_.push_back("install monitors");
  }
  void removeExcerptMonitors() override {
    monitors.reset();
    log_.push_back("remove monitors");
  }
  std::unique_ptr<OnboardingIntroOverlay> makeIntroOverlay(
      OnboardingIntroOverlay::Callbacks callbacks) override {
    auto made = std::make_unique<OnboardingRecordingOverlay>(std::move(callbacks), log_);
    // The caller owns the overlay. This pointer is only for looking at it, is not cleared when the
    // overlay goes, and names the latest one made.
    overlay = made.get();
    return made;
  }

  // Declared before the controller, so the window gives up its hold on the controller before the
  // content is destroyed.
  OnboardingRecordingContent content;
  std::shared_ptr<OnboardingStepController> controller;
  std::function<void()> sheetDidEnd;
  bool attached = false;
  bool hasParent = true;
  bool hasMainWindow = true;
  bool freeStanding = false;
  bool closed = false;
  bool hint = false;
  std::optional<OnboardingExcerptMonitorHandlers> monitors;
  OnboardingRecordingOverlay* overlay = nullptr;

 private:
  std::vector<std::string>& log_;
};

class OnboardingWindowWorld : public OnboardingWorld {
 public:
  OnboardingWindowWorld() {
    // Looking up the demo set and installing it both give "demo", the id of a set the world's
    // database already has.
    services.publicDemoSetId = []() -> asio::awaitable<std::optional<std::string>> { co_return "demo"; };
    services.installDemoSet = []() -> asio::awaitable<std::optional<std::string>> { co_return "demo"; };
    for (std::string_view name : {quorvelStopWalkthrough, quorvelStartOnboardingWalkthroughExcerpt,
                                  quorvelStartWalkthrough, quorvelOnboardingCompleted}) {
      // Each post is kept twice: the bare name in notices, to check the notices alone, and "post "
      // plus the name in log, to check their place among the window's calls.
      tokens.push_back(center.addObserver(std::string(name), [this, name](const platform::Notification&) {
        notices.emplace_back(name);
        log.push_back("post " + std::string(name));
      }));
    }
  }

  // Every pointer leads to a member of the world, so the world must outlive the controllers made
  // from these services.
  OnboardingStepController::Services stepServices() {
    OnboardingStepController::Services steps;
    steps.defaults = &db.defaults();
    steps.notificationCenter = &center;
    steps.mainQueue = &main;
    steps.sourcesCoordinator = &coordinator;
    steps.launchFlows = &flows;
    return steps;
  }
  OnboardingWindowController::Services controllerServices() {
    // This local hides the world's own services, which are the pages' and of another type.
    OnboardingWindowController::Services services;
    services.defaults = &db.defaults();
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.clock = &clock;
    services.setManager = manager.get();
    // Only counted and logged, so the test process goes on.
    services.terminate = [this] {
      ++terminations;
      log.push_back("terminate");
    };
    return services;
  }
  // A controller with a recording window; the window stays reachable through lastWindow.
  std::shared_ptr<OnboardingWindowController> makeController() {
    // The world's services are read here; a test that needs others changes them before calling
    // makeController().
    auto window = std::make_unique<OnboardingRecordingWindow>(services, stepServices(), log);
    // Taken before the window moves into the controller. It is valid only while that controller
    // keeps the window, and the next makeController() replaces it.
    lastWindow = window.get();
    return OnboardingWindowController::create(controllerServices(), std::move(window));
  }

  FakeSourcesCoordinator coordinator;
  OnboardingRecordingFlows flows;
  std::vector<platform::NotificationCenter::Observation> tokens;
  std::vector<std::string> notices;
  std::vector<std::string> log;
  int terminations = 0;
  OnboardingRecordingWindow* lastWindow = nullptr;
};

}  // namespace quorvel::testing_support
