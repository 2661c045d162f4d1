// The onboarding window's controller and its presenter over a recording window, the real step
// controller and page models, the real Set manager over a database file with "Main" (s1) and
// "Demo" (demo), on one manual executor and clock.
#include "ui/onboarding/OnboardingWindowController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/PrintedLines.h"
#include "ui/onboarding/OnboardingWindowTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

bool onboardingLineContains(const Strings& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Compares whole entries, unlike the search above: counting "hide hint" does not include "hide
// hint animated".
int onboardingCount(const Strings& entries, std::string_view entry) {
  return static_cast<int>(std::count(entries.begin(), entries.end(), std::string(entry)));
}

// Presents the onboarding through the real presenter and reads the effects from a recording
// window. Window calls and posted notices go into one log, which lets the tests check the order
// between the two; notices holds the posted names alone.
class OnboardingWindowControllerTest : public ::testing::Test,
                                       protected testing_support::OnboardingWindowWorld {
 protected:
  OnboardingWindowControllerTest() : presenter(main) {}
  // Controllers let go are destroyed from the main queue, while the world is whole.
  ~OnboardingWindowControllerTest() override {
    presenter.dismissIfPresented();
    settle();
  }

  // A window let go stays readable until the queue next runs.
  void present(bool forceIntroReplay = false) {
    presenter.present([this] { return makeController(); }, forceIntroReplay);
    // Read after presenting, so window is the newest one. A test that presents twice has to keep
    // the earlier pointer itself.
    window = lastWindow;
  }
  // Needs a window, so present() has to come first.
  OnboardingStepController& steps() { return window->stepController(); }
  // From a fresh presentation into the running excerpt (the demo Set is current by then).
  void runExcerpt() {
    present();
    // The first Next enters the demo step, and settling lets its install end before the second one
    // enters the walkthrough. The logs are cleared in between, so they begin with the entries of
    // the excerpt's start.
    steps().nextTapped();
    settle();
    log.clear();
    notices.clear();
    steps().nextTapped();
    settle();
  }

  OnboardingWindowPresenter presenter;
  testing_support::OnboardingRecordingWindow* window = nullptr;
};

TEST_F(OnboardingWindowControllerTest, AFreshStartShowsTheIntroThenTheSheet) {
  present();
  ASSERT_NE(presenter.activeController(), nullptr);
  // The log keeps the order of calls, so this also requires the overlay to start before the sheet
  // begins.
  EXPECT_EQ(log, (Strings{"overlay start", "begin sheet"}));
  EXPECT_TRUE(window->attached);
  // The overlay hides the hero for the movie and reveals it once.
  window->overlay->callbacks.onPrepareTarget();
  window->overlay->callbacks.onRevealTargetWithImage(IntroImage{1, 1, {1, 2, 3, 4}});
  EXPECT_EQ(log.back(), "reveal hero with image");
}

TEST_F(OnboardingWindowControllerTest, TheIntroShowsWhenNeverCompletedOrAskedForAgain) {
  struct Case {
    bool completed;
    bool forceReplay;
    bool intro;
  };
  // A forced replay wins over a completed onboarding: with completed true, the intro depends on
  // forceReplay alone.
  for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
    db.defaults().setBool(OnboardingWindowController::kOnboardingCompletedKey, c.completed);
    // The rule is asked directly first; the presentation below then has to act on the same answer,
    // with a started overlay or without one.
    EXPECT_EQ(OnboardingWindowController::shouldPresentIntro(db.defaults(), c.forceReplay), c.intro);
    log.clear();
    present(c.forceReplay);
    EXPECT_EQ(onboardingCount(log, "overlay start"), c.intro ? 1 : 0);
    EXPECT_EQ(presenter.activeController()->hasIntroOverlay(), c.intro);
    // Each round needs its own presentation, so this one is taken down and its controller
    // destroyed before the next case.
    presenter.dismissIfPresented();
    settle();
  }
}

TEST_F(OnboardingWindowControllerTest, TheWalkthroughStepTakesTheSheetAwayForTheExcerptWithAHint) {
  runExcerpt();
  EXPECT_EQ(steps().step(), OnboardingStep::walkthrough);
  // The start notice comes last, when the monitors are in place, the sheet is gone and the hint is
  // up. The stop ahead of it is sent before the sheet ends.
  EXPECT_EQ(log, (Strings{"install monitors", "post quorvelStopWalkthrough", "end sheet", "show hint",
                          "post quorvelStartOnboardingWalkthroughExcerpt"}));
  EXPECT_FALSE(window->attached);
  // The window is taken off its parent but stays open, since the same window returns as a sheet
  // when the excerpt ends.
  EXPECT_FALSE(window->closed);
  OnboardingWindowController& controller = *presenter.activeController();
  EXPECT_TRUE(controller.isDetachedWalkthroughExcerptRunning());
  EXPECT_FALSE(controller.isDetachingSheetForWalkthroughExcerpt());

  // The hint goes by itself after two seconds, with its fade.
  log.clear();
  // One millisecond short of the limit nothing may happen; the next step reaches 2000 exactly and
  // fires the timer.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(log.empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(log, (Strings{"hide hint animated"}));
  EXPECT_TRUE(controller.isDetachedWalkthroughExcerptRunning());
}

TEST_F(OnboardingWindowControllerTest, EscapeBringsTheSheetBackAtTheSettingsStepAndIsSwallowed) {
  runExcerpt();
  log.clear();
  ASSERT_TRUE(window->monitors);
  // A copy, because the handlers are called once more after the window has removed its monitors.
  OnboardingExcerptMonitorHandlers monitors = *window->monitors;
  const Strings lines = testing_support::printedLines([&] {
    // True tells the monitor that the key press was used up; below, with no excerpt running, the
    // same handler returns false and lets the key through.
    EXPECT_TRUE(monitors.escapePressed());
    settle();
  });
  EXPECT_EQ(steps().step(), OnboardingStep::settings);
  EXPECT_TRUE(window->attached);
  // The excerpt ran with the demo Set current, so s1 shows that the Main Set was restored.
  EXPECT_EQ(currentSetId(), "s1");
  EXPECT_TRUE(onboardingLineContains(
      lines, "Onboarding excerpt finished; restoring Main set id=s1 before resuming onboarding."));
  EXPECT_TRUE(
      onboardingLineContains(lines, "Onboarding excerpt restore result target=s1 currentSetAfter=s1"));
  // The hint went at once, before its two seconds.
  EXPECT_EQ(log[0], "post quorvelStopWalkthrough");
  EXPECT_EQ(log[1], "hide hint");
  EXPECT_EQ(log[2], "remove monitors");
  EXPECT_EQ(log.back(), "begin sheet again");
  // No excerpt runs any more: Escape reaches the window again and the timer finds nothing.
  EXPECT_FALSE(monitors.escapePressed());
  log.clear();
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(log.empty());
}

TEST_F(OnboardingWindowControllerTest, TheExcerptsEndAndAClickTogetherResumeOnce) {
  runExcerpt();
  log.clear();
  OnboardingExcerptMonitorHandlers monitors = *window->monitors;
  Strings lines = testing_support::printedLines([&] {
    // The first two ends arrive before the queue runs, while the resume is still waiting, and the
    // second two after it has completed. Neither pair may cause a second resume.
    center.post(quorvelOnboardingWalkthroughExcerptFinished);
    monitors.mouseDown();
    settle();
    monitors.mouseDown();
    center.post(quorvelOnboardingWalkthroughExcerptFinished);
    settle();
  });
  EXPECT_EQ(onboardingCount(log, "begin sheet again"), 1);
  // One stop for the resume, one as the walkthrough step is left.
  EXPECT_EQ(onboardingCount(log, "post quorvelStopWalkthrough"), 2);
  int restores = 0;
  for (const std::string& line : lines) restores += line.find("restoring Main set") != std::string::npos;
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(steps().step(), OnboardingStep::settings);
}

TEST_F(OnboardingWindowControllerTest, WithMainAlreadyCurrentNothingIsSwitchedOrLogged) {
  runExcerpt();
  // Stored directly and before the observer is added, so any switch counted below comes from
  // ending the excerpt.
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
  int switches = 0;
  auto token = center.addObserver(std::string(quorvelCurrentSetChanged),
                                  [&](const platform::Notification&) { ++switches; });
  const Strings lines = testing_support::printedLines([&] {
    window->monitors->mouseDown();
    settle();
  });
  EXPECT_EQ(switches, 0);
  EXPECT_FALSE(onboardingLineContains(lines, "Onboarding excerpt"));
  EXPECT_EQ(steps().step(), OnboardingStep::settings);
}

TEST_F(OnboardingWindowControllerTest, WithoutAMainSetTheCurrentSetStaysAndAWarningSaysSo) {
  // The Main Set is looked up by its name, so after the renaming there is none to restore,
  // although the row s1 still exists.
  exec("UPDATE sets SET name = 'Mine' WHERE id = 's1'");
  runExcerpt();
  // The demo Set has to be current here, or finding it unchanged at the end would prove nothing.
  ASSERT_EQ(currentSetId(), "demo");
  const Strings lines = testing_support::printedLines([&] {
    window->monitors->mouseDown();
    settle();
  });
  EXPECT_TRUE(onboardingLineContains(
      lines, "Onboarding excerpt could not resolve Main set id; leaving current set unchanged (demo)."));
  EXPECT_EQ(currentSetId(), "demo");
  EXPECT_EQ(steps().step(), OnboardingStep::settings);
}

TEST_F(OnboardingWindowControllerTest, WithNoWindowToHangOnTheOnboardingComesToTheFrontAlone) {
  runExcerpt();
  // Both have to go, the parent the sheet had and the main window, for the onboarding to have
  // nothing left to attach to.
  window->hasParent = false;
  window->hasMainWindow = false;
  window->monitors->mouseDown();
  settle();
  EXPECT_TRUE(window->freeStanding);
  EXPECT_EQ(steps().step(), OnboardingStep::settings);
}

TEST_F(OnboardingWindowControllerTest, WithoutAHostTheExcerptRunsWithTheWindowInPlaceAndNoHint) {
  present();
  // Removed only after presenting, so the onboarding began as a sheet and loses its host before
  // the walkthrough step is reached.
  window->hasParent = false;
  window->hasMainWindow = false;
  steps().nextTapped();
  settle();
  log.clear();
  steps().nextTapped();
  // Compared with a run that has a host, "end sheet" and "show hint" are absent. Nothing was
  // settled since the tap, so here the excerpt starts within the tap itself.
  EXPECT_EQ(log, (Strings{"install monitors", "post quorvelStopWalkthrough",
                          "post quorvelStartOnboardingWalkthroughExcerpt"}));
  EXPECT_TRUE(presenter.activeController()->isDetachedWalkthroughExcerptRunning());
}

TEST_F(OnboardingWindowControllerTest, QuittingFromTheSettingsStepEndsTheProgramAndWritesNothing) {
  runExcerpt();
  window->monitors->mouseDown();
  settle();
  ASSERT_EQ(steps().step(), OnboardingStep::settings);
  log.clear();
  steps().quitTapped();
  // The first call already let the window go, but it stays alive until the queue runs, so this one
  // still reaches the step controller. It must not end the program a second time.
  steps().quitTapped();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(presenter.activeController(), nullptr);
  EXPECT_TRUE(window->closed);
  EXPECT_FALSE(db.defaults().boolean(OnboardingWindowController::kOnboardingCompletedKey));
  EXPECT_EQ(log.front(), "post quorvelStopWalkthrough");
  // A missing "close" would be found at end() and fail the comparison; that the program was ended
  // at all is shown by the count above.
  EXPECT_LT(std::find(log.begin(), log.end(), "close"), std::find(log.begin(), log.end(), "terminate"));
  settle();
}

TEST_F(OnboardingWindowControllerTest, QuittingDuringTheIntroStopsItAndRevealsNothingMore) {
  present();
  // Puts the quit between the hiding of the hero and its reveal, while the intro is still under
  // way.
  window->overlay->callbacks.onPrepareTarget();
  log.clear();
  steps().quitTapped();
  EXPECT_EQ(onboardingCount(log, "overlay stop"), 1);
  EXPECT_EQ(terminations, 1);
  settle();
}

TEST_F(OnboardingWindowControllerTest, FinishingWithTheTourAnnouncesAfterTheWindowClosed) {
  present();
  // Jumps past the demo step, which would have made the demo Set current, so the log line below
  // names s1.
  steps().setStep(OnboardingStep::completion, false);
  log.clear();
  const Strings lines = testing_support::printedLines([&] {
    // True asks for the full tour, which adds the start notice after the completion; plain Next on
    // this step sends no such notice.
    steps().finishOnboarding(true);
    settle();
  });
  EXPECT_TRUE(onboardingLineContains(
      lines, "Onboarding completion action=start_full_tour; keeping current set active (currentSet=s1)."));
  EXPECT_TRUE(db.defaults().boolean(OnboardingWindowController::kOnboardingCompletedKey));
  EXPECT_EQ(presenter.activeController(), nullptr);
  const auto closed = std::find(log.begin(), log.end(), "close");
  const auto completed = std::find(log.begin(), log.end(), "post quorvelOnboardingCompleted");
  const auto tour = std::find(log.begin(), log.end(), "post quorvelStartWalkthrough");
  // Only the last entry needs this check: with the order closed, completed, tour required below,
  // the other two must have been found as well.
  ASSERT_NE(tour, log.end());
  EXPECT_LT(closed, completed);
  EXPECT_LT(completed, tour);
  EXPECT_EQ(terminations, 0);
}

TEST_F(OnboardingWindowControllerTest, FinishingTwiceQuicklyAnnouncesTheEndOnce) {
  present();
  steps().setStep(OnboardingStep::completion, false);
  notices.clear();
  steps().nextTapped();
  // Comes before the queue has run the first finish, and is dropped. The first request decides, so
  // no tour starts although this one asks for it.
  steps().finishOnboarding(true);
  settle();
  EXPECT_EQ(notices, (Strings{"quorvelStopWalkthrough", "quorvelOnboardingCompleted"}));
}

TEST_F(OnboardingWindowControllerTest, DismissingClosesAShownOnboardingAndPresentingAgainReplacesIt) {
  present();
  testing_support::OnboardingRecordingWindow* first = window;
  present(true);
  // The replaced window is still readable because the queue has not run since, so it is checked
  // before anything is settled.
  EXPECT_TRUE(first->closed);
  EXPECT_NE(window, first);
  EXPECT_TRUE(window->attached);
  ASSERT_NE(presenter.activeController(), nullptr);
  presenter.dismissIfPresented();
  EXPECT_EQ(presenter.activeController(), nullptr);
  EXPECT_TRUE(window->closed);
  // Dismissing is not finishing: the key stays unset, so the next presentation shows the intro
  // again.
  EXPECT_FALSE(db.defaults().boolean(OnboardingWindowController::kOnboardingCompletedKey));
  settle();
  // With nothing presented any more, a further dismissal has to do nothing.
  presenter.dismissIfPresented();
}

TEST_F(OnboardingWindowControllerTest, AnOnboardingDismissedWhileItsResumeWaitsNeverComesBack) {
  runExcerpt();
  window->monitors->mouseDown();
  presenter.dismissIfPresented();
  // Cleared after the dismissal, so the log can hold only what the waiting resume might still add:
  // neither a new sheet nor a window brought to the front.
  log.clear();
  settle();
  EXPECT_EQ(onboardingCount(log, "begin sheet again"), 0);
  EXPECT_EQ(onboardingCount(log, "front"), 0);
  EXPECT_EQ(presenter.activeController(), nullptr);
}

TEST_F(OnboardingWindowControllerTest, DismissingDuringTheExcerptTearsItDown) {
  runExcerpt();
  log.clear();
  presenter.dismissIfPresented();
  EXPECT_EQ(presenter.activeController(), nullptr);
  // Checked before settling, so the dismissal itself removes the monitors and the hint and does
  // not leave them to the queue.
  EXPECT_TRUE(std::find(log.begin(), log.end(), "remove monitors") != log.end());
  EXPECT_TRUE(std::find(log.begin(), log.end(), "hide hint") != log.end());
  settle();
  // A late end of the excerpt finds nothing to resume.
  center.post(quorvelOnboardingWalkthroughExcerptFinished);
  settle();
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
