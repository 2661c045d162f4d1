/*
 * Implements the movie player that IntroAnimationView drives, on top of Qt Multimedia. playOnce()
 * and stop() go to animation_, which calls back into this object's open(), play(), seek(),
 * requestFrame() and close(). open() makes a fresh player and audio output and close() discards
 * them, while the video widget and its sink stay for the life of the view. A frame request is
 * answered by a new frame, by the frame already in the sink or by a timeout, whichever comes
 * first.
 */
#include "ui/qt/onboarding/QtIntroAnimationView.h"

#include "platform/Clock.h"
#include "platform/MainQueue.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include <cstring>
#include <system_error>
#include <utility>

namespace quorvel {

QtIntroAnimationView::QtIntroAnimationView() : QtIntroAnimationView(Options{}) {}

// A given clock is kept by reference and a given queue by pointer, so both must outlive the view.
QtIntroAnimationView::QtIntroAnimationView(Options options, QWidget* parent)
    : QWidget(parent),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      mainQueue_(options.mainQueue) {
  setObjectName("quorvel.intro.view");
  videoWidget_ = new QVideoWidget(this);
  videoWidget_->setObjectName("quorvel.intro.video");
  videoWidget_->setAspectRatioMode(Qt::KeepAspectRatio);
  // Shown only while a movie is open: a video widget on screen draws its own window from a timer,
  // and the program ships no movie. Its place in the layout stays while it is hidden.
  QSizePolicy keepingPlace = videoWidget_->sizePolicy();
  keepingPlace.setRetainSizeWhenHidden(true);
  videoWidget_->setSizePolicy(keepingPlace);
  videoWidget_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(videoWidget_);
  updateMask();

  IntroAnimationView::Options animationOptions;
  animationOptions.resourcesDirectory = std::move(options.resourcesDirectory);
  animation_ = std::make_unique<IntroAnimationView>(static_cast<IntroMoviePlayer&>(*this), animationOptions);
}

QtIntroAnimationView::~QtIntroAnimationView() {
  // Stops the playback while the player and the video widget are still here.
  animation_.reset();
}

// ---- Images ---------------------------------------------------------------------------------------------

QImage QtIntroAnimationView::toQImage(const IntroImage& image) {
  // A negative width would wrap to a huge number here; the test below returns before it is used.
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 4;
  // A 2 by 2 image needs 8 * 2 = 16 bytes: with 15 the result is a null image, and bytes beyond 16
  // are ignored.
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() < rowBytes * image.height) return QImage();
  QImage result(image.width, image.height, QImage::Format_RGBA8888);
  for (int row = 0; row < image.height; ++row)
    std::memcpy(result.scanLine(row), image.rgba.data() + rowBytes * row, rowBytes);
  return result;
}

IntroImage QtIntroAnimationView::toIntroImage(const QImage& image) {
  if (image.isNull()) return IntroImage{};
  // Converting first fixes the byte order to red, green, blue, alpha, whatever format the image
  // came in.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  IntroImage result;
  result.width = rgba.width();
  result.height = rgba.height();
  const std::size_t rowBytes = static_cast<std::size_t>(result.width) * 4;
  result.rgba.resize(rowBytes * result.height);
  for (int row = 0; row < result.height; ++row)
    std::memcpy(result.rgba.data() + rowBytes * row, rgba.constScanLine(row), rowBytes);
  return result;
}

// ---- Appearance ---------------------------------------------------------------------------------------

void QtIntroAnimationView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A mask does not follow the widget's size, so it is made again after each resize.
  updateMask();
}

// The mask clips the video widget, a native surface that painting cannot clip, to the rounded frame.
void QtIntroAnimationView::updateMask() {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// ---- The player -----------------------------------------------------------------------------------------

void QtIntroAnimationView::open(const std::filesystem::path& movie, Handlers handlers) {
  // One movie at a time: the earlier player goes, and a frame request still waiting is dropped
  // without an answer.
  close();
  player_ = new QMediaPlayer(this);
  audio_ = new QAudioOutput(this);
  // The mute choice is remembered in muted_, since it may be made before an audio output exists.
  audio_->setMuted(muted_);
  player_->setAudioOutput(audio_);
  player_->setVideoOutput(videoWidget_);
  // Queued: a backend that fails inside setSource() reports after the view has finished starting.
  connect(
      player_, &QMediaPlayer::mediaStatusChanged, this,
      [playedToEnd = handlers.playedToEnd, failed = handlers.failed](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && playedToEnd) playedToEnd();
        // A movie that cannot be played may be reported both here and through errorOccurred, so
        // the failed handler can be called more than once.
        if (status == QMediaPlayer::InvalidMedia && failed) failed();
      },
      Qt::QueuedConnection);
  connect(
      player_, &QMediaPlayer::errorOccurred, this,
      [failed = handlers.failed](QMediaPlayer::Error error, const QString&) {
        if (error != QMediaPlayer::NoError && failed) failed();
      },
      Qt::QueuedConnection);
  // Set after the connections, so that a failure reported during this call is not missed.
  player_->setSource(QUrl::fromLocalFile(QString::fromStdString(movie.string())));
  videoWidget_->show();
}

void QtIntroAnimationView::setMuted(bool muted) {
  muted_ = muted;
  if (audio_ != nullptr) audio_->setMuted(muted);
}

void QtIntroAnimationView::setVolume(float volume) {
  // Unlike the mute choice, the volume is not remembered: it has an effect just while a movie is
  // open and has to be set again after each open().
  if (audio_ != nullptr) audio_->setVolume(volume);
}

void QtIntroAnimationView::play() {
  if (player_ != nullptr) player_->play();
}

void QtIntroAnimationView::pause() {
  if (player_ != nullptr) player_->pause();
}

std::optional<std::chrono::milliseconds> QtIntroAnimationView::itemDuration() const {
  // Qt gives 0 while the length is not known yet.
  if (player_ == nullptr || player_->duration() <= 0) return std::nullopt;
  return std::chrono::milliseconds(player_->duration());
}

std::optional<std::chrono::milliseconds> QtIntroAnimationView::currentTime() const {
  // Position 0 counts as no time, also when the movie really stands at its start.
  if (player_ == nullptr || player_->position() <= 0) return std::nullopt;
  return std::chrono::milliseconds(player_->position());
}

void QtIntroAnimationView::seek(std::chrono::milliseconds position, std::function<void()> done) {
  if (player_ != nullptr) player_->setPosition(position.count());
  // done is called from the event loop, never inside seek(), and also when there is no player. It
  // tells that the move was asked for, not that the picture at the new position has arrived. It
  // must not be empty.
  QMetaObject::invokeMethod(
      this, [done = std::move(done)] { done(); }, Qt::QueuedConnection);
}

void QtIntroAnimationView::requestFrame(std::chrono::milliseconds position,
                                        std::chrono::microseconds tolerance,
                                        std::function<void(std::optional<IntroImage>)> answer) {
  cancelFrameRequests();
  pendingFrameAnswer_ = std::move(answer);
  // The frame on screen once the movie rests at its end is the last one; an older one (ending
  // before the window around the position) is waited past.
  const qint64 earliestEnd =
      std::chrono::duration_cast<std::chrono::microseconds>(position - tolerance).count();
  // With a position of 5000 ms and a tolerance of 100000 µs the limit is 4900000 µs: a frame
  // ending at 4880000 is passed over, one ending at 4933000 is taken. A negative end time means
  // the frame carries none, and it is accepted.
  const auto acceptable = [earliestEnd](const QVideoFrame& frame) {
    return frame.isValid() && (frame.endTime() < 0 || frame.endTime() >= earliestEnd);
  };
  QVideoSink* sink = videoWidget_->videoSink();
  frameConnection_ =
      connect(sink, &QVideoSink::videoFrameChanged, this, [this, acceptable](const QVideoFrame& frame) {
        if (acceptable(frame)) answerFrameRequest(frame);
      });
  // A movie already at rest may send no further frame, so the one in the sink is used. The queued
  // call keeps the answer from arriving before requestFrame() has returned.
  if (acceptable(sink->videoFrame())) {
    QMetaObject::invokeMethod(
        this,
        [this, sink = QPointer<QVideoSink>(sink)] {
          if (sink) answerFrameRequest(sink->videoFrame());
        },
        Qt::QueuedConnection);
  }
  // A movie without pictures never delivers one: the request ends with no image.
  platform::MainQueue& mainQueue = mainQueue_ != nullptr ? *mainQueue_ : platform::MainQueue::shared();
  frameWaitTimer_ = clock_.makeTimer(mainQueue.executor());
  frameWaitTimer_->expiresAfter(kFrameWaitLimit);
  // The timer is not a Qt connection that ends with the view, hence the guarded pointer. An error
  // means the wait was cut short; otherwise the invalid frame produces an answer without an image.
  frameWaitTimer_->asyncWait([view = QPointer<QtIntroAnimationView>(this)](std::error_code error) {
    if (!error && view) view->answerFrameRequest(QVideoFrame());
  });
}

void QtIntroAnimationView::answerFrameRequest(const QVideoFrame& frame) {
  // Several sources can report for one request; the first takes the answer and the later ones stop
  // here.
  if (!pendingFrameAnswer_) return;
  // Taken out before cancelFrameRequests(), which would clear it. The answer is called last, with
  // the request fully wound up, so it may start another one.
  std::function<void(std::optional<IntroImage>)> answer = std::exchange(pendingFrameAnswer_, nullptr);
  cancelFrameRequests();
  std::optional<IntroImage> image;
  if (frame.isValid()) {
    const QImage picture = frame.toImage();
    if (!picture.isNull()) image = toIntroImage(picture);
  }
  answer(std::move(image));
}

void QtIntroAnimationView::cancelFrameRequests() {
  pendingFrameAnswer_ = nullptr;
  disconnect(frameConnection_);
  frameWaitTimer_.reset();
}

void QtIntroAnimationView::close() {
  cancelFrameRequests();
  // Frame requests are cancelled even with no movie open, and a second close() ends here.
  if (player_ == nullptr) return;
  // Disconnected first, so the status changes caused by emptying the source are not taken for news
  // about the movie.
  player_->disconnect(this);
  player_->pause();
  player_->setSource(QUrl());
  player_->setVideoOutput(nullptr);
  // The objects go later, from the event loop, but the pointers are cleared at once, so play(),
  // pause() and the time queries already behave as with no movie.
  player_->deleteLater();
  player_ = nullptr;
  if (audio_ != nullptr) audio_->deleteLater();
  audio_ = nullptr;
  videoWidget_->hide();
}

}  // namespace quorvel
