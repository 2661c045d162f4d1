// Whether the user is scrolling anywhere, for the work that holds back meanwhile (the runtime
// governor's clamp, the article extractor, the status bar). Every scrolling view takes a lease when
// it starts, refreshes it while it scrolls and ends it when it stops; a lease left alone ends by
// itself after its interval, with a warning. The first lease posts quorvelScrollingBegan, the end of
// the last one quorvelScrollingEnded. State lives on the main queue: begin there; refresh and end
// from anywhere, acting later on the main queue.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

class LogManager;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class Timer;
}  // namespace platform

class ScrollStateController {
 public:
  // Raw values are the case names.
  enum class Kind { userScroll, programmaticSwap };
  enum class Source {
    timeline,
    originalPreviewScrollView,
    originalPreviewDeclarativeScrollView,
    summarySidebarDeclarativeScrollView,
  };
  static constexpr std::array<Source, 4> kAllSources = {Source::timeline, Source::originalPreviewScrollView,
                                                        Source::originalPreviewDeclarativeScrollView,
                                                        Source::summarySidebarDeclarativeScrollView};

  // One lease; only the controller makes them.
  struct Token {
    // A UUID drawn when the lease begins.
    std::string id;
    Kind kind = Kind::userScroll;
    Source source = Source::timeline;

    bool operator==(const Token&) const = default;

   private:
    friend class ScrollStateController;
    Token(std::string id, Kind kind, Source source) : id(std::move(id)), kind(kind), source(source) {}
  };

  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    LogManager* logger = nullptr;                                // the shared logger when null
  };

  // The program's controller, made on first use and never released.
  static ScrollStateController& shared();

  explicit ScrollStateController(Options options);
  // Expiries still queued find the controller gone and do nothing.
  ~ScrollStateController();
  ScrollStateController(const ScrollStateController&) = delete;
  ScrollStateController& operator=(const ScrollStateController&) = delete;

  // 5 seconds for a user scroll, 15 for a programmatic swap.
  static std::chrono::nanoseconds leaseInterval(Kind kind);

  // Main queue only: a call from anywhere else stops the program.
  Token beginUserScroll(Source source) { return begin(Kind::userScroll, source); }
  Token beginProgrammaticSwap(Source source) { return begin(Kind::programmaticSwap, source); }
  Token begin(Kind kind, Source source);

  // Restarts the lease's full interval; an ended or expired lease stays ended. Nothing for none.
  void refresh(const std::optional<Token>& token);
  // Ends the lease; ending it again, or ending an expired one, does nothing. Nothing for none.
  void end(const std::optional<Token>& token);

  // Whether the beginning of scrolling has been announced and its end not yet. Main queue.
  bool isClampingActive() const { return hasActiveClamp_; }

 private:
  using Liveness = std::shared_ptr<ScrollStateController*>;

  // Runs the action for the token here when on the main queue, else queues it there.
  void onMainQueue(const std::optional<Token>& token, void (ScrollStateController::*action)(const Token&));
  void refreshOnMain(const Token& token);
  void endOnMain(const Token& token);
  void scheduleExpiry(const Token& token);
  void expire(const std::string& id);
  void cancelExpiry(const std::string& id);
  void updateClampState();

  platform::MainQueue& mainQueue_;
  platform::NotificationCenter& center_;
  platform::Clock& clock_;
  LogManager& logger_;

  std::map<std::string, Token> activeTokens_;
  std::map<std::string, std::unique_ptr<platform::Timer>> tokenExpiryTimers_;
  std::map<std::string, std::chrono::steady_clock::time_point> tokenExpiryDeadlines_;
  bool hasActiveClamp_ = false;
  // Queued calls and timers hold it weakly.
  Liveness liveness_;
};

std::string_view toString(ScrollStateController::Kind kind);
std::string_view toString(ScrollStateController::Source source);

}  // namespace quorvel

template <>
struct std::hash<quorvel::ScrollStateController::Token> {
  std::size_t operator()(const quorvel::ScrollStateController::Token& token) const noexcept;
};
