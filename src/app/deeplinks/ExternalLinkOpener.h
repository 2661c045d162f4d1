// Opens outside web pages (help, release notes, the model service's key page, the feedback form)
// in the default browser and reports each opening to usage analytics. Only http, https and mailto
// addresses are handed to the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/net/ProductWebsite.h"
#include "core/net/Url.h"

namespace quorvel {

class AlertPresenter;
class AnalyticsService;
namespace platform {
class MainQueue;
class ProcessLauncher;
}  // namespace platform

struct ExternalLink {
  std::string id;
  std::string urlString;
  std::optional<Url> url() const { return Url::parse(urlString); }
  // Whether the address names a host outside the reserved ".invalid" domain, which nobody can
  // hold: a link into it leads nowhere in this build, and no command offers it.
  bool leadsSomewhere() const;
};

// The links the program opens; the hosts are the program's configuration.
namespace ExternalLinks {
inline constexpr std::string_view kOpenRouterWebsite = "https://openrouter.ai";
inline constexpr std::string_view kFeedbackForm = "https://docs.quorvel.invalid/feedback";

ExternalLink homepage();
ExternalLink documentation();
ExternalLink releaseNotes();
ExternalLink credits();
ExternalLink privacyFaq();
ExternalLink contactSupport();
ExternalLink searchGuide();
ExternalLink appleShortcutsSaveGuide();
ExternalLink onlineModeRecommendationBlog();
ExternalLink openRouterKeys();
ExternalLink openRouterDashboard();
ExternalLink feedbackForm();
}  // namespace ExternalLinks

class ExternalLinkOpener {
 public:
  // Analytics calls, and the waits for xdg-open, run on analyticsExecutor (the shared pool in the
  // program). With a main queue, a link the desktop did not open is told through the alert
  // presenter once one is set.
  ExternalLinkOpener(AnalyticsService& analytics, platform::ProcessLauncher& launcher,
                     asio::any_io_executor analyticsExecutor, platform::MainQueue* mainQueue = nullptr);
  static ExternalLinkOpener& shared();

  // Main queue; the launch sets the program's presenter.
  void setAlertPresenter(AlertPresenter* alerts) { alerts_ = alerts; }
  // The alert of a link the desktop did not open.
  static constexpr std::string_view kOpenFailedTitle = "Could not open the link";

  // Nothing at all happens for a link whose address does not parse.
  void open(const ExternalLink& link, std::string_view trigger);
  void open(const Url& url, std::string_view linkID, std::string_view trigger);

  // Addresses that may be handed to the desktop from an outside link: core's isOpenableWebAddress.
  static bool isOpenableWebAddress(const Url& url);

 private:
  AnalyticsService& analytics_;
  platform::ProcessLauncher& launcher_;
  asio::any_io_executor analyticsExecutor_;
  platform::MainQueue* mainQueue_;
  AlertPresenter* alerts_ = nullptr;
};

}  // namespace quorvel
