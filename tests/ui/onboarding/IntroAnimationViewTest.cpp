// The intro movie's logic over a recording player whose answers (end of playback, seek done, frame)
// the test delivers: where the last frame is, the sound, the one completion per playback, stop()
// at any moment, and a movie looked for in its three places.
#include "ui/onboarding/IntroAnimationView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"
#include "ui/onboarding/RecordingIntroMoviePlayer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing_support::TempDir;

using RecordingPlayer = testing_support::RecordingIntroMoviePlayer;

// Each test starts the view with playOnce and then hands it the player's answers in an order of
// its choosing: playToEnd first, then finishSeek and deliverFrame, or a failure in their place.
// What the view asked of the player is read from player.calls, and what it told its caller from
// finished, which the completion functions fill. A playback that has completed still blocks the
// next playOnce until stop(), so tests that play again call stop() in between. The lookup tests at
// the end work on directories of their own.
IntroImage frameOf(int width, int height) {
  return IntroImage{width, height,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 7)};
}

class IntroAnimationViewTest : public testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the movie is on disk before a view
  // exists. Without it playOnce would answer with no image at once and never reach the player.
  IntroAnimationViewTest() {
    std::ofstream(resources / "IntroAnimation.m4v") << "movie";
    view.emplace(player, IntroAnimationView::Options{resources.path()});
  }

  // A completion function that records what it got.
  IntroAnimationView::CompletionHandler recorder(std::string name) {
    // An image of 64 by 36 under the name first is noted as "first 64x36", a missing one as "first
    // none". The function writes into the fixture, so it must not be called after the fixture is
    // gone.
    return [this, name = std::move(name)](std::optional<IntroImage> image) {
      finished.push_back(
          name +
          (image ? " " + std::to_string(image->width) + "x" + std::to_string(image->height) : " none"));
    };
  }

  TempDir resources;
  // Declared before the view, which holds on to it and closes it when destroyed in the middle of a
  // playback, so the view is destroyed first.
  RecordingPlayer player;
  // Optional so that a test can destroy the view while the player and the list of results live on.
  std::optional<IntroAnimationView> view;
  Strings finished;
};

TEST(IntroAnimationViewTimeTest, TheLastFrameIsOneSixtiethBeforeTheEndToTheMillisecondBelow) {
  struct Case {
    std::chrono::milliseconds duration;
    std::chrono::milliseconds time;
  };
  // One sixtieth of a second is 16.67 ms: 4000 gives 3983.33 and so 3983, 18 gives 1.33 and so 1.
  // From 16 ms down the difference is negative, and the result stays at 0 instead of becoming a
  // time before the start.
  const Case cases[] = {
      {4000ms, 3983ms}, {2000ms, 1983ms}, {17ms, 0ms},     {16ms, 0ms}, {10ms, 0ms},
      {0ms, 0ms},       {-5ms, 0ms},      {1000ms, 983ms}, {18ms, 1ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntroAnimationView::lastFrameTime(c.duration), c.time) << c.duration.count();
  }
}

TEST_F(IntroAnimationViewTest, AMovieRestsOnItsLastFrameAndTheFunctionGetsThatFrameOnce) {
  view->playOnce(recorder("first"));
  EXPECT_EQ(player.calls, (Strings{"open IntroAnimation.m4v", "unmuted", "volume 0.5", "play"}));
  EXPECT_TRUE(view->hasStartedPlayback());
  player.calls.clear();

  player.playToEnd();
  // The end of playback brings both requests at once; the frame does not wait for the seek. The
  // pause comes when the seek is done, and the completion function waits for the frame alone.
  EXPECT_EQ(player.calls, (Strings{"seek 3983", "frame 3983 ±16666"}));
  player.finishSeek();
  EXPECT_EQ(player.calls.back(), "pause");
  EXPECT_TRUE(finished.empty());

  player.deliverFrame(frameOf(64, 36));
  EXPECT_EQ(finished, (Strings{"first 64x36"}));
  // A late second answer or end notice changes nothing.
  player.deliverFrame(frameOf(1, 1));
  player.playToEnd();
  EXPECT_EQ(finished, (Strings{"first 64x36"}));
  EXPECT_TRUE(player.isOpen) << "the frame stays visible";
}

TEST_F(IntroAnimationViewTest, TheDurationComesFromTheItemThenTheCurrentTimeElseZero) {
  struct Case {
    std::optional<std::chrono::milliseconds> duration;
    std::optional<std::chrono::milliseconds> time;
    const char* seek;
  };
  // A duration of zero or less counts as unknown, so 0 ms with a current time of 2000 ms seeks to
  // 1983. With neither value usable the seek goes to 0.
  const Case cases[] = {
      {4000ms, 1000ms, "seek 3983"},          {10ms, std::nullopt, "seek 0"},
      {std::nullopt, 2000ms, "seek 1983"},    {0ms, 2000ms, "seek 1983"},
      {std::nullopt, std::nullopt, "seek 0"}, {-1ms, 0ms, "seek 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seek);
    // The previous case never got its frame, so its playback is still open and would make playOnce
    // do nothing. The calls are cleared afterwards because two cases in a row expect the same
    // seek, and the older entry would satisfy the newer case.
    view->stop();
    player.calls.clear();
    player.duration = c.duration;
    player.time = c.time;
    view->playOnce(recorder("x"));
    player.playToEnd();
    EXPECT_NE(std::find(player.calls.begin(), player.calls.end(), c.seek), player.calls.end());
  }
}

TEST_F(IntroAnimationViewTest, MutingBeforePlaybackStartsMutedAndDuringPlaybackAppliesAtOnce) {
  view->setMuted(true);
  EXPECT_TRUE(player.calls.empty()) << "no player before playback";
  view->playOnce(recorder("x"));
  EXPECT_EQ(player.calls, (Strings{"open IntroAnimation.m4v", "muted", "volume 0.5", "play"}));
  view->setMuted(false);
  EXPECT_FALSE(player.muted);
  EXPECT_EQ(player.calls.back(), "unmuted");

  // Kept for the next playback.
  view->stop();
  // Set between two playbacks, the choice reaches the player only as part of the next start, after
  // the open and before play.
  view->setMuted(true);
  player.calls.clear();
  view->playOnce(recorder("y"));
  EXPECT_EQ(player.calls, (Strings{"open IntroAnimation.m4v", "muted", "volume 0.5", "play"}));
}

TEST_F(IntroAnimationViewTest, StopWhileTheFrameIsExtractedNeverCallsTheFunction) {
  view->playOnce(recorder("x"));
  player.playToEnd();
  player.calls.clear();
  view->stop();
  EXPECT_EQ(player.calls, (Strings{"cancelFrames", "close"}));
  EXPECT_FALSE(view->hasStartedPlayback());
  // The player answers anyway, as a generator racing the cancellation may; the seek completes.
  player.deliverFrame(frameOf(8, 8));
  // A completed seek normally leads to a pause, so this shows that the view drops the answer once
  // stopped.
  player.finishSeek();
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(player.calls, (Strings{"cancelFrames", "close"})) << "no pause on a closed player";
}

TEST_F(IntroAnimationViewTest, ASecondPlayOnceIsIgnoredWithItsFunctionAndAfterStopItPlaysAgain) {
  view->playOnce(recorder("first"));
  view->playOnce(recorder("second"));
  EXPECT_EQ(std::count(player.calls.begin(), player.calls.end(), "play"), 1);
  player.playToEnd();
  // An answer without a frame still completes the playback, and the first function hears of it.
  // The second function was dropped along with its playOnce and is never called.
  player.deliverFrame(std::nullopt);
  EXPECT_EQ(finished, (Strings{"first none"}));

  // Finished: still ignored until stop().
  view->playOnce(recorder("third"));
  EXPECT_EQ(std::count(player.calls.begin(), player.calls.end(), "play"), 1);

  // Clears the finished state; without it the fourth playOnce would be ignored like the third.
  view->stop();
  player.calls.clear();
  view->playOnce(recorder("fourth"));
  EXPECT_EQ(player.calls, (Strings{"open IntroAnimation.m4v", "unmuted", "volume 0.5", "play"}));
  // The end notice of the stopped playback is not this playback's.
  player.playToEnd();
  player.deliverFrame(frameOf(2, 2));
  EXPECT_EQ(finished, (Strings{"first none", "fourth 2x2"}));
}

TEST_F(IntroAnimationViewTest, StaleHandlersOfAStoppedPlaybackDoNothing) {
  view->playOnce(recorder("old"));
  // Copied while the first playback runs, so these functions belong to it. Called once the second
  // has begun, they must neither seek nor complete it, which the two empty lists show.
  const IntroMoviePlayer::Handlers oldHandlers = player.handlers;
  view->stop();
  view->playOnce(recorder("new"));
  player.calls.clear();
  oldHandlers.playedToEnd();
  oldHandlers.failed();
  EXPECT_TRUE(player.calls.empty());
  EXPECT_TRUE(finished.empty());
}

TEST_F(IntroAnimationViewTest, AMovieThatCannotPlayAnswersWithNoImageInsteadOfNever) {
  view->playOnce(recorder("x"));
  player.handlers.failed();
  EXPECT_EQ(finished, (Strings{"x none"}));
  // The first failure already used up the one completion, so neither a repeated failure nor a late
  // end notice may add an entry.
  player.handlers.failed();
  player.playToEnd();
  EXPECT_EQ(finished, (Strings{"x none"}));
}

TEST_F(IntroAnimationViewTest, TheFunctionMayStopAndRestartTheViewFromInside) {
  // The function runs inside the view's own handling of the frame. The view must therefore have
  // finished its bookkeeping for the first playback before the call, and must not alter the state
  // afterwards, or it would undo the playback started here.
  view->playOnce([&](std::optional<IntroImage>) {
    finished.push_back("first");
    view->stop();
    view->playOnce(recorder("again"));
  });
  player.playToEnd();
  player.deliverFrame(frameOf(1, 1));
  EXPECT_EQ(finished, (Strings{"first"}));
  EXPECT_TRUE(player.isOpen);
  player.playToEnd();
  player.deliverFrame(std::nullopt);
  EXPECT_EQ(finished, (Strings{"first", "again none"}));
}

TEST_F(IntroAnimationViewTest, DestroyingThePlayingViewClosesThePlayerWithoutCallingTheFunction) {
  view->playOnce(recorder("x"));
  player.playToEnd();
  // Kept apart so that it can be called after the view is destroyed. The answer must then notice
  // that its view is gone and not touch it.
  const auto answer = player.frameAnswer;
  view.reset();
  EXPECT_FALSE(player.isOpen);
  answer(frameOf(3, 3));
  EXPECT_TRUE(finished.empty());
}

TEST(IntroAnimationViewLookupTest, TheMovieIsLookedForInThreePlacesInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> found;
  };
  // Each case adds a place that wins over those before it, the empty name being the directory
  // itself. With Onboarding and Resources/Onboarding both filled, Onboarding is found.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"Resources/Onboarding"}, "Resources/Onboarding"},
      {{"Onboarding", "Resources/Onboarding"}, "Onboarding"},
      {{"", "Onboarding", "Resources/Onboarding"}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& folder : c.present) {
      std::filesystem::create_directories(dir.path() / folder);
      std::ofstream(dir.path() / folder / "IntroAnimation.m4v") << "movie";
    }
    // Near misses are not the movie: another extension, another case, a folder under the name.
    std::ofstream(dir.path() / "IntroAnimation.mp4") << "movie";
    std::ofstream(dir.path() / "introanimation.m4v") << "movie";
    // A folder bearing the movie's name must be passed over: in the second case the search meets
    // it in Onboarding and has to go on to Resources/Onboarding. The check is needed because no
    // folder can be created beneath an existing regular file.
    if (!std::filesystem::exists(dir.path() / "Onboarding" / "IntroAnimation.m4v"))
      std::filesystem::create_directories(dir.path() / "Onboarding" / "IntroAnimation.m4v" / "inner");
    const std::optional<std::filesystem::path> found = IntroAnimationView::resolveResourceURL(dir.path());
    if (c.found) {
      SCOPED_TRACE(*c.found);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, (c.found->empty() ? dir.path() : dir.path() / *c.found) / "IntroAnimation.m4v");
    } else {
      EXPECT_FALSE(found);
    }
  }
  EXPECT_FALSE(IntroAnimationView::resolveResourceURL(std::nullopt));
}

TEST(IntroAnimationViewLookupTest, NoMovieCallsTheFunctionAtOnceWithNoImageAndMakesNoPlayer) {
  TempDir empty;
  RecordingPlayer player;
  IntroAnimationView view(player, IntroAnimationView::Options{empty.path()});
  Strings finished;
  view.playOnce([&](std::optional<IntroImage> image) { finished.push_back(image ? "image" : "none"); });
  // The answer arrives before playOnce returns, so a caller must be ready for its function to run
  // inside that call.
  EXPECT_EQ(finished, (Strings{"none"}));
  EXPECT_TRUE(player.calls.empty());
  // Finished: ignored until stop().
  view.playOnce([&](std::optional<IntroImage>) { finished.push_back("again"); });
  EXPECT_EQ(finished, (Strings{"none"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
