// The onboarding's step controller over the real page models, a real database file with "Main"
// and "Demo", recording add flows and source coordinator, on one manual executor.
#include "ui/onboarding/OnboardingStepController.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "support/PrintedLines.h"
#include "ui/onboarding/OnboardingWindowTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::OnboardingRecordingWindow;
using Strings = std::vector<std::string>;

// Matches a part of a line, so whatever is printed around the text does not matter.
bool anyLineContains(const Strings& lines, std::string_view text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Takes the controller out of a recording window, so the steps act on content that notes pages,
// headers, navigation state and applies. The window and this fixture both hold the controller, so
// a test that wants it destroyed has to let go of both.
class OnboardingStepControllerTest : public ::testing::Test,
                                     protected testing_support::OnboardingWindowWorld {
 protected:
  OnboardingStepControllerTest() {
    window = std::make_unique<OnboardingRecordingWindow>(services, stepServices(), log);
    steps = window->controller;
    content = &window->content;
    steps->onRequestDetachedWalkthroughExcerpt = [this] { ++excerptRequests; };
    steps->onQuitRequested = [this] { ++quitRequests; };
  }
  // Walks with Next to the step (the settings step's apply included).
  void goTo(OnboardingStep target) {
    // The target must lie ahead of the current step, since Next only moves forward. Each tap is
    // settled because the demo install and the settings apply finish on the queue, and the
    // settings step is left only after its apply.
    while (steps->step() != target) {
      steps->nextTapped();
      settle();
    }
  }

  std::unique_ptr<OnboardingRecordingWindow> window;
  std::shared_ptr<OnboardingStepController> steps;
  // Points into window and is invalid once window is reset.
  testing_support::OnboardingRecordingContent* content = nullptr;
  int excerptRequests = 0;
  int quitRequests = 0;
};

TEST(OnboardingStepTest, StepsHaveTheirRawValuesInOrderAndNoOther) {
  ASSERT_EQ(allOnboardingSteps().size(), 6u);
  // Checks both directions for 0 to 5, so the raw values have to stay contiguous and in the order
  // of allOnboardingSteps. Inserting a step in the middle would shift the values after it.
  for (int raw = 0; raw < 6; ++raw) {
    EXPECT_EQ(onboardingStepFromRawValue(raw), allOnboardingSteps()[raw]);
    EXPECT_EQ(static_cast<int>(allOnboardingSteps()[raw]), raw);
  }
  // The neighbours of the range, one below 0 and one above 5, give no step.
  EXPECT_FALSE(onboardingStepFromRawValue(-1));
  EXPECT_FALSE(onboardingStepFromRawValue(6));
}

TEST(OnboardingStepTest, EachStepHasItsHeaderAndOnlyTheWelcomeStepShowsTheHero) {
  struct Case {
    OnboardingStep step;
    std::string title;
    std::string subtitle;
    bool hero;
  };
  const std::vector<Case> cases{
      {OnboardingStep::welcome, "Welcome to tessaro",
       "Your notes become a searchable timeline with summaries, context, and chat.", true},
      {OnboardingStep::demo, "Your Starter Sets",
       "tessaro prepares a bundled Demo set and an empty Main set on first launch.", false},
      {OnboardingStep::walkthrough, "Guided Excerpt",
       "A short auto-play walkthrough runs next. Onboarding resumes automatically.", false},
      {OnboardingStep::sources, "Add Sources",
       "Connect the first places tessaro should read from, set up Browser Clips, or skip and do it later.",
       false},
      {OnboardingStep::completion, "You\u2019re Ready",
       "Your Main set is ready. Use the set selector in the top-left to open Demo.", false},
  };
  for (const Case& c : cases) {
    const OnboardingHeader header = OnboardingStepController::header(c.step);
    EXPECT_EQ(header.title, c.title);
    EXPECT_EQ(header.subtitle, c.subtitle);
    EXPECT_EQ(header.showsHero, c.hero) << c.title;
  }
  // Kept out of the table because its subtitle is checked only for not being empty, while the
  // other steps are compared word for word.
  const OnboardingHeader settings = OnboardingStepController::header(OnboardingStep::settings);
  EXPECT_EQ(settings.title, "Set Up tessaro");
  EXPECT_FALSE(settings.subtitle.empty());
  EXPECT_FALSE(settings.showsHero);
}

TEST_F(OnboardingStepControllerTest, BackIsHiddenOnlyOnTheWelcomeStepAndNextIsTitledPerStep) {
  struct Case {
    OnboardingStep step;
    bool back;
    std::string next;
  };
  // "Skip for now" holds here because the current Set has no source and no tile was chosen; either
  // of these turns the title into "Next".
  const std::vector<Case> cases{{OnboardingStep::welcome, false, "Next"},
                                {OnboardingStep::demo, true, "Next"},
                                {OnboardingStep::walkthrough, true, "Next"},
                                {OnboardingStep::settings, true, "Next"},
                                {OnboardingStep::sources, true, "Skip for now"},
                                {OnboardingStep::completion, true, "Finish onboarding"}};
  for (const Case& c : cases) {
    // The first case is the step already shown, so this call changes nothing and the checks see
    // what construction drew. The other cases jump directly, without passing Next.
    steps->setStep(c.step, false);
    // Needed for the demo step, whose install keeps Next disabled until the queue has run.
    settle();
    EXPECT_EQ(content->navigation.backVisible, c.back) << static_cast<int>(c.step);
    EXPECT_EQ(content->navigation.backEnabled, c.back);
    EXPECT_EQ(content->navigation.nextTitle, c.next);
    EXPECT_TRUE(content->navigation.nextEnabled);
    EXPECT_EQ(content->header, OnboardingStepController::header(c.step));
  }
}

TEST_F(OnboardingStepControllerTest, SettingTheStepShownChangesNothingNotEvenTheNavigation) {
  ASSERT_EQ(content->pages.size(), 1u);
  const int updates = content->navigationUpdates;
  // A mark that a redraw would wipe out: had setStep updated the navigation, the title would read
  // "Next" again.
  content->navigation.nextTitle = "drawn elsewhere";
  steps->setStep(OnboardingStep::welcome, true);
  EXPECT_EQ(content->pages.size(), 1u);
  EXPECT_EQ(content->navigationUpdates, updates);
  EXPECT_EQ(content->navigation.nextTitle, "drawn elsewhere");
}

TEST_F(OnboardingStepControllerTest, NextAndBackMoveOneStepWithAnimationAndBackOnWelcomeDoesNothing) {
  steps->backTapped();
  EXPECT_EQ(steps->step(), OnboardingStep::welcome);
  steps->nextTapped();
  EXPECT_EQ(steps->step(), OnboardingStep::demo);
  // The second value tells whether the page change was animated. Taps animate, while the first
  // page, checked at the end through front(), was shown without animation.
  EXPECT_EQ(content->pages.back(), std::make_pair(OnboardingStep::demo, true));
  steps->backTapped();
  EXPECT_EQ(steps->step(), OnboardingStep::welcome);
  EXPECT_EQ(content->pages.front(), std::make_pair(OnboardingStep::welcome, false));
}

TEST_F(OnboardingStepControllerTest, NextStaysDisabledWhileTheDemoInstallsAndTheDemoSetBecomesCurrent) {
  // Not settled at once, so the install that entering the demo step started is still pending and
  // its busy state can be seen. The world starts with s1 current, so "demo" at the end comes from
  // this step.
  steps->nextTapped();
  EXPECT_TRUE(content->demo->isBusy());
  EXPECT_FALSE(content->navigation.nextEnabled);
  settle();
  EXPECT_FALSE(content->demo->isBusy());
  EXPECT_TRUE(content->navigation.nextEnabled);
  EXPECT_EQ(currentSetId(), "demo");
}

TEST_F(OnboardingStepControllerTest, EnteringTheWalkthroughStepRequestsTheExcerptAgainAfterBack) {
  goTo(OnboardingStep::walkthrough);
  EXPECT_EQ(excerptRequests, 1);
  steps->nextTapped();
  EXPECT_EQ(steps->step(), OnboardingStep::settings);
  // Leaving the step ended its excerpt.
  EXPECT_EQ(notices.back(), "quorvelStopWalkthrough");
  steps->backTapped();
  EXPECT_EQ(steps->step(), OnboardingStep::walkthrough);
  // The request belongs to entering the step, from either side, and not to its first visit.
  EXPECT_EQ(excerptRequests, 2);
}

TEST_F(OnboardingStepControllerTest, TwoQuickNextOnTheSettingsStepApplyOnceThenMoveOn) {
  goTo(OnboardingStep::settings);
  // Walking through the demo step made the demo Set current, so s1 is put back for the log line
  // below to name it.
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
  // Both taps fall before the queue runs, so the second one meets an apply that is still under way
  // and has to be ignored.
  Strings lines = testing_support::printedLines([&] {
    steps->nextTapped();
    EXPECT_TRUE(steps->isApplyingSettings());
    EXPECT_FALSE(content->navigation.nextEnabled);
    steps->nextTapped();
  });
  EXPECT_TRUE(anyLineContains(lines, "Onboarding settings apply targetSet=<current> currentSet=s1"));
  // Finding the line once would not rule out a second apply, so the matching lines are counted.
  int applyLines = 0;
  for (const std::string& line : lines)
    applyLines += line.find("Onboarding settings apply") != std::string::npos;
  EXPECT_EQ(applyLines, 1);
  settle();
  EXPECT_EQ(content->applies, 1);
  EXPECT_EQ(steps->step(), OnboardingStep::sources);
  EXPECT_FALSE(steps->isApplyingSettings());
  EXPECT_TRUE(content->navigation.nextEnabled);
}

TEST_F(OnboardingStepControllerTest, AFailedApplyKeepsTheSettingsStepAndEnablesNextAgain) {
  goTo(OnboardingStep::settings);
  content->settings->setKeyText("sk-or-new");
  // The key typed above has to be written to the keychain during the apply, so refusing the write
  // is what makes the apply fail.
  openRouterKeychain.refuseWrites = true;
  steps->nextTapped();
  settle();
  ASSERT_EQ(alerts.handlers.size(), 1u);
  // The apply is not over while its alert is unanswered, so Next stays disabled. Running the held
  // handler with button 0 ends it and leaves the step where it was.
  EXPECT_FALSE(content->navigation.nextEnabled);
  alerts.handlers[0](0);
  settle();
  EXPECT_EQ(steps->step(), OnboardingStep::settings);
  EXPECT_FALSE(steps->isApplyingSettings());
  EXPECT_TRUE(content->navigation.nextEnabled);
}

TEST_F(OnboardingStepControllerTest, ChoosingATileTurnsSkipIntoNextBeforeItsFlowRunsAndRefreshesAfter) {
  goTo(OnboardingStep::sources);
  EXPECT_EQ(content->navigation.nextTitle, "Skip for now");
  std::string titleWhenTheFlowRan;
  // Captures the title while the flow is running. A check after selectAction could not tell
  // whether the title changed before the flow or after it.
  flows.onCall = [&] { titleWhenTheFlowRan = content->navigation.nextTitle; };
  const int refreshesBefore = content->refreshes;
  content->sources->selectAction(SourceLaunchAction::mail);
  EXPECT_EQ(titleWhenTheFlowRan, "Next");
  EXPECT_TRUE(steps->didSelectSourceAction());
  // Compared with the count taken before, since reaching the step may already have refreshed the
  // page.
  EXPECT_EQ(content->refreshes, refreshesBefore + 1);
  content->sources->selectAction(SourceLaunchAction::folder);
  // A folder is handled by the source coordinator and not by the recorded add flows, yet it
  // refreshes the page in the same way.
  EXPECT_EQ(coordinator.folderPickers, 1);
  EXPECT_EQ(content->refreshes, refreshesBefore + 2);
}

TEST_F(OnboardingStepControllerTest, EachTileStartsItsFlowWithTheOnboardingTrigger) {
  goTo(OnboardingStep::sources);
  for (SourceLaunchAction action :
       {SourceLaunchAction::obsidian, SourceLaunchAction::mail, SourceLaunchAction::feedbin,
        SourceLaunchAction::safari, SourceLaunchAction::chrome}) {
    steps->sourceActionSelected(action);
  }
  // The vault picker belongs to the coordinator, so obsidian is absent from the flow calls below.
  // Of those four, only the two browser flows record a trigger, and Chrome's differs from
  // Safari's.
  EXPECT_EQ(coordinator.vaultPickers, 1);
  EXPECT_EQ(flows.calls,
            (Strings{"mail", "feedbin", "safari onboarding_sources", "chrome onboarding_sources_chrome"}));
  // From here on the page's refreshes may read Safari's state, which they leave alone until this
  // is enabled.
  EXPECT_TRUE(content->sources->isSafariStatusRefreshEnabled());
}

TEST_F(OnboardingStepControllerTest, ASourceOfTheCurrentSetTurnsSkipIntoNext) {
  // The demo step made the demo Set current.
  addSource("demo", "folder");
  goTo(OnboardingStep::sources);
  settle();
  EXPECT_TRUE(content->sources->hasUserContentSource());
  // No tile was chosen in this test, so the title follows from the source found in the database
  // alone.
  EXPECT_EQ(content->navigation.nextTitle, "Next");
}

TEST_F(OnboardingStepControllerTest, FinishingWithoutASheetLogsStoresAndAnnouncesOnce) {
  goTo(OnboardingStep::completion);
  // Drops the notices of the walk through the steps, so the list below holds those of finishing
  // alone, with the stop ahead of the completion.
  notices.clear();
  Strings lines = testing_support::printedLines([&] {
    steps->nextTapped();
    settle();
  });
  const std::string current = currentSetId();
  EXPECT_TRUE(anyLineContains(lines,
                              "Onboarding completion action=finish_onboarding; keeping current set active "
                              "(currentSet=" +
                                  current + ")."));
  EXPECT_TRUE(db.defaults().boolean(OnboardingStepController::kOnboardingCompletedKey));
  EXPECT_EQ(notices, (Strings{"quorvelStopWalkthrough", "quorvelOnboardingCompleted"}));
  EXPECT_EQ(currentSetId(), current);
}

TEST_F(OnboardingStepControllerTest, QuitAsksTheWindowControllerAndWritesNothing) {
  // The controller only passes the wish on through onQuitRequested; ending the program is up to
  // the one who handles it.
  steps->quitTapped();
  EXPECT_EQ(quitRequests, 1);
  EXPECT_FALSE(db.defaults().boolean(OnboardingStepController::kOnboardingCompletedKey));
}

TEST_F(OnboardingStepControllerTest, AFinishTaskOfAGoneControllerDoesNothing) {
  // Finishing is queued work. Both owners of the controller are released before the queue runs, so
  // the task finds it gone and must neither store the completion nor announce it.
  steps->finishOnboarding(true);
  window.reset();
  steps.reset();
  // Cleared after the teardown, so any notice found below could only come from the late task.
  notices.clear();
  settle();
  EXPECT_FALSE(db.defaults().boolean(OnboardingStepController::kOnboardingCompletedKey));
  EXPECT_TRUE(notices.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
