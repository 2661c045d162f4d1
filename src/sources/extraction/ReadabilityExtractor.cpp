/*
 * Turns a web view's page-load callbacks and the scrolling notices into a true or false answer for
 * one waiting coroutine. The extractor owns a shared State holding the view, the scroll flag and
 * the single waiter; observers and queued tasks reach it through weak pointers. Load callbacks and
 * scroll starts post their answer to the main queue, while a newer waiter and the destructor
 * answer the pending one directly. State has no lock, so its waiter and flag rely on being used on
 * the main queue.
 */
#include "sources/extraction/ReadabilityExtractor.h"

#include <functional>
#include <string>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel {

// Everything the follow-ups touch. They run later on the main queue and hold it weakly, so an
// extractor destroyed meanwhile leaves them nothing to do.
struct ReadabilityExtractor::State : WebViewHost::NavigationDelegate {
  State(platform::MainQueue& queue, std::unique_ptr<WebViewHost> view)
      : mainQueue(queue), webView(std::move(view)) {}

  void didFinishNavigation() override { answerLoadLater(true); }
  void didFailNavigation(std::string_view /*error*/) override { answerLoadLater(false); }
  void didFailProvisionalNavigation(std::string_view /*error*/) override { answerLoadLater(false); }

  // The waiter is cleared before it is answered, so it is answered at most once.
  void answerLoad(bool outcome) {
    // An outcome that arrives while nobody waits is dropped, not kept: a waiter registered
    // afterwards gets the outcome of a later event.
    if (!loadContinuation) return;
    std::function<void(bool)> continuation = std::move(loadContinuation);
    // A moved-from std::function is not guaranteed to be empty, and the test above depends on it
    // being so.
    loadContinuation = nullptr;
    continuation(outcome);
  }

  // The outcome goes to whichever waiter is pending when the task runs, not when it was posted. If
  // two outcomes are queued for one waiter, the first answers it and the second finds none.
  void answerLoadLater(bool outcome) {
    mainQueue.post([weak = self, outcome] {
      if (std::shared_ptr<State> state = weak.lock()) state->answerLoad(outcome);
    });
  }

  // Posts false itself, so the waiter does not depend on the view reporting the stopped load as a
  // failure. Should the view report it too, the extra answer does nothing once the waiter is gone.
  void scrollingBegan() {
    isUserScrolling = true;
    Log(kPausedMessage, LogCategory::extractor);
    webView->stopLoading();
    answerLoadLater(false);
  }

  void scrollingEnded() {
    isUserScrolling = false;
    Log(kResumedMessage, LogCategory::extractor);
  }

  platform::MainQueue& mainQueue;
  std::unique_ptr<WebViewHost> webView;
  // Set by the extractor's constructor right after this object is made; until then lock() gives
  // null and posted answers are lost.
  std::weak_ptr<State> self;
  bool isUserScrolling = false;
  // Answered with the outcome of the current page load.
  std::function<void(bool)> loadContinuation;
};

ReadabilityExtractor::ReadabilityExtractor(platform::MainQueue& mainQueue,
                                           platform::NotificationCenter& notifications,
                                           ReadabilityScripts& scripts,
                                           std::unique_ptr<WebViewHost> webView) {
  if (!mainQueue.isCurrent()) platform::fatalError("ReadabilityExtractor must be created on the main thread");
  state_ = std::make_shared<State>(mainQueue, std::move(webView));
  state_->self = state_;

  WebViewHost& view = *state_->webView;
  view.addUserScript(scripts.readabilityJS());
  view.addUserScript(scripts.readerableJS());
  if (!scripts.turndownJS().empty()) view.addUserScript(scripts.turndownJS());
  if (!scripts.quorvelMarkdownJS().empty()) view.addUserScript(scripts.quorvelMarkdownJS());
  // The view gets a raw pointer, so the destructor has to take it back. It is set after self,
  // which the callbacks need to post their answers.
  view.setNavigationDelegate(state_.get());
  // Called for its warning about missing scripts; the result is not used, and construction goes on
  // without them.
  scripts.jsLoaded();

  std::weak_ptr<State> weak = state_;
  scrollObserver_ = notifications.addObserver(std::string(quorvelScrollingBegan), mainQueue.executor(),
                                              [weak](const platform::Notification&) {
                                                if (std::shared_ptr<State> state = weak.lock()) {
                                                  state->scrollingBegan();
                                                }
                                              });
  scrollEndObserver_ = notifications.addObserver(std::string(quorvelScrollingEnded), mainQueue.executor(),
                                                 [weak](const platform::Notification&) {
                                                   if (std::shared_ptr<State> state = weak.lock()) {
                                                     state->scrollingEnded();
                                                   }
                                                 });
}

ReadabilityExtractor::ReadabilityExtractor()
    : ReadabilityExtractor(platform::MainQueue::shared(), platform::NotificationCenter::shared(),
                           ReadabilityScripts::shared(), std::make_unique<RecordingWebViewHost>()) {}

// The waiter is answered directly, because a posted answer holds the state only weakly and could
// find it already destroyed.
ReadabilityExtractor::~ReadabilityExtractor() {
  scrollObserver_.reset();
  scrollEndObserver_.reset();
  state_->webView->setNavigationDelegate(nullptr);
  // Nothing will answer it once the extractor is gone.
  state_->answerLoad(false);
}

WebViewHost& ReadabilityExtractor::webView() { return *state_->webView; }

bool ReadabilityExtractor::isUserScrolling() const { return state_->isUserScrolling; }

asio::awaitable<bool> ReadabilityExtractor::awaitLoadOutcome() {
  // An asio awaitable starts running when it is awaited, so this checks the thread the coroutine
  // runs on, not the one that made the awaitable.
  if (!state_->mainQueue.isCurrent()) {
    platform::fatalError("ReadabilityExtractor.awaitLoadOutcome must be called on the main thread");
  }
  // Named, not written inside the co_await (see platform/Coroutines.h).
  auto initiation = [state = state_](auto handler) {
    // Must come before the assignment: with A pending and B arriving, A resumes with false and B
    // is stored. The other way round, A would be overwritten without an answer.
    state->answerLoad(false);
    state->loadContinuation = platform::resumptionOf<bool>(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                                      asio::use_awaitable);
}

}  // namespace quorvel
