/*
 * Takes one playback from finding the file to handing over an image, driven by the player's
 * callbacks. playOnce opens the movie; its end starts a seek, after which the player pauses, and a
 * separate frame request whose answer goes through finish to the caller. A missing movie or a
 * failure reaches finish with no image. Flags tell which answers are still awaited, and the
 * playback number silences callbacks that were handed out before a stop().
 */
#include "ui/onboarding/IntroAnimationView.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/Resources.h"

namespace quorvel {

IntroAnimationView::IntroAnimationView(IntroMoviePlayer& player, Options options)
    : player_(player), options_(std::move(options)), liveness_(std::make_shared<IntroAnimationView*>(this)) {}

IntroAnimationView::~IntroAnimationView() {
  stop();
  liveness_.reset();
}

IntroAnimationView* IntroAnimationView::current(const std::weak_ptr<IntroAnimationView*>& weak,
                                                std::uint64_t playback) {
  // The lock keeps the shared pointer cell alive, not the view itself, so the returned pointer is
  // for immediate use on the main queue and must not be stored.
  const std::shared_ptr<IntroAnimationView*> live = weak.lock();
  if (!live || (*live)->playback_ != playback) return nullptr;
  return *live;
}

// ---- The movie ----------------------------------------------------------------------------------------

std::optional<std::filesystem::path> IntroAnimationView::resolveResourceURL(
    const std::optional<std::filesystem::path>& resourcesDirectory) {
  if (!resourcesDirectory) return std::nullopt;
  const std::string fileName = std::string(kMovieName) + "." + std::string(kMovieExtension);
  for (const std::filesystem::path& folder : {*resourcesDirectory, *resourcesDirectory / "Onboarding",
                                              *resourcesDirectory / "Resources" / "Onboarding"}) {
    const std::filesystem::path candidate = folder / fileName;
    // With the error_code overload, a folder that is missing or cannot be read counts as no match
    // instead of throwing, and the search goes on.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::chrono::milliseconds IntroAnimationView::lastFrameTime(std::chrono::milliseconds duration) {
  // In sixtieths of a millisecond, so the subtraction is exact and the result is cut downwards.
  using Sixtieth = std::chrono::duration<std::int64_t, std::ratio<1, 60'000>>;
  // A 1000 ms movie is 60,000 units and the epsilon is 1,000, which leaves 59,000 units, or 983.33
  // ms, cut to 983. A 16 ms movie is 960 units, less than the epsilon, and gives zero.
  const Sixtieth time = Sixtieth(duration) - Sixtieth(kLastFrameEpsilon);
  if (time <= Sixtieth::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::floor<std::chrono::milliseconds>(time);
}

// ---- Playback -----------------------------------------------------------------------------------------

void IntroAnimationView::setMuted(bool muted) {
  shouldMuteAudio_ = muted;
  if (hasPlayer_) player_.setMuted(muted);
}

void IntroAnimationView::playOnce(CompletionHandler onFinished) {
  if (hasStartedPlayback_) return;
  hasStartedPlayback_ = true;
  completionHandler_ = std::move(onFinished);

  const std::optional<std::filesystem::path> movie = resolveResourceURL(
      options_.resourcesDirectory ? options_.resourcesDirectory : platform::resourcesDirectory());
  if (!movie) {
    // Here the caller's function runs before playOnce returns.
    finish(std::nullopt);
    return;
  }

  const std::weak_ptr<IntroAnimationView*> weak(liveness_);
  const std::uint64_t playback = playback_;
  IntroMoviePlayer::Handlers handlers;
  // Whichever of end and failure is handled first clears isObservingEnd_, so the other one, or a
  // repeat, does nothing.
  handlers.playedToEnd = [weak, playback] {
    if (IntroAnimationView* self = current(weak, playback); self && self->isObservingEnd_)
      self->handlePlaybackFinished();
  };
  handlers.failed = [weak, playback] {
    if (IntroAnimationView* self = current(weak, playback); self && self->isObservingEnd_)
      self->handlePlaybackFailed();
  };
  player_.open(*movie, std::move(handlers));
  hasPlayer_ = true;
  // The stored sound settings are applied before play(), so a movie muted in advance does not
  // start audibly.
  player_.setMuted(shouldMuteAudio_);
  player_.setVolume(volumeMultiplier_);
  isObservingEnd_ = true;
  player_.play();
}

void IntroAnimationView::handlePlaybackFinished() {
  isObservingEnd_ = false;
  if (!hasPlayer_) {
    finish(std::nullopt);
    return;
  }
  const std::chrono::milliseconds time = lastFrameTime(preferredDuration());

  const std::weak_ptr<IntroAnimationView*> weak(liveness_);
  const std::uint64_t playback = playback_;
  // The movie rests on its last frame, whatever the seek's outcome.
  player_.seek(time, [weak, playback] {
    if (IntroAnimationView* self = current(weak, playback); self && self->hasPlayer_) self->player_.pause();
  });

  if (isExtractingFrame_) player_.cancelFrameRequests();
  isExtractingFrame_ = true;
  // The request does not wait for the seek, so the caller's image does not depend on the pause.
  // The cast cuts the tolerance of a sixtieth of a second to 16,666 microseconds.
  player_.requestFrame(time, std::chrono::duration_cast<std::chrono::microseconds>(kLastFrameEpsilon),
                       [weak, playback](std::optional<IntroImage> image) {
                         IntroAnimationView* self = current(weak, playback);
                         // The flag admits one answer per request; a repeated one finds it
                         // cleared.
                         if (!self || !self->isExtractingFrame_) return;
                         self->isExtractingFrame_ = false;
                         self->finish(std::move(image));
                       });
}

// A movie that cannot play never reaches its end: the caller is answered now instead of never.
void IntroAnimationView::handlePlaybackFailed() {
  isObservingEnd_ = false;
  finish(std::nullopt);
}

// Called once the movie has ended, when the current position can stand in for an unknown duration.
// If neither is known, the zero result makes lastFrameTime return zero, and the frame is taken
// from the start of the movie.
std::chrono::milliseconds IntroAnimationView::preferredDuration() const {
  if (const std::optional<std::chrono::milliseconds> duration = player_.itemDuration();
      duration && *duration > std::chrono::milliseconds::zero()) {
    return *duration;
  }
  if (const std::optional<std::chrono::milliseconds> time = player_.currentTime();
      time && *time > std::chrono::milliseconds::zero()) {
    return *time;
  }
  return std::chrono::milliseconds::zero();
}

void IntroAnimationView::finish(std::optional<IntroImage> image) {
  if (!completionHandler_) return;
  // Cleared before the call: the function runs at most once per playback, even if it stops or
  // restarts the view.
  CompletionHandler handler = std::move(completionHandler_);
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly for the
  // check above to work next time.
  completionHandler_ = nullptr;
  handler(std::move(image));
}

void IntroAnimationView::stop() {
  // Every handler given to the player so far belongs to the playback that ends here.
  ++playback_;
  // The playback number has already changed, so an answer the player gives from inside
  // cancelFrameRequests() or close() is ignored.
  if (isExtractingFrame_) player_.cancelFrameRequests();
  isExtractingFrame_ = false;
  isObservingEnd_ = false;
  if (hasPlayer_) player_.close();
  hasPlayer_ = false;
  completionHandler_ = nullptr;
  hasStartedPlayback_ = false;
}

}  // namespace quorvel
