#include "ui/onboarding/OnboardingIntroOverlayController.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvel {

IntroOverlayRect IntroOverlayTransform::applied(const IntroOverlayRect& square) const {
  const double width = square.width * scale;
  const double height = square.height * scale;
  return IntroOverlayRect{square.centerX() + shiftX - width / 2, square.centerY() + shiftY - height / 2,
                          width, height};
}

double OnboardingIntroOverlayController::initialVideoSide(double width, double height) {
  return std::max(200.0, std::floor(std::min({540.0, width - 160, height - 160})));
}

IntroOverlayRect OnboardingIntroOverlayController::initialVideoFrame(double width, double height,
                                                                     double side) {
  return IntroOverlayRect{std::floor(width / 2 - side / 2), std::floor(height / 2 - side / 2), side, side};
}

IntroOverlayTransform OnboardingIntroOverlayController::landingTransform(const IntroOverlayRect& container,
                                                                         const IntroOverlayRect& target,
                                                                         bool flippedDiffers) {
  IntroOverlayTransform transform;
  transform.scale = target.width / std::max(container.width, 1.0);
  transform.shiftX = target.centerX() - container.centerX();
  transform.shiftY = target.centerY() - container.centerY();
  if (flippedDiffers) transform.shiftY = -transform.shiftY;
  return transform;
}

std::shared_ptr<OnboardingIntroOverlayController> OnboardingIntroOverlayController::create(
    IntroOverlaySurface& surface, bool initiallyMuted, Callbacks callbacks) {
  return std::shared_ptr<OnboardingIntroOverlayController>(
      new OnboardingIntroOverlayController(surface, initiallyMuted, std::move(callbacks)));
}

OnboardingIntroOverlayController::OnboardingIntroOverlayController(IntroOverlaySurface& surface,
                                                                   bool initiallyMuted, Callbacks callbacks)
    : surface_(surface), callbacks_(std::move(callbacks)), isMuted_(initiallyMuted) {
  if (const std::optional<IntroOverlayRect> frame = surface_.parentFrame())
    initialVideoSide_ = initialVideoSide(frame->width, frame->height);
  surface_.setMovieMuted(isMuted_);
  updateMuteButtonImage();
}

void OnboardingIntroOverlayController::start() {
  if (hasStarted_) return;
  hasStarted_ = true;
  const std::optional<IntroOverlayRect> frame = surface_.parentFrame();
  if (!frame) {
    stop();
    return;
  }
  surface_.showPanel(*frame);
  initialVideoSide_ = initialVideoSide(frame->width, frame->height);
  surface_.setVideoFrame(initialVideoFrame(frame->width, frame->height, initialVideoSide_));
  if (callbacks_.onPrepareTarget) callbacks_.onPrepareTarget();
  hasPreparedTarget_ = true;
  surface_.playOnce([weak = weak_from_this()](std::optional<IntroImage> lastFrame) {
    if (auto self = weak.lock(); self && !self->hasStopped_)
      self->transitionToOnboarding(std::move(lastFrame));
  });
}

void OnboardingIntroOverlayController::transitionToOnboarding(std::optional<IntroImage> lastFrame) {
  const std::weak_ptr<OnboardingIntroOverlayController> weak = weak_from_this();
  const std::optional<IntroOverlayRect> target = surface_.targetRectInOverlaySpace();
  surface_.hideMuteButton();
  if (!target) {
    // Nowhere to land: the target shows at once and the overlay fades out where it is.
    revealTarget(std::move(lastFrame));
    surface_.fadeOutScrim(kGlideDuration);
    surface_.fadeOutVideo(kGlideDuration, [weak] {
      if (auto self = weak.lock()) self->stop();
    });
    return;
  }
  const IntroOverlayTransform transform = landingTransform(surface_.videoFrame(), *target);
  auto image = std::make_shared<std::optional<IntroImage>>(std::move(lastFrame));
  surface_.animateVideoTransform(transform, kGlideDuration, [weak, image] {
    if (auto self = weak.lock(); self && !self->hasStopped_)
      self->revealTargetAndFadeOutOverlay(std::move(*image));
  });
  surface_.fadeOutScrim(kGlideDuration);
}

void OnboardingIntroOverlayController::revealTargetAndFadeOutOverlay(std::optional<IntroImage> lastFrame) {
  revealTarget(std::move(lastFrame));
  surface_.fadeOutVideo(kVideoFadeDuration, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stop();
  });
}

void OnboardingIntroOverlayController::revealTarget(std::optional<IntroImage> image) {
  if (hasRevealedTarget_) return;
  hasRevealedTarget_ = true;
  if (callbacks_.onRevealTargetWithImage) callbacks_.onRevealTargetWithImage(std::move(image));
}

void OnboardingIntroOverlayController::stop() {
  if (hasStopped_) return;
  hasStopped_ = true;
  // Once hidden for the movie, the target is never left hidden.
  if (hasPreparedTarget_ && !hasRevealedTarget_) revealTarget(std::nullopt);
  surface_.stopMovie();
  surface_.closePanel();
  if (callbacks_.onFinished) {
    std::function<void()> finished = std::move(callbacks_.onFinished);
    callbacks_.onFinished = nullptr;
    finished();
  }
}

void OnboardingIntroOverlayController::toggleMute() {
  isMuted_ = !isMuted_;
  surface_.setMovieMuted(isMuted_);
  updateMuteButtonImage();
}

void OnboardingIntroOverlayController::updateMuteButtonImage() {
  surface_.showMuteState(isMuted_ ? kMutedSymbol : kSoundSymbol, isMuted_ ? kMutedLabel : kSoundLabel);
}

}  // namespace quorvel
