// The intro overlay's controller over a recording surface that plays through the real intro view
// and a recording movie player, with animations whose ends the test reports.
#include "ui/onboarding/OnboardingIntroOverlayController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "ui/onboarding/RecordingIntroMoviePlayer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;

// Compares with a tolerance because the rects checked here come out of a scale and a shift: 540 *
// (240.0 / 540.0) need not be exactly 240 in floating point.
void expectNear(const IntroOverlayRect& actual, const IntroOverlayRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// Stands in for the window. Panel, scrim and mute button operations are only recorded, while
// playing, stopping and muting go through a real IntroAnimationView down to the recording player.
// An animation does not end by itself: its done callback waits in pending until the test calls
// finishAnimation, so a test can look at the state between two phases.
class RecordingOverlaySurface final : public IntroOverlaySurface {
 public:
  RecordingOverlaySurface(IntroMoviePlayer& player, std::filesystem::path resources)
      : view(player, IntroAnimationView::Options{std::move(resources)}) {}

  std::optional<IntroOverlayRect> parentFrame() const override { return parent; }
  void showPanel(const IntroOverlayRect& frame) override {
    panel = frame;
    calls.push_back("show panel");
  }
  void setVideoFrame(const IntroOverlayRect& frame) override { video = frame; }
  IntroOverlayRect videoFrame() const override { return video; }
  std::optional<IntroOverlayRect> targetRectInOverlaySpace() const override { return target; }
  void playOnce(IntroAnimationView::CompletionHandler onFinished) override {
    view.playOnce(std::move(onFinished));
  }
  void stopMovie() override {
    view.stop();
    calls.push_back("stop movie");
  }
  // Leaves no entry in calls; the tests read the result from player.muted.
  void setMovieMuted(bool muted) override { view.setMuted(muted); }
  void showMuteState(std::string_view symbol, std::string_view label) override {
    muteStates.push_back(std::string(symbol) + " " + std::string(label));
  }
  void hideMuteButton() override { calls.push_back("hide mute"); }
  void animateVideoTransform(const IntroOverlayTransform& transform, std::chrono::milliseconds duration,
                             std::function<void()> done) override {
    glide = transform;
    calls.push_back("glide " + std::to_string(duration.count()));
    pending.push_back(std::move(done));
  }
  // Takes no done callback, so the scrim adds nothing to pending. The first finishAnimation after
  // the movie therefore ends the glide, or the video's fade when there is no glide.
  void fadeOutScrim(std::chrono::milliseconds duration) override {
    calls.push_back("fade scrim " + std::to_string(duration.count()));
  }
  void fadeOutVideo(std::chrono::milliseconds duration, std::function<void()> done) override {
    calls.push_back("fade video " + std::to_string(duration.count()));
    pending.push_back(std::move(done));
  }
  void closePanel() override { calls.push_back("close panel"); }

  // Ends the oldest animation still running.
  void finishAnimation() {
    ASSERT_FALSE(pending.empty());
    // The callback is moved out and erased before it runs, because it may start the next
    // animation. The glide's end starts the video's fade, which pushes onto pending; calling the
    // entry in place could move it while it is running.
    std::function<void()> done = std::move(pending.front());
    pending.erase(pending.begin());
    done();
  }

  IntroAnimationView view;
  // A 1400x1000 parent gives the largest square, 540, centred at x (1400 - 540) / 2 = 430 and y
  // (1000 - 540) / 2 = 230 within the panel.
  std::optional<IntroOverlayRect> parent = IntroOverlayRect{100, 50, 1400, 1000};
  // Given in the panel's own coordinates, like video. Its centre is (700, 194) and the centred
  // square's is (700, 500), so the glide in these tests moves only in y.
  std::optional<IntroOverlayRect> target = IntroOverlayRect{580, 74, 240, 240};
  IntroOverlayRect panel;
  IntroOverlayRect video;
  std::optional<IntroOverlayTransform> glide;
  std::vector<std::function<void()>> pending;
  Strings calls;
  Strings muteStates;
};

class OnboardingIntroOverlayControllerTest : public ::testing::Test {
 protected:
  OnboardingIntroOverlayControllerTest() {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the view is built on the folder.
    std::ofstream(resources / "IntroAnimation.m4v") << "movie";
    surface.emplace(player, resources.path());
  }
  // Creates the controller without starting it, so a test can still change the surface's parent or
  // target first. Each callback appends one word to events, and a revealed image is logged by its
  // size, as in "reveal 2x2".
  void make(bool muted = false) {
    OnboardingIntroOverlay::Callbacks callbacks;
    callbacks.onPrepareTarget = [this] { events.push_back("prepare"); };
    callbacks.onRevealTargetWithImage = [this](std::optional<IntroImage> image) {
      events.push_back(image ? "reveal " + std::to_string(image->width) + "x" + std::to_string(image->height)
                             : "reveal none");
    };
    callbacks.onFinished = [this] { events.push_back("finished"); };
    overlay = OnboardingIntroOverlayController::create(*surface, muted, std::move(callbacks));
  }
  // The movie plays to its end and its last frame comes.
  void endMovie(std::optional<IntroImage> frame) {
    // The three reports come in this order: the end of the movie, the end of the seek, then the
    // frame. A nullopt frame means that no last frame could be had.
    player.playToEnd();
    player.finishSeek();
    player.deliverFrame(std::move(frame));
  }

  testing_support::TempDir resources;
  testing_support::RecordingIntroMoviePlayer player;
  // Declared after player, which its view refers to, and before overlay, which is given a
  // reference to it. Members are destroyed in reverse, so the controller goes before the surface
  // and the surface before the player.
  std::optional<RecordingOverlaySurface> surface;
  std::shared_ptr<OnboardingIntroOverlayController> overlay;
  Strings events;
};

TEST(OnboardingIntroOverlayGeometryTest, TheSquareIsAtMost540AndAtLeast200) {
  struct Case {
    double width;
    double height;
    double side;
  };
  // The expected sides fit the shorter side less 160, rounded down and held within 200 to 540. 500
  // gives 340, 1000 gives 840 and is cut to 540, 300 gives 140 and is raised to 200, 500.7 gives
  // 340.7 and so 340, and 699.5 gives 539.5 and so 539.
  for (const Case c : {Case{700, 500, 340}, Case{1400, 1000, 540}, Case{300, 300, 200}, Case{900, 500.7, 340},
                       Case{1000, 699.5, 539}}) {
    EXPECT_EQ(OnboardingIntroOverlayController::initialVideoSide(c.width, c.height), c.side)
        << c.width << "x" << c.height;
  }
  // Odd leftovers round down to whole units: (701 - 340) / 2 = 180.5 becomes 180, and (501 - 340)
  // / 2 = 80.5 becomes 80.
  EXPECT_EQ(OnboardingIntroOverlayController::initialVideoFrame(701, 501, 340),
            (IntroOverlayRect{180, 80, 340, 340}));
}

TEST(OnboardingIntroOverlayGeometryTest, TheGlideScalesByTheWidthsAndShiftsCentreToCentre) {
  const IntroOverlayRect container{530, 230, 540, 540};
  const IntroOverlayRect target{580, 74, 240, 240};
  const IntroOverlayTransform transform =
      OnboardingIntroOverlayController::landingTransform(container, target);
  EXPECT_DOUBLE_EQ(transform.scale, 240.0 / 540.0);
  // Centres, not corners: the container's is (530 + 270, 230 + 270) = (800, 500) and the target's
  // is (580 + 120, 74 + 120) = (700, 194).
  EXPECT_DOUBLE_EQ(transform.shiftX, 700 - 800);
  EXPECT_DOUBLE_EQ(transform.shiftY, 194 - 500);
  // The scaling is about the centre. The shifted centre (700, 194) with a side of 240 puts the
  // corner at (580, 74).
  expectNear(transform.applied(container), target);
  // The third argument turns the sign of the vertical shift, from -306 to 306.
  EXPECT_DOUBLE_EQ(OnboardingIntroOverlayController::landingTransform(container, target, true).shiftY, 306);
  // A container without width never divides by less than 1; a tall target counts only its width.
  EXPECT_DOUBLE_EQ(OnboardingIntroOverlayController::landingTransform({0, 0, 0, 0}, {0, 0, 50, 900}).scale,
                   50);
  EXPECT_DOUBLE_EQ(
      OnboardingIntroOverlayController::landingTransform({0, 0, 100, 100}, {0, 0, 50, 900}).scale, 0.5);
}

TEST_F(OnboardingIntroOverlayControllerTest, TheMovieGlidesOntoTheTargetWhichShowsItsLastFrame) {
  make();
  EXPECT_TRUE(surface->calls.empty()) << "nothing shows before start";
  overlay->start();
  overlay->start();
  EXPECT_EQ(surface->panel, (IntroOverlayRect{100, 50, 1400, 1000}));
  // The video's frame is relative to the panel. In the parent's coordinates its x would be 100 +
  // 430 = 530.
  EXPECT_EQ(surface->video, (IntroOverlayRect{430, 230, 540, 540}));
  EXPECT_EQ(events, (Strings{"prepare"}));
  EXPECT_EQ(std::count(player.calls.begin(), player.calls.end(), "play"), 1)
      << "a second start plays nothing";

  // 2 x 2 pixels at 4 bytes each make the 16 bytes.
  endMovie(IntroImage{2, 2, std::vector<std::uint8_t>(16, 9)});
  EXPECT_EQ(surface->calls, (Strings{"show panel", "hide mute", "glide 550", "fade scrim 550"}));
  ASSERT_TRUE(surface->glide);
  expectNear(surface->glide->applied(surface->video), IntroOverlayRect{580, 74, 240, 240});
  // The glide is still running, so the target must not show its image yet; the reveal waits for
  // the glide's done callback.
  EXPECT_EQ(events, (Strings{"prepare"}));

  // Ends the glide. The reveal comes first and the video then fades over the target, which already
  // shows the same frame.
  surface->finishAnimation();
  EXPECT_EQ(events, (Strings{"prepare", "reveal 2x2"}));
  EXPECT_EQ(surface->calls.back(), "fade video 140");
  surface->finishAnimation();
  EXPECT_EQ(events, (Strings{"prepare", "reveal 2x2", "finished"}));
  EXPECT_EQ(surface->calls.back(), "close panel");
}

TEST_F(OnboardingIntroOverlayControllerTest, StopWhilePlayingRevealsNothingClosesAndFinishesOnce) {
  make();
  overlay->start();
  overlay->stop();
  overlay->stop();
  // The reveal without an image answers the prepare sent at start, and the second stop adds
  // nothing.
  EXPECT_EQ(events, (Strings{"prepare", "reveal none", "finished"}));
  EXPECT_EQ(surface->calls, (Strings{"show panel", "stop movie", "close panel"}));
  EXPECT_FALSE(player.isOpen);
  // The movie's late end changes nothing.
  player.handlers.playedToEnd();
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(OnboardingIntroOverlayControllerTest, ATargetGoneBeforeTheEndFadesOutInPlaceWithTheLastFrame) {
  make();
  overlay->start();
  // Cleared between start and end, so the controller has to ask for the target again when the
  // movie ends rather than keep an earlier answer.
  surface->target.reset();
  endMovie(IntroImage{3, 1, std::vector<std::uint8_t>(12, 1)});
  // With no glide to wait for, the reveal comes before any animation has ended. Only the video's
  // fade is pending, so a single finishAnimation leads to finished.
  EXPECT_EQ(events, (Strings{"prepare", "reveal 3x1"}));
  EXPECT_FALSE(surface->glide);
  EXPECT_EQ(surface->calls, (Strings{"show panel", "hide mute", "fade scrim 550", "fade video 550"}));
  surface->finishAnimation();
  EXPECT_EQ(events, (Strings{"prepare", "reveal 3x1", "finished"}));
}

TEST_F(OnboardingIntroOverlayControllerTest, WithoutAMovieTheEmptySquareGlidesAndTheTargetShowsNoImage) {
  // The fixture has already built the view, so the file goes missing between construction and
  // playing.
  std::filesystem::remove(resources / "IntroAnimation.m4v");
  make();
  overlay->start();
  EXPECT_TRUE(player.calls.empty()) << "no player without a movie";
  // endMovie is not needed here: playing reports its end without a movie, and the glide is already
  // pending.
  surface->finishAnimation();
  surface->finishAnimation();
  EXPECT_EQ(events, (Strings{"prepare", "reveal none", "finished"}));
}

TEST_F(OnboardingIntroOverlayControllerTest, AParentWindowGoneBeforeStartStopsAtOnce) {
  surface->parent.reset();
  make();
  overlay->start();
  // Neither prepare nor reveal is sent, since no panel was shown, but finished still comes.
  EXPECT_EQ(events, (Strings{"finished"}));
  EXPECT_EQ(surface->calls, (Strings{"stop movie", "close panel"}));
}

TEST_F(OnboardingIntroOverlayControllerTest, MuteTwiceReturnsToSoundWithImageAndLabelFollowing) {
  make();
  overlay->start();
  // Set by start itself. The symbol shows the present state and the label names what a press would
  // do, so sound on goes with "Mute".
  EXPECT_EQ(surface->muteStates, (Strings{"speaker.wave.2.fill Mute"}));
  overlay->toggleMute();
  EXPECT_TRUE(player.muted);
  overlay->toggleMute();
  EXPECT_FALSE(player.muted);
  EXPECT_FALSE(overlay->isMuted());
  EXPECT_EQ(surface->muteStates,
            (Strings{"speaker.wave.2.fill Mute", "speaker.slash.fill Unmute", "speaker.wave.2.fill Mute"}));
}

TEST_F(OnboardingIntroOverlayControllerTest, ALateAnimationEndAfterTheControllerWentDoesNothing) {
  make();
  overlay->start();
  endMovie(std::nullopt);
  // Drops the test's reference while the glide's callback is still held by the surface. A callback
  // that kept the controller alive would add "reveal none" to events.
  overlay.reset();
  surface->finishAnimation();
  EXPECT_EQ(events, (Strings{"prepare"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
