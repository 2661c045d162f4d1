// A movie player for the intro's tests: records every call as a line and keeps the handlers, so
// the test answers as a real player would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/onboarding/IntroAnimationView.h"

namespace quorvel::testing_support {

// Writes each command to the player as a text line and leaves every answer to the test. open()
// keeps the handlers, seek() and requestFrame() keep their callbacks, and playToEnd(),
// finishSeek() and deliverFrame() call them. Only the latest callback of each kind is kept, so a
// second seek before finishSeek() replaces the first.
struct RecordingIntroMoviePlayer : IntroMoviePlayer {
  void open(const std::filesystem::path& movie, Handlers given) override {
    // Only the file name, so the expected line does not depend on the folder the movie lies in.
    calls.push_back("open " + movie.filename().string());
    handlers = std::move(given);
    isOpen = true;
  }
  void setMuted(bool value) override {
    EXPECT_TRUE(isOpen) << "no player to mute";
    muted = value;
    calls.push_back(value ? "muted" : "unmuted");
  }
  // Cuts "0.500000" to "0.5". Digits are dropped, not rounded: 0.75 gives "0.7".
  void setVolume(float value) override { calls.push_back("volume " + std::to_string(value).substr(0, 3)); }
  void play() override { calls.push_back("play"); }
  void pause() override { calls.push_back("pause"); }
  std::optional<std::chrono::milliseconds> itemDuration() const override { return duration; }
  std::optional<std::chrono::milliseconds> currentTime() const override { return time; }
  void seek(std::chrono::milliseconds position, std::function<void()> done) override {
    calls.push_back("seek " + std::to_string(position.count()));
    seekDone = std::move(done);
  }
  void requestFrame(std::chrono::milliseconds position, std::chrono::microseconds tolerance,
                    std::function<void(std::optional<IntroImage>)> answer) override {
    // The position is in milliseconds, the tolerance in microseconds.
    calls.push_back("frame " + std::to_string(position.count()) + " ±" + std::to_string(tolerance.count()));
    frameAnswer = std::move(answer);
  }
  void cancelFrameRequests() override { calls.push_back("cancelFrames"); }
  void close() override {
    calls.push_back("close");
    isOpen = false;
  }

  // The movie reaches its end; its seek completes; the frame comes (or does not).
  void playToEnd() { handlers.playedToEnd(); }
  // Needs an earlier seek(): calling an empty std::function throws.
  void finishSeek() { seekDone(); }
  void deliverFrame(std::optional<IntroImage> image) { frameAnswer(std::move(image)); }

  Handlers handlers;
  std::function<void()> seekDone;
  std::function<void(std::optional<IntroImage>)> frameAnswer;
  std::optional<std::chrono::milliseconds> duration = std::chrono::milliseconds(4000);
  // Empty until a test sets it, and play() does not move it.
  std::optional<std::chrono::milliseconds> time;
  bool isOpen = false;
  bool muted = false;
  std::vector<std::string> calls;
};

}  // namespace quorvel::testing_support
