// The intro movie's view in Qt: a video widget without controls that keeps the movie's aspect
// ratio, filling a view with corners rounded at 24 points that clips it. It is the player the
// IntroAnimationView drives: a QMediaPlayer with a QAudioOutput at volume 0.5, made only while a
// movie plays, and the last frame taken from the video widget's QVideoSink. Main thread only.
#pragma once

#include "ui/onboarding/IntroAnimationView.h"

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QVideoFrame;
class QVideoWidget;

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class Timer;
}  // namespace platform

class QtIntroAnimationView final : public QWidget, private IntroMoviePlayer {
  Q_OBJECT
 public:
  static constexpr int kCornerRadius = 24;
  // How long a frame request waits for the video sink before it answers with no image.
  static constexpr std::chrono::seconds kFrameWaitLimit{1};

  struct Options {
    // Where the movie is looked for: the program's resources folder when absent.
    std::optional<std::filesystem::path> resourcesDirectory;
    platform::Clock* clock = nullptr;          // the system clock when null
    platform::MainQueue* mainQueue = nullptr;  // the shared main queue when null
  };

  // With the program's resources folder, the system clock and the shared main queue.
  QtIntroAnimationView();
  explicit QtIntroAnimationView(Options options, QWidget* parent = nullptr);
  ~QtIntroAnimationView() override;

  // What the onboarding's intro overlay calls (see IntroAnimationView).
  void setIsMuted(bool muted) { animation_->setMuted(muted); }
  void playOnce(IntroAnimationView::CompletionHandler onFinished) {
    animation_->playOnce(std::move(onFinished));
  }
  void stop() { animation_->stop(); }

  // A frame as a Qt image (RGBA, 8 bits per channel); a null image for an empty or short frame.
  static QImage toQImage(const IntroImage& image);
  // A Qt image as a frame; an empty frame for a null image.
  static IntroImage toIntroImage(const QImage& image);

  QVideoWidget& videoWidget() const { return *videoWidget_; }
  // The player while a movie plays; null otherwise.
  QMediaPlayer* mediaPlayer() const { return player_; }
  QAudioOutput* audioOutput() const { return audio_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // ---- IntroMoviePlayer ----
  void open(const std::filesystem::path& movie, Handlers handlers) override;
  void setMuted(bool muted) override;
  void setVolume(float volume) override;
  void play() override;
  void pause() override;
  std::optional<std::chrono::milliseconds> itemDuration() const override;
  std::optional<std::chrono::milliseconds> currentTime() const override;
  void seek(std::chrono::milliseconds position, std::function<void()> done) override;
  void requestFrame(std::chrono::milliseconds position, std::chrono::microseconds tolerance,
                    std::function<void(std::optional<IntroImage>)> answer) override;
  void cancelFrameRequests() override;
  void close() override;

  void answerFrameRequest(const QVideoFrame& frame);
  void updateMask();

  platform::Clock& clock_;
  // The shared main queue when null, looked up only when a frame is waited for.
  platform::MainQueue* mainQueue_;
  QVideoWidget* videoWidget_ = nullptr;
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  bool muted_ = false;
  std::function<void(std::optional<IntroImage>)> pendingFrameAnswer_;
  std::unique_ptr<platform::Timer> frameWaitTimer_;
  QMetaObject::Connection frameConnection_;
  // Last: it stops the playback, through the members above, when the view goes.
  std::unique_ptr<IntroAnimationView> animation_;
};

}  // namespace quorvel
