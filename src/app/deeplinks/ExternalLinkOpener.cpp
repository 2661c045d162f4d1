/*
 * Builds the program's fixed links and opens web addresses on the desktop. Both open() overloads
 * end in the one taking a Url, which queues the analytics report, then checks the address, then
 * hands it over. With a main queue the hand-over goes through DesktopOpener, which gets the alert
 * presenter; without one the outcome is dropped.
 */
#include "app/deeplinks/ExternalLinkOpener.h"

#include <asio/post.hpp>

#include "analytics/AnalyticsService.h"
#include "core/net/OpenableWebAddress.h"
#include "core/shell/DesktopOpen.h"
#include "core/text/TextUtils.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLauncher.h"

namespace quorvel {

bool ExternalLink::leadsSomewhere() const {
  const std::optional<Url> parsed = url();
  if (!parsed) return false;
  const std::optional<std::string> host = parsed->hostName();
  if (!host) return false;
  const std::string lowered = asciiLowercased(*host);
  // The dot in the suffix matters: "docs.quorvel.invalid" is reserved, but "notinvalid" is an
  // ordinary name. The bare "invalid" has no dot before it and needs its own test.
  return lowered != "invalid" && !lowered.ends_with(".invalid");
}

namespace ExternalLinks {

namespace {
// The path is joined to the website as it stands, so each one must begin with its slash.
ExternalLink site(std::string id, std::string_view path) {
  return {std::move(id), std::string(kProductWebsite) + std::string(path)};
}
}  // namespace

ExternalLink homepage() { return site("quorvel_homepage", "/"); }
ExternalLink documentation() { return site("quorvel_documentation", "/doc/"); }
ExternalLink releaseNotes() { return site("about_release_notes", "/changelog/"); }
ExternalLink credits() { return site("about_credits", "/doc/credits"); }
ExternalLink privacyFaq() { return site("privacy_faq", "/privacy/"); }
ExternalLink contactSupport() { return site("contact_support", "/doc/contact"); }
ExternalLink searchGuide() { return site("search_guide", "/doc/finding-content/search"); }
ExternalLink appleShortcutsSaveGuide() {
  return site("apple_shortcuts_save_guide",
              "/doc/web-server-and-remote-access/save-to-tessaro-apple-shortcut");
}
ExternalLink onlineModeRecommendationBlog() {
  return site("online_mode_recommendation_blog", "/blog/use-online-mode");
}
ExternalLink openRouterKeys() { return {"open_router_keys", std::string(kOpenRouterWebsite) + "/keys"}; }
ExternalLink openRouterDashboard() {
  return {"open_router_dashboard", std::string(kOpenRouterWebsite) + "/account"};
}
ExternalLink feedbackForm() { return {"feedback_form", std::string(kFeedbackForm)}; }

}  // namespace ExternalLinks

ExternalLinkOpener::ExternalLinkOpener(AnalyticsService& analytics, platform::ProcessLauncher& launcher,
                                       asio::any_io_executor analyticsExecutor,
                                       platform::MainQueue* mainQueue)
    : analytics_(analytics),
      launcher_(launcher),
      analyticsExecutor_(std::move(analyticsExecutor)),
      mainQueue_(mainQueue) {}

ExternalLinkOpener& ExternalLinkOpener::shared() {
  // Created at first use and never deleted, so no destructor runs at exit while queued work may
  // still be going on.
  static ExternalLinkOpener* opener =
      new ExternalLinkOpener(AnalyticsService::shared(), platform::ProcessLauncher::system(),
                             platform::GlobalQueue::shared().executor(), &platform::MainQueue::shared());
  return *opener;
}

bool ExternalLinkOpener::isOpenableWebAddress(const Url& url) { return quorvel::isOpenableWebAddress(url); }

void ExternalLinkOpener::open(const ExternalLink& link, std::string_view trigger) {
  if (auto url = link.url()) open(*url, link.id, trigger);
}

void ExternalLinkOpener::open(const Url& url, std::string_view linkID, std::string_view trigger) {
  // The task may run after this call has returned, so the texts behind the views are copied. The
  // analytics service is held by reference and must outlive the queued task.
  asio::post(analyticsExecutor_, [&analytics = analytics_, linkID = std::string(linkID),
                                  trigger = std::string(trigger)] {
    analytics.trackExternalLinkOpened(linkID, trigger);
    if (linkID == "contact_support") {
      // The Help menu's trigger is shortened to "help_menu" for the support event; other triggers
      // pass unchanged. The general event above carries the full trigger either way.
      analytics.trackContactSupport(trigger == "help_menu_contact_support" ? "help_menu" : trigger);
    }
  });
  // Comes after the report, so an address that is declined here has still been counted as opened.
  if (!isOpenableWebAddress(url)) return;
  if (mainQueue_ != nullptr) {
    DesktopOpener(launcher_, *mainQueue_, analyticsExecutor_, alerts_)
        .open(url.absoluteString(), std::string(kOpenFailedTitle));
    return;
  }
  // Nowhere to tell a failure: the wait for xdg-open still keeps off the caller's queue.
  asio::post(analyticsExecutor_, [&launcher = launcher_, target = url.absoluteString()] {
    (void)platform::openInDefaultApplication(launcher, target);
  });
}

}  // namespace quorvel
