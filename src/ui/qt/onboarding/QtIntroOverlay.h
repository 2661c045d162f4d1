// The intro overlay in Qt: a frameless, translucent tool window on the main window's frame, always
// on top and hidden while the program is inactive, with a dark scrim, the movie in a square with
// rounded corners and a soft shadow, and a round mute control at its top right corner. It draws
// and animates for OnboardingIntroOverlayController, which decides. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

#include "ui/onboarding/OnboardingIntroOverlayController.h"

class QToolButton;

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class QtIntroAnimationView;

class QtIntroOverlay final : public OnboardingIntroOverlay, private IntroOverlaySurface {
 public:
  static constexpr int kMuteSide = 24;
  static constexpr int kMuteInset = 10;
  static constexpr int kShadowRadius = 40;
  static constexpr int kShadowOffset = 8;

  struct Options {
    // Where the movie is looked for: the program's resources folder when absent.
    std::optional<std::filesystem::path> resourcesDirectory;
    platform::Clock* clock = nullptr;          // the system clock when null
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
  };

  // Builds the panel without showing anything. The windows and the target are watched, not owned.
  QtIntroOverlay(QWidget* parentWindow, QWidget* onboardingWindow, QWidget* targetView, bool initiallyMuted,
                 Callbacks callbacks, Options options);
  ~QtIntroOverlay() override;

  void start() override { controller_->start(); }
  void stop() override { controller_->stop(); }

  OnboardingIntroOverlayController& controller() const { return *controller_; }
  // The panel (null once the parent window is gone, which takes it along).
  QWidget* panel() const { return panel_; }
  QWidget& videoContainer() const { return *shadowContainer_; }
  QWidget& scrim() const { return *scrim_; }
  QWidget& muteHitTarget() const { return *muteHit_; }
  QToolButton& muteButton() const { return *muteButton_; }
  QtIntroAnimationView& introAnimationView() const { return *introView_; }

 private:
  // ---- IntroOverlaySurface ----
  std::optional<IntroOverlayRect> parentFrame() const override;
  void showPanel(const IntroOverlayRect& frame) override;
  void setVideoFrame(const IntroOverlayRect& frame) override;
  IntroOverlayRect videoFrame() const override;
  std::optional<IntroOverlayRect> targetRectInOverlaySpace() const override;
  void playOnce(IntroAnimationView::CompletionHandler onFinished) override;
  void stopMovie() override;
  void setMovieMuted(bool muted) override;
  void showMuteState(std::string_view symbolName, std::string_view accessibilityLabel) override;
  void hideMuteButton() override;
  void animateVideoTransform(const IntroOverlayTransform& transform, std::chrono::milliseconds duration,
                             std::function<void()> done) override;
  void fadeOutScrim(std::chrono::milliseconds duration) override;
  void fadeOutVideo(std::chrono::milliseconds duration, std::function<void()> done) override;
  void closePanel() override;

  void placeMuteControl();

  QPointer<QWidget> parentWindow_;
  QPointer<QWidget> onboardingWindow_;
  QPointer<QWidget> targetView_;
  QPointer<QWidget> panel_;
  QWidget* scrim_ = nullptr;
  QWidget* shadowContainer_ = nullptr;
  QWidget* maskContainer_ = nullptr;
  QtIntroAnimationView* introView_ = nullptr;
  QWidget* muteHit_ = nullptr;
  QToolButton* muteButton_ = nullptr;
  bool panelShown_ = false;
  std::shared_ptr<OnboardingIntroOverlayController> controller_;
};

}  // namespace quorvel
