// The intro movie, played once without controls and then held on its last frame, which is handed
// to the caller as an image. This is the view's logic over a small player interface; the Qt layer's
// QtIntroAnimationView is that player and draws it. The onboarding's intro overlay sets the sound,
// starts the playback and stops it when it goes away. The movie is an outside resource found by
// name among the program's files; the program ships none, and then the view finishes at once with
// no image. Main queue only: every call and every answer of the player.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ratio>
#include <string_view>
#include <vector>

namespace quorvel {

// A frame as pixels: RGBA, 8 bits per channel, rows of width * 4 bytes without padding.
struct IntroImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the view needs of a movie player and its view. Positions are whole milliseconds.
class IntroMoviePlayer {
 public:
  struct Handlers {
    // The movie played to its end (the player pauses there).
    std::function<void()> playedToEnd;
    // The movie cannot be played (unreadable file, no decoder): no end will come.
    std::function<void()> failed;
  };

  virtual ~IntroMoviePlayer() = default;

  // Makes a player for the movie and shows it in the view.
  virtual void open(const std::filesystem::path& movie, Handlers handlers) = 0;
  virtual void setMuted(bool muted) = 0;
  virtual void setVolume(float volume) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  // The movie's duration, or its current time; nothing when not known or not above zero.
  virtual std::optional<std::chrono::milliseconds> itemDuration() const = 0;
  virtual std::optional<std::chrono::milliseconds> currentTime() const = 0;
  // Seeks with zero tolerance; done runs whatever the outcome.
  virtual void seek(std::chrono::milliseconds position, std::function<void()> done) = 0;
  // Asks for one frame within tolerance of the position; answers later with the frame, or nothing
  // when it cannot. After cancelFrameRequests() it may still answer: the view ignores that.
  virtual void requestFrame(std::chrono::milliseconds position, std::chrono::microseconds tolerance,
                            std::function<void(std::optional<IntroImage>)> answer) = 0;
  virtual void cancelFrameRequests() = 0;
  // Pauses, removes the movie, takes the player out of the view and drops it.
  virtual void close() = 0;
};

class IntroAnimationView {
 public:
  static constexpr std::string_view kMovieName = "IntroAnimation";
  static constexpr std::string_view kMovieExtension = "m4v";
  static constexpr float kVolumeMultiplier = 0.5f;
  // One frame of a 60-frame second: how far before the end the last frame is looked for.
  using Sixtieths = std::chrono::duration<std::int64_t, std::ratio<1, 60>>;
  static constexpr Sixtieths kLastFrameEpsilon{1};

  using CompletionHandler = std::function<void(std::optional<IntroImage>)>;

  struct Options {
    // Where the movie is looked for: the program's resources folder when absent.
    std::optional<std::filesystem::path> resourcesDirectory;
  };

  // The player outlives the view.
  explicit IntroAnimationView(IntroMoviePlayer& player, Options options = {});
  // Stops.
  ~IntroAnimationView();
  IntroAnimationView(const IntroAnimationView&) = delete;
  IntroAnimationView& operator=(const IntroAnimationView&) = delete;

  // Kept for the next playback and applied at once to a playing one.
  void setMuted(bool muted);
  // Plays the movie once; onFinished gets its last frame, or nothing. Only the first call after
  // creation or after stop() does anything: a later one is dropped with its function.
  void playOnce(CompletionHandler onFinished);
  // Ends everything at once without calling the function; playOnce works again afterwards.
  void stop();

  bool hasStartedPlayback() const { return hasStartedPlayback_; }

  // The movie "IntroAnimation.m4v" at the folder's top level, in "Onboarding" or in
  // "Resources/Onboarding": the first regular file of the three; nothing without a folder.
  static std::optional<std::filesystem::path> resolveResourceURL(
      const std::optional<std::filesystem::path>& resourcesDirectory);
  // Where the last frame is: the duration less kLastFrameEpsilon, to the millisecond below; zero
  // when that is not above zero or there is no duration.
  static std::chrono::milliseconds lastFrameTime(std::chrono::milliseconds duration);

 private:
  using Liveness = std::shared_ptr<IntroAnimationView*>;

  void handlePlaybackFinished();
  void handlePlaybackFailed();
  std::chrono::milliseconds preferredDuration() const;
  void finish(std::optional<IntroImage> image);
  // The handlers of the player hold the view weakly and name their playback: the view, or nothing
  // once it is gone or after stop() (which starts a new playback number).
  static IntroAnimationView* current(const std::weak_ptr<IntroAnimationView*>& weak, std::uint64_t playback);

  IntroMoviePlayer& player_;
  Options options_;
  bool hasPlayer_ = false;
  bool isObservingEnd_ = false;
  bool isExtractingFrame_ = false;
  CompletionHandler completionHandler_;
  bool shouldMuteAudio_ = false;
  bool hasStartedPlayback_ = false;
  float volumeMultiplier_ = kVolumeMultiplier;
  std::uint64_t playback_ = 0;
  Liveness liveness_;
};

}  // namespace quorvel
