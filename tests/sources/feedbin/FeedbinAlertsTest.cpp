// The alert of a failed Feedbin sync: its texts and signature from the error, and the one-at-a-time,
// ten-minute repeat rule of FeedbinAlerts on a manual main queue and clock with a recording
// presenter.
#include "sources/feedbin/FeedbinAlerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics/PlatformError.h"
#include "core/json/JsonCoding.h"
#include "core/secrets/KeychainHelper.h"
#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UrlError.h"
#include "sources/feedbin/FeedbinClientError.h"
#include "sources/feedbin/FeedbinSourceWatcher.h"
#include "sources/feedbin/FeedbinSyncErrorAlert.h"
#include "sources/feedbin/FeedbinSyncIncomplete.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Descriptor = FeedbinSyncErrorAlertDescriptor;

// The exception is stored under its static type E, so pass the concrete error: through a reference
// to a base class the derived part would be cut off, and the descriptor chooses its words by type.
template <class E>
std::exception_ptr errorOf(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Ends the texts where a manual refresh may help. The password failures and the entries that are
// merely too large go without it.
const std::string kRetry = "You can open Manage Sources and click Refresh to retry manually.";

const std::string kLockedKeyring =
    "The keyring is locked, so your Feedbin password could not be read. Unlock it (your desktop's passwords "
    "and "
    "keys manager does, or logging in again), then open Manage Sources and click Refresh.";

// The signature is what decides whether an alert repeats an earlier one, so it is checked as
// strictly as the visible words.
TEST(FeedbinSyncErrorAlertDescriptor, EachKindOfFailureHasItsTitleTextAndSignature) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string title;
    std::string text;  // after the account line
    std::string signature;
  };
  // Signatures name the cause rather than its extent: one or two entries over the size limit both
  // give "skipped=size", and entries left out of an answer share "unreached" with those a failed
  // request missed. A usable delay does stay in, as the raw 90 seconds behind "2 minutes", while
  // 0.4 seconds counts as no delay. A time-out and an error of the URL domain both become
  // "network:" and their code. Status 503 has wording of its own, but 400 falls through to the
  // general text with the error's description.
  const std::vector<Case> cases = {
      {"rate limited 90 s", errorOf(FeedbinClientError::rateLimited(90.0)), "Feedbin rate limited",
       "Feedbin asked tessaro to slow down.\n\nTry again in 2 minutes.\n\n" + kRetry, "rate_limited:90"},
      {"rate limited 0.4 s", errorOf(FeedbinClientError::rateLimited(0.4)), "Feedbin rate limited",
       "Feedbin asked tessaro to slow down.\n\nTry again later.\n\n" + kRetry, "rate_limited"},
      {"rate limited, no delay", errorOf(FeedbinClientError::rateLimited(std::nullopt)),
       "Feedbin rate limited", "Feedbin asked tessaro to slow down.\n\nTry again later.\n\n" + kRetry,
       "rate_limited"},
      {"time-out", errorOf(platform::UrlError(platform::UrlError::Code::timedOut)), "Feedbin sync failed",
       "Network error: Request timed out.\n\nCheck your internet connection and try again later.\n\n" +
           kRetry,
       "network:-1001"},
      {"URL domain", errorOf(PlatformError("NSURLErrorDomain", -1006, "x")), "Feedbin sync failed",
       "Network error: DNS lookup failed.\n\nCheck your internet connection and try again later.\n\n" +
           kRetry,
       "network:-1006"},
      {"unknown code", errorOf(PlatformError("NSURLErrorDomain", -4242, "x")), "Feedbin sync failed",
       "Network error: Unknown network error (-4242).\n\nCheck your internet connection and try again "
       "later.\n\n" +
           kRetry,
       "network:-4242"},
      {"503", errorOf(FeedbinClientError::server(503, "busy")), "Feedbin sync failed",
       "Feedbin returned a server error (503).\n\nTry again later.\n\n" + kRetry, "server:503"},
      {"400", errorOf(FeedbinClientError::server(400, "bad")), "Feedbin sync failed",
       "tessaro couldn’t sync your starred items from Feedbin.\n\nFeedbin server error (400). bad\n\n" +
           kRetry,
       "other:FeedbinClientError:server:400"},
      {"404", errorOf(FeedbinClientError::notFound()), "Feedbin sync failed",
       "tessaro couldn’t sync your starred items from Feedbin.\n\nFeedbin returned 404 for the request.\n\n" +
           kRetry,
       "other:FeedbinClientError:notFound"},
      {"unauthorized", errorOf(FeedbinClientError::unauthorized()), "Feedbin sync needs attention",
       "tessaro couldn’t authenticate with Feedbin.\n\nOpen Manage Sources to remove and add Feedbin again "
       "(to "
       "update your password).",
       "auth"},
      {"missing password", errorOf(KeychainHelperError::itemNotFound()), "Feedbin sync needs attention",
       "tessaro couldn’t authenticate with Feedbin.\n\nOpen Manage Sources to remove and add Feedbin again "
       "(to "
       "update your password).",
       "auth"},
      // A keyring that keeps the password locked is no wrong password: its own words and key, and no
      // advice to remove the source (which would delete its items and chats).
      {"locked keyring, prompt declined",
       errorOf(KeychainHelperError::unexpectedStatus(platform::kKeychainUserCanceled)), "Keyring locked",
       kLockedKeyring, "keyring_locked"},
      {"locked keyring, not asked",
       errorOf(KeychainHelperError::unexpectedStatus(platform::kKeychainInteractionNotAllowed)),
       "Keyring locked", kLockedKeyring, "keyring_locked"},
      {"other keyring failure", errorOf(KeychainHelperError::unexpectedStatus(platform::kKeychainAuthFailed)),
       "Feedbin sync needs attention",
       "tessaro couldn’t authenticate with Feedbin.\n\nOpen Manage Sources to remove and add Feedbin again "
       "(to "
       "update your password).",
       "auth"},
      // Entries too large to read are not asked for while they stay starred: the words say so, and a
      // Refresh, which would not ask for them either, is not offered.
      {"too large entries", errorOf(FeedbinSyncIncomplete({{5, "", "r", true}, {6, "", "r", true}}, 0, 2)),
       "Feedbin sync incomplete",
       "2 starred entries could not be read and were skipped: 2 larger than 16 MB.\n\nThey are not asked "
       "for again while they stay starred.",
       "incomplete:skipped=size"},
      {"a too large entry", errorOf(FeedbinSyncIncomplete({{5, "", "r", true}}, 0, 1)),
       "Feedbin sync incomplete",
       "1 starred entry could not be read and was skipped: 1 larger than 16 MB.\n\nIt is not asked for "
       "again while it stays starred.",
       "incomplete:skipped=size"},
      {"a too large entry beside others",
       errorOf(FeedbinSyncIncomplete({{5, "", "r", true}, {6, "published", "r"}}, 2, 9)),
       "Feedbin sync incomplete",
       "2 starred entries could not be read and were skipped: 1 with an unreadable \u201cpublished\u201d, "
       "1 larger than 16 MB.\n\n2 of 9 new starred entries were not synced: the request for them failed, "
       "and the starred pages read in its place ended before them.\n\nThe one larger than 16 MB is not "
       "asked for again while it stays starred; the others are tried again at the next sync.\n\n" +
           kRetry,
       "incomplete:skipped=published,size:unreached"},
      {"too large entries beside another",
       errorOf(FeedbinSyncIncomplete({{5, "", "r", true}, {6, "", "r", true}, {7, "title", "r"}}, 0, 3)),
       "Feedbin sync incomplete",
       "3 starred entries could not be read and were skipped: 1 with an unreadable \u201ctitle\u201d, 2 "
       "larger than 16 MB.\n\nThe 2 larger than 16 MB are not asked for again while they stay starred; "
       "the other is tried again at the next sync.\n\n" +
           kRetry,
       "incomplete:skipped=title,size"},
      {"entries left out of the answer",
       errorOf(FeedbinSyncIncomplete({}, 3, 50, FeedbinSyncIncomplete::Unreached::leftOut)),
       "Feedbin sync incomplete",
       "3 of 50 new starred entries were not synced: Feedbin's answer to the request for them left them "
       "out.\n\nThey are tried again at the next sync.\n\n" +
           kRetry,
       "incomplete:unreached"},
      {"decoding", errorOf(DecodingError(DecodingError::Kind::dataCorrupted, {}, "bad")),
       "Feedbin sync failed",
       "tessaro received an unexpected response from Feedbin and couldn’t parse it.\n\nTry again later. If "
       "this "
       "keeps happening, update tessaro or report a bug.\n\n" +
           kRetry,
       "decoding"},
      {"other domain", errorOf(PlatformError("Elsewhere", 3, "It broke.")), "Feedbin sync failed",
       "tessaro couldn’t sync your starred items from Feedbin.\n\nIt broke.\n\n" + kRetry,
       "other:PlatformError:Elsewhere:3"},
      {"skipped entry", errorOf(FeedbinSyncIncomplete({{5, "published", "r"}}, 0, 3)),
       "Feedbin sync incomplete",
       "1 starred entry could not be read and was skipped: 1 with an unreadable "
       "\u201cpublished\u201d.\n\nThey "
       "are tried again at the next sync.\n\n" +
           kRetry,
       "incomplete:skipped=published"},
      {"skipped and unreached",
       errorOf(FeedbinSyncIncomplete({{std::nullopt, "", "r"}, {std::nullopt, "id", "r"}}, 1, 4)),
       "Feedbin sync incomplete",
       "2 starred entries could not be read and were skipped: 1 that is not an entry, 1 with an unreadable "
       "\u201cid\u201d.\n\n1 of 4 new starred entries was not synced: the request for them failed, and the "
       "starred pages read in its place ended before them.\n\nThey are tried again at the next sync.\n\n" +
           kRetry,
       "incomplete:skipped=entry,id:unreached"},
      {"foreign origin", errorOf(FeedbinClientError::foreignOrigin("https://elsewhere.example:443")),
       "Feedbin sync failed",
       "tessaro couldn’t sync your starred items from Feedbin.\n\nFeedbin redirected the request to "
       "https://elsewhere.example:443, which is not the Feedbin API.\n\n" +
           kRetry,
       "other:FeedbinClientError:foreignOrigin"},
      {"plain exception", errorOf(std::runtime_error("plain")), "Feedbin sync failed",
       "tessaro couldn’t sync your starred items from Feedbin.\n\nplain\n\n" + kRetry,
       "other:std::runtime_error"},
  };
  for (const Case& c : cases) {
    const Descriptor descriptor = Descriptor::build(c.error, "feedbin:me@example.com");
    EXPECT_EQ(descriptor.title, c.title) << c.name;
    EXPECT_EQ(descriptor.informativeText, "Account: me@example.com\n\n" + c.text) << c.name;
    EXPECT_EQ(descriptor.signature, c.signature) << c.name;
  }
}

TEST(FeedbinSyncErrorAlertDescriptor, DelaysRoundToTheirUnitAndAccountsLoseOnlyThePrefix) {
  // The value is rounded in its unit, and the result may move it up to the next: 90 s is 1.5
  // minutes and becomes 2, while 3599 s rounds to 60 minutes and is therefore given as 1 hour.
  // Whatever rounds to zero, is negative or is absent yields no text, which the alert turns into
  // "Try again later." The unit word is the same for every count.
  const std::vector<std::pair<std::optional<double>, std::optional<std::string>>> delays = {
      {1.0, "in 1 seconds"},  {59.4, "in 59 seconds"}, {90.0, "in 2 minutes"}, {3599.0, "in 1 hours"},
      {7200.0, "in 2 hours"}, {0.4, std::nullopt},     {-5.0, std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const auto& [seconds, text] : delays) {
    // The -1 only labels a failure for the row without a delay.
    EXPECT_EQ(Descriptor::formatRetryAfter(seconds), text) << seconds.value_or(-1);
  }
  // The prefix is matched without regard to case, but the rest keeps its own. A bare prefix leaves
  // no account, and a namespace without the prefix is returned whole.
  EXPECT_EQ(Descriptor::feedbinAccount("FEEDBIN:Me@x.com"), "Me@x.com");
  EXPECT_EQ(Descriptor::feedbinAccount("feedbin:"), std::nullopt);
  EXPECT_EQ(Descriptor::feedbinAccount(""), std::nullopt);
  EXPECT_EQ(Descriptor::feedbinAccount(std::nullopt), std::nullopt);
  EXPECT_EQ(Descriptor::feedbinAccount("other"), "other");
  const std::exception_ptr timeout = errorOf(platform::UrlError(platform::UrlError::Code::timedOut));
  // Without an account the whole line goes, so no empty "Account:" heads the text.
  EXPECT_FALSE(Descriptor::build(timeout, std::nullopt).informativeText.starts_with("Account"));
  EXPECT_FALSE(Descriptor::build(timeout, "feedbin:").informativeText.starts_with("Account"));
}

// Holds on to the choice handler instead of calling it, so an alert stays open until the test
// picks a button. That makes the time between showing and answering testable.
struct RecordingPresenter final : AlertPresenter {
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    pending = std::move(onChoice);
  }
  void choose(std::size_t index) {
    // The handler is taken out and pending cleared before the call, because a choice could lead to
    // another present; clearing afterwards would throw away the new handler. The explicit nullptr
    // is needed as a move alone does not promise to leave the source empty.
    ChoiceHandler handler = std::move(pending);
    pending = nullptr;
    // With no alert open, choosing does nothing.
    if (handler) handler(index);
  }
  std::vector<Alert> shown;
  ChoiceHandler pending;
};

// Runs FeedbinAlerts on a hand-driven queue and clock. Errors go in as notifications, alerts come
// out in the presenter, and a counter records the requests to open the sources tab.
class FeedbinAlertsTest : public ::testing::Test {
 protected:
  FeedbinAlertsTest() {
    // The observation is kept in a member because it has to last as long as the test counts
    // requests.
    opened = center.addObserver(std::string(quorvelShowSourcesTab),
                                [this](const platform::Notification&) { ++sourcesTabRequests; });
  }

  // Posts the notification and then drains the queue; the presenter may be examined only after
  // that, since the alerts work through the main queue.
  void fail(std::exception_ptr error, std::string sourceNamespace = "feedbin:me@example.com") {
    center.post(quorvelFeedbinSyncFailed, FeedbinSyncFailure{std::move(sourceNamespace), std::move(error)});
    manual.runUntilIdle();
  }
  // Buttons count from 0: 0 is "Manage Sources…" and 1 is "Dismiss". The queue is drained here
  // too, so the effects of the choice are in place on return.
  void answer(std::size_t button) {
    presenter.choose(button);
    manual.runUntilIdle();
  }

  // Declaration order matters from here on: the queue and clock are built on this executor, and
  // alerts takes pointers to center, main, clock and presenter, so those are declared before it
  // and destroyed after it.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  RecordingPresenter presenter;
  FeedbinAlerts alerts{{&center, &main, &clock, &presenter}};
  platform::NotificationCenter::Observation opened;
  int sourcesTabRequests = 0;
  // The two errors have different signatures, "server:503" and "auth", so they count as different
  // problems.
  const std::exception_ptr serverError = errorOf(FeedbinClientError::server(503, ""));
  const std::exception_ptr authError = errorOf(FeedbinClientError::unauthorized());
};

TEST_F(FeedbinAlertsTest, OneWarningAtATimeWhoseFirstButtonOpensTheSources) {
  fail(serverError);
  ASSERT_EQ(presenter.shown.size(), 1u);
  const Alert& shown = presenter.shown[0];
  EXPECT_EQ(shown.style, Alert::Style::warning);
  EXPECT_EQ(shown.title, "Feedbin sync failed");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Manage Sources…", "Dismiss"}));
  EXPECT_TRUE(alerts.isShowing());

  // Dropped for good, even once the alert has closed.
  fail(authError);
  // Still one: the second failure arrived while the first alert was open.
  EXPECT_EQ(presenter.shown.size(), 1u);
  answer(0);
  EXPECT_EQ(sourcesTabRequests, 1);
  EXPECT_FALSE(alerts.isShowing());

  // Shown at once although the clock has not moved, because the last alert shown was for the
  // server error. The dropped failure left no trace either; had it been remembered, this one would
  // be held back as its repeat.
  fail(authError);
  ASSERT_EQ(presenter.shown.size(), 2u);
  answer(1);
  EXPECT_EQ(sourcesTabRequests, 1);

  // A notice without an error shows nothing.
  center.post(quorvelFeedbinSyncFailed, FeedbinSyncFailure{std::string("feedbin:a"), nullptr});
  center.post(quorvelFeedbinSyncFailed, std::string("not a failure"));
  manual.runUntilIdle();
  // Neither the failure with a null error nor the payload of another type added an alert.
  EXPECT_EQ(presenter.shown.size(), 2u);
}

// The wait depends on the signature alone, not on the source, and runs from the last alert that
// was really shown.
TEST_F(FeedbinAlertsTest, TheSameProblemWaitsTenMinutesFromTheLastAlertShownOnAnySource) {
  fail(serverError);
  // Closed first, so that what holds back the next failure is the ten-minute rule and not the open
  // alert.
  answer(1);
  clock.advance(5min);
  // Another source with the same signature, five minutes in: held back.
  fail(serverError, "feedbin:other@example.com");
  EXPECT_EQ(presenter.shown.size(), 1u);
  clock.advance(6min);
  // Eleven minutes after the first alert, but only six after the one held back. It is shown, so a
  // suppressed failure does not restart the wait.
  fail(serverError);
  ASSERT_EQ(presenter.shown.size(), 2u);
  answer(1);

  // A different problem in between clears the memory: A, B, A shows all three.
  fail(authError);
  answer(1);
  fail(serverError);
  answer(1);
  // Two alerts from before, then the authorization error and the server error again, all without
  // moving the clock: only the latest signature is remembered.
  EXPECT_EQ(presenter.shown.size(), 4u);
}

TEST_F(FeedbinAlertsTest, AnIncompleteSyncIsHeldBackOnlyWhileItsCausesRepeat) {
  // Builds an incomplete sync with one unreadable entry per name given. The names end up in the
  // signature, so they are the causes this test varies; nothing is unreached, which keeps that
  // part out of it.
  const auto skipped = [](std::vector<std::string> members) {
    std::vector<FeedbinUnreadableEntry> entries;
    // The names can be moved from because the lambda owns its copy of the list.
    for (std::string& member : members) entries.push_back({std::nullopt, std::move(member), "r"});
    return errorOf(FeedbinSyncIncomplete(entries, 0, 10));
  };
  fail(skipped({"id"}));
  answer(1);
  // Another cause a minute later is told at once; more of a cause already told is not.
  clock.advance(1min);
  fail(skipped({"published"}));
  answer(1);
  // Two entries with the same unreadable member give the same "skipped=published" as one, so the
  // larger count is no new problem.
  fail(skipped({"published", "published"}));
  EXPECT_EQ(presenter.shown.size(), 2u);
  // While it keeps happening it is told again once the ten minutes are up.
  clock.advance(10min);
  // Exactly ten minutes have passed since the alert for this cause, and that is enough: the limit
  // itself already lets it through.
  fail(skipped({"published"}));
  EXPECT_EQ(presenter.shown.size(), 3u);
  EXPECT_EQ(presenter.shown.back().title, "Feedbin sync incomplete");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
