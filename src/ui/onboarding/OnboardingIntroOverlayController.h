// The intro overlay without its widgets: the movie plays once in a square over the darkened main
// window, then shrinks and glides onto the onboarding's hero picture, which shows the movie's last
// frame, and the overlay goes. The geometry is worked out by pure functions; the panel, the views
// and the animations are the surface's, which reports each animation's end. Main queue only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ui/onboarding/IntroAnimationView.h"
#include "ui/onboarding/OnboardingWindowController.h"

namespace quorvel {

struct IntroOverlayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double centerX() const { return x + width / 2; }
  double centerY() const { return y + height / 2; }
  bool operator==(const IntroOverlayRect&) const = default;
};

// The glide of the movie's square onto the target: one uniform scale about the square's centre,
// then a shift from its centre to the target's.
struct IntroOverlayTransform {
  double scale = 1;
  double shiftX = 0;
  double shiftY = 0;
  bool operator==(const IntroOverlayTransform&) const = default;

  // The square's frame once the transform is applied.
  IntroOverlayRect applied(const IntroOverlayRect& square) const;
};

// The panel, its views and animations, as the overlay controller drives them.
class IntroOverlaySurface {
 public:
  virtual ~IntroOverlaySurface() = default;
  // The parent window's frame on screen; nothing once it is gone.
  virtual std::optional<IntroOverlayRect> parentFrame() const = 0;
  // Gives the panel exactly this frame and brings it to the front.
  virtual void showPanel(const IntroOverlayRect& frame) = 0;
  // The movie's square, in the overlay view's coordinates.
  virtual void setVideoFrame(const IntroOverlayRect& frame) = 0;
  virtual IntroOverlayRect videoFrame() const = 0;
  // The target's bounds carried into the overlay view's coordinates; nothing without the target,
  // its window or the panel.
  virtual std::optional<IntroOverlayRect> targetRectInOverlaySpace() const = 0;
  virtual void playOnce(IntroAnimationView::CompletionHandler onFinished) = 0;
  virtual void stopMovie() = 0;
  virtual void setMovieMuted(bool muted) = 0;
  virtual void showMuteState(std::string_view symbolName, std::string_view accessibilityLabel) = 0;
  virtual void hideMuteButton() = 0;
  // Animations, ease-in-ease-out; each calls done once it ended (a surface may call it later).
  virtual void animateVideoTransform(const IntroOverlayTransform& transform,
                                     std::chrono::milliseconds duration, std::function<void()> done) = 0;
  virtual void fadeOutScrim(std::chrono::milliseconds duration) = 0;
  virtual void fadeOutVideo(std::chrono::milliseconds duration, std::function<void()> done) = 0;
  virtual void closePanel() = 0;
};

class OnboardingIntroOverlayController final
    : public OnboardingIntroOverlay,
      public std::enable_shared_from_this<OnboardingIntroOverlayController> {
 public:
  static constexpr std::chrono::milliseconds kGlideDuration{550};
  static constexpr std::chrono::milliseconds kVideoFadeDuration{140};
  static constexpr double kScrimOpacity = 0.92;
  static constexpr std::string_view kMutedSymbol = "speaker.slash.fill";
  static constexpr std::string_view kSoundSymbol = "speaker.wave.2.fill";
  static constexpr std::string_view kMutedLabel = "Unmute";
  static constexpr std::string_view kSoundLabel = "Mute";

  // The square's side for a parent window of this size.
  static double initialVideoSide(double width, double height);
  // The square of that side centred on the overlay (which covers the parent), origin rounded down.
  static IntroOverlayRect initialVideoFrame(double width, double height, double side);
  // Scale from the widths only (never divided by less than 1); the vertical shift is negated when
  // the container's and its layer's coordinates run opposite ways.
  static IntroOverlayTransform landingTransform(const IntroOverlayRect& container,
                                                const IntroOverlayRect& target, bool flippedDiffers = false);

  // The surface outlives the controller; nothing shows before start().
  static std::shared_ptr<OnboardingIntroOverlayController> create(IntroOverlaySurface& surface,
                                                                  bool initiallyMuted, Callbacks callbacks);

  void start() override;
  void stop() override;
  void toggleMute();

  bool isMuted() const { return isMuted_; }
  double videoSide() const { return initialVideoSide_; }
  bool hasStarted() const { return hasStarted_; }
  bool hasPreparedTarget() const { return hasPreparedTarget_; }
  bool hasRevealedTarget() const { return hasRevealedTarget_; }

 private:
  OnboardingIntroOverlayController(IntroOverlaySurface& surface, bool initiallyMuted, Callbacks callbacks);
  void transitionToOnboarding(std::optional<IntroImage> lastFrame);
  void revealTargetAndFadeOutOverlay(std::optional<IntroImage> lastFrame);
  void revealTarget(std::optional<IntroImage> image);
  void updateMuteButtonImage();

  IntroOverlaySurface& surface_;
  Callbacks callbacks_;
  bool isMuted_;
  double initialVideoSide_ = 200;
  bool hasStarted_ = false;
  bool hasPreparedTarget_ = false;
  bool hasRevealedTarget_ = false;
  bool hasStopped_ = false;
};

}  // namespace quorvel
