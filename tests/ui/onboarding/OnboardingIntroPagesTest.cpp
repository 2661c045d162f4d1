/*
 * Checks two onboarding page models against the shared OnboardingWorld: one installs the demo set
 * and makes it current, the other starts and stops the walkthrough excerpt through notices. The
 * demo tests put scripted coroutines into services before the model is created, then call
 * beginInstallIfNeeded and let settle() run the queued work. What is checked before settle() is
 * thus the state at the call, and what is checked after it is the outcome. The walkthrough tests
 * listen on the notification center for what the model posts, and post the excerpt's end
 * themselves.
 */
#include "ui/onboarding/OnboardingIntroPages.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/ItemNotifications.h"
#include "support/CoroutineGate.h"
#include "support/PrintedLines.h"
#include "ui/onboarding/OnboardingTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::OnboardingWorld;

// Looks for a part of a line, so anything printed before or after the text does not matter.
bool printedContaining(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class OnboardingDemoPageTest : public ::testing::Test, protected OnboardingWorld {
 protected:
  // The demo Set's id before and after installing, as the installer would report them.
  void script(std::optional<std::string> before, std::optional<std::string> installed) {
    services.publicDemoSetId = [this, before]() -> asio::awaitable<std::optional<std::string>> {
      ++idReads;
      co_return before;
    };
    // The coroutine reads installed and this from the closure, not from its own frame, so the
    // function holding the closure must stay in place while an install is waiting at the gate.
    services.installDemoSet = [this, installed]() -> asio::awaitable<std::optional<std::string>> {
      ++installs;
      // Suspends the install until the test opens the gate, which keeps the model busy for as long
      // as the test needs. The flag is read when the install runs, so it must be set before that.
      if (holdInstall) co_await gate.wait();
      co_return installed;
    };
  }
  void make() {
    model = OnboardingDemoPageModel::create(services);
    model->onBusyStateChanged = [this](bool busy) { busyChanges.push_back(busy); };
  }

  bool holdInstall = false;
  testing_support::Gate gate;
  int idReads = 0;
  int installs = 0;
  std::vector<bool> busyChanges;
  std::shared_ptr<OnboardingDemoPageModel> model;
};

TEST_F(OnboardingDemoPageTest, EachOutcomeShowsItsTextAndTheDemoSetBecomesCurrentWhenInstalled) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> installed;
    OnboardingStatusText status;
    std::string currentAfter;
  };
  // The two ids decide the text: none before means installed, the same id means up to date,
  // another id means updated, and no id from the installer means failed, whatever was there
  // before.
  const std::vector<Case> cases = {
      {std::nullopt, "demo", {"Demo set installed successfully.", OnboardingTone::green}, "demo"},
      {"demo", "demo", {"Demo set is up to date and ready.", OnboardingTone::green}, "demo"},
      {"old-demo",
       "demo",
       {"Demo set updated to the latest bundled version.", OnboardingTone::green},
       "demo"},
      {"demo",
       std::nullopt,
       {"Demo installation failed. You can add it later in Settings \u2192 Sources.", OnboardingTone::red},
       "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.text);
    // Each round starts from "s1" again. Otherwise the "demo" left by one round would hide a
    // missing switch in the next, and the failing round could not show that the current set stays.
    db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
    script(c.before, c.installed);
    busyChanges.clear();
    make();
    std::vector<std::string> lines;
    // Both the call and settle() lie inside the capture, because the install and the switch run
    // only while the queue is worked off.
    lines = testing_support::printedLines([&] {
      model->beginInstallIfNeeded();
      settle();
    });
    EXPECT_EQ(model->status(), c.status);
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(currentSetId(), c.currentAfter);
    if (c.installed) {
      EXPECT_TRUE(
          printedContaining(lines,
                            "Onboarding demo step resolved demo set id=demo; switching immediately for "
                            "walkthrough excerpt context."));
      EXPECT_TRUE(
          printedContaining(lines, "Onboarding demo step switch result target=demo currentSetAfter=demo"));
    } else {
      // A failed install must not report a switch, so not even the common start of the two lines
      // may appear.
      EXPECT_FALSE(printedContaining(lines, "Onboarding demo step"));
    }
  }
}

TEST_F(OnboardingDemoPageTest, WhileInstallingItIsBusyAndASecondEntryInstallsNothing) {
  script(std::nullopt, "demo");
  holdInstall = true;
  make();
  model->beginInstallIfNeeded();
  // Runs the task as far as the closed gate: the id has been read and the install has begun but
  // not returned.
  settle();
  EXPECT_TRUE(model->isBusy());
  EXPECT_EQ(busyChanges, (std::vector<bool>{true}));
  EXPECT_EQ(model->status(),
            (OnboardingStatusText{"Preparing bundled demo set\u2026", OnboardingTone::secondary}));
  // Going back and forth while it runs, and after it ended, starts nothing new.
  model->beginInstallIfNeeded();
  gate.open();
  settle();
  EXPECT_EQ(model->status().text, "Demo set installed successfully.");
  model->beginInstallIfNeeded();
  settle();
  EXPECT_EQ(installs, 1);
  // The lookup before the install is not repeated either, so the later entries stop before doing
  // any work.
  EXPECT_EQ(idReads, 1);
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(model->status().text, "Demo set installed successfully.");
}

TEST_F(OnboardingDemoPageTest, AnInstallerThatThrowsEndsAsAFailureAndNextIsEnabledAgain) {
  services.publicDemoSetId = []() -> asio::awaitable<std::optional<std::string>> { co_return "demo"; };
  services.installDemoSet = []() -> asio::awaitable<std::optional<std::string>> {
    throw std::runtime_error("disk full");
    // Not reached, but co_return is what makes this lambda a coroutine. The exception is therefore
    // raised when the model awaits the install, not when it calls the function.
    co_return std::nullopt;
  };
  make();
  model->beginInstallIfNeeded();
  settle();
  // The exception must not skip the end of the busy state, or Next would stay disabled.
  EXPECT_FALSE(model->isBusy());
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(model->status().tone, OnboardingTone::red);
  EXPECT_EQ(currentSetId(), "s1");
}

TEST_F(OnboardingDemoPageTest, APageGoneBeforeTheTaskStartsInstallsNothing) {
  script(std::nullopt, "demo");
  make();
  model->beginInstallIfNeeded();
  // The task is queued but has not run yet. When settle() gets to it, it must find the page gone
  // and leave both the installer and the current set alone.
  model.reset();
  settle();
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(currentSetId(), "s1");
}

// Watches the two notices the page sends and records their names in order, also checking that
// neither carries a payload. The finished notice is not watched, since the tests post that one
// themselves.
class OnboardingWalkthroughPageTest : public ::testing::Test, protected OnboardingWorld {
 protected:
  OnboardingWalkthroughPageTest() {
    for (std::string_view name : {quorvelStartOnboardingWalkthroughExcerpt, quorvelStopWalkthrough}) {
      tokens.push_back(
          center.addObserver(std::string(name), [this, name](const platform::Notification& notice) {
            posted.emplace_back(name);
            EXPECT_FALSE(notice.payload.has_value());
          }));
    }
    model = OnboardingWalkthroughPageModel::create(services);
  }
  std::vector<platform::NotificationCenter::Observation> tokens;
  std::vector<std::string> posted;
  std::shared_ptr<OnboardingWalkthroughPageModel> model;
};

TEST_F(OnboardingWalkthroughPageTest, BeginReplayAndEndPostTheWalkthroughNotices) {
  EXPECT_EQ(model->status().text, "");
  model->beginExcerpt();
  EXPECT_EQ(model->status(),
            (OnboardingStatusText{"Running walkthrough excerpt\u2026", OnboardingTone::secondary}));
  // Checked without settle(): the observers have run by the time beginExcerpt returns.
  EXPECT_EQ(posted, (std::vector<std::string>{"quorvelStartOnboardingWalkthroughExcerpt"}));

  posted.clear();
  // A replay posts stop before start, so an excerpt still running is ended before the new one
  // begins. Two taps in a row give two full pairs.
  model->replayTapped();
  model->replayTapped();
  EXPECT_EQ(posted,
            (std::vector<std::string>{"quorvelStopWalkthrough", "quorvelStartOnboardingWalkthroughExcerpt",
                                      "quorvelStopWalkthrough", "quorvelStartOnboardingWalkthroughExcerpt"}));
  posted.clear();
  model->endExcerpt();
  EXPECT_EQ(posted, (std::vector<std::string>{"quorvelStopWalkthrough"}));
}

TEST_F(OnboardingWalkthroughPageTest, TheExcerptsEndIsShownInGreenUntilThePageIsGone) {
  int changes = 0;
  model->onChanged = [&] { ++changes; };
  model->beginExcerpt();
  center.post(quorvelOnboardingWalkthroughExcerptFinished);
  // The page takes up the finished notice through the queue, so its status changes only once this
  // has run.
  settle();
  EXPECT_EQ(model->status(), (OnboardingStatusText{"Excerpt finished. You can continue or replay it.",
                                                   OnboardingTone::green}));
  // One change for the running text and one for the finished text.
  EXPECT_EQ(changes, 2);
  // With the page gone, the next notice must find no model to update; the test passes by getting
  // through the post and the settle.
  model.reset();
  center.post(quorvelOnboardingWalkthroughExcerptFinished);
  settle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
