// The digests' test world: beside the aggregate world's library, the folder sources "ns", "a", "b"
// and "h" of the Set "A" with items of 3 May 2024 and their English micro summaries, a second
// summary service whose router's online client is the recording fake (replies scripted, held,
// failing or cancelled), and a recorder of the two work notices. Everything runs on the manual
// executor and clock.
#pragma once

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include "ai/OnlineRouterTestSupport.h"
#include "database/ItemNotifications.h"
#include "knowledge/AggregateSummaryWorld.h"
#include "support/PrintedLines.h"

namespace quorvel::testing_support {

// 2024-05-03 in Berlin (UTC+2): "ns" holds 21 (08:00 UTC, plain), 22 (09:00, starred) and 23
// (10:00, plain, the same summary as 21); "a" holds 31 (08:00) and "b" 41 (09:00); "h" holds items
// at 05:59:59, 06:00:00, 11:59:59 and 12:00:00 Berlin time.
inline constexpr std::string_view kDigestLibrary =
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES"
    "  (4, 'folder', 'ns', 'A', 1), (5, 'folder', 'a', 'A', 1), (6, 'folder', 'b', 'A', 1),"
    "  (7, 'folder', 'h', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, is_starred) VALUES"
    "  (21, 4, 'one', 'one', 'One', 'one text', 1714723200, 0),"
    "  (22, 4, 'two', 'two', 'Two', 'two text', 1714726800, 1),"
    "  (23, 4, 'three', 'three', 'Three', 'three text', 1714730400, 0),"
    "  (31, 5, 'a1', 'a1', 'A one', 'a text', 1714723200, 0),"
    "  (41, 6, 'b1', 'b1', 'B one', 'b text', 1714726800, 0),"
    "  (51, 7, 'h1', 'h1', 'Before six', 'x', 1714708799, 0),"
    "  (52, 7, 'h2', 'h2', 'At six', 'x', 1714708800, 0),"
    "  (53, 7, 'h3', 'h3', 'Before noon', 'x', 1714730399, 0),"
    "  (54, 7, 'h4', 'h4', 'At noon', 'x', 1714730400, 0);"
    "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES"
    "  (21, 'en', 'h', 'alpha beta gamma delta epsilon', 0.8),"
    "  (22, 'en', 'h', 'zeta eta theta iota kappa', 0.8),"
    "  (23, 'en', 'h', 'alpha beta gamma delta epsilon', 0.8),"
    "  (31, 'en', 'h', 'lorem ipsum dolor sit amet', 0.8),"
    "  (41, 'en', 'h', 'sed do eiusmod tempor incididunt', 0.8),"
    "  (51, 'en', 'h', 'first hour text', 0.8),"
    "  (52, 'en', 'h', 'second hour words', 0.8),"
    "  (53, 'en', 'h', 'third hour things', 0.8),"
    "  (54, 'en', 'h', 'fourth hour matters', 0.8);";

// Noon in Berlin on that day.
inline const SummaryService::Date kDigestDay =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 3) + std::chrono::hours(10);

inline std::size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

class DigestWorld : public AggregateSummaryWorld {
 protected:
  // A scripted reply that fails the request, or ends it as a cancelled task would.
  static constexpr std::string_view kFail = "!fail";
  static constexpr std::string_view kCancelled = "!cancelled";

  DigestWorld() {
    exec(std::string(kDigestLibrary));
    recordingRouter = makeRouter(recording);
    SummaryService::Options options = summaryServiceOptions();
    options.llm = recordingRouter.get();
    options.publicDemo = demo.get();
    options.localeId = "de_DE";
    options.timeZoneId = "Europe/Berlin";
    online = std::make_unique<SummaryService>(std::move(options));
    recording.chatAnswer = [this] {
      std::string reply = "- answer [#1]";
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
      if (reply == kFail) throw std::runtime_error("provider down");
      if (reply == kCancelled) throw std::system_error(asio::error::operation_aborted);
      return OpenRouterClient::ChatResult{reply};
    };
  }
  ~DigestWorld() override {
    online.reset();
    recordingRouter.reset();
  }

  void storeKey() {
    keychainStore.storePassword(openrouter_test::kKey, OpenRouterAPIKeyStore::kKeychainAccount);
  }
  void dropKey() { keychainStore.deletePassword(OpenRouterAPIKeyStore::kKeychainAccount); }

  // The operation started and run until it waits on something the test holds.
  template <class T>
  std::shared_ptr<openrouter_test::Running<T>> begin(asio::awaitable<T> operation) {
    return start(std::move(operation));
  }
  // The operation run to its end, with the lines it printed.
  template <class T>
  T result(asio::awaitable<T> operation, std::vector<std::string>* lines = nullptr) {
    T value{};
    const std::vector<std::string> printed = printedLines([&] { value = this->value(std::move(operation)); });
    if (lines != nullptr) *lines = printed;
    return value;
  }

  std::string user(std::size_t request) const { return recording.chatRequests.at(request).user; }
  std::size_t requests() const { return recording.chatRequests.size(); }

  RecordingOnlineModelServices recording;
  std::unique_ptr<LLMRouter> recordingRouter;
  std::unique_ptr<SummaryService> online;
  std::deque<std::string> replies;
  std::vector<std::string> notices;
  platform::NotificationCenter::Observation beganObservation =
      center.addObserver(std::string(quorvelSummaryWorkBegan),
                         [this](const platform::Notification&) { notices.push_back("began"); });
  platform::NotificationCenter::Observation endedObservation =
      center.addObserver(std::string(quorvelSummaryWorkEnded),
                         [this](const platform::Notification&) { notices.push_back("ended"); });
};

}  // namespace quorvel::testing_support
