// The off-screen page host prepared with the article-extraction scripts: it turns navigation
// outcomes into the answer of a pending load waiter and pauses while the user scrolls the timeline
// (the scrolling notices). Lives on the main queue. Nothing in the program creates one yet, and it
// loads no page itself: the text of saved pages comes from TextExtractor::extractHTMLOutput.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "platform/NotificationCenter.h"
#include "sources/extraction/ReadabilityScripts.h"
#include "sources/extraction/WebViewHost.h"

namespace quorvel {

namespace platform {
class MainQueue;
}

class ReadabilityExtractor {
 public:
  static constexpr std::string_view kPausedMessage =
      "[ReadabilityExtractor] HTML extraction paused - user scrolling";
  static constexpr std::string_view kResumedMessage =
      "[ReadabilityExtractor] HTML extraction resumed - scroll ended";

  // On the main queue (a fatal error elsewhere). Installs Readability and its readability test
  // (even when empty), then turndown and markdown when present; checks the scripts (the first
  // extractor of a ReadabilityScripts logs when they are missing); observes the scrolling notices
  // on the main queue.
  ReadabilityExtractor(platform::MainQueue& mainQueue, platform::NotificationCenter& notifications,
                       ReadabilityScripts& scripts, std::unique_ptr<WebViewHost> webView);
  // The program's: shared main queue, notices and scripts, and a RecordingWebViewHost.
  ReadabilityExtractor();
  // Stops observing; a load waiter still pending is answered false.
  ~ReadabilityExtractor();
  ReadabilityExtractor(const ReadabilityExtractor&) = delete;
  ReadabilityExtractor& operator=(const ReadabilityExtractor&) = delete;

  WebViewHost& webView();
  // True between a scrolling-began and a scrolling-ended notice.
  bool isUserScrolling() const;

  // On the main queue. Resumes the caller, on its own executor, with the outcome of the page load
  // under way: true when it finished, false when it failed or scrolling began first. A newer waiter
  // answers an older one still pending false.
  asio::awaitable<bool> awaitLoadOutcome();

 private:
  struct State;

  std::shared_ptr<State> state_;
  platform::NotificationCenter::Observation scrollObserver_;
  platform::NotificationCenter::Observation scrollEndObserver_;
};

}  // namespace quorvel
