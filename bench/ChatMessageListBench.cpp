// The chat pane under the offscreen platform: a messages update of a 400-message conversation
// (finished answers of about 2,000 characters with ten citations each) in which only the last
// answer changed, applied through the real view adapter and then drawn. Only the changed row is
// built again; the others are compared and kept.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "core/shell/Pasteboard.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/ChatModel.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "ui/ItemOpening.h"
#include "ui/chat/ChatViewAdapter.h"
#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/qt/chat/ChatMessageRow.h"
#include "ui/qt/chat/ChatViewRoot.h"

namespace quorvel {
namespace {

// Returns the application that already exists, as Qt allows only one in a process. The platform is
// chosen before the construction, which reads it, and a value already set in the environment wins.
QCoreApplication& chatBenchApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // static. The application itself is never deleted and outlives every benchmark.
  static int argc = 1;
  static char name[] = "chat_message_list_bench";
  static char* argv[] = {name, nullptr};
  return *new QApplication(argc, argv);
}

// Makes the base class's setMessages public, so the benchmark can replace the conversation
// directly without asking the engine for an answer.
class BenchChatModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setMessages;
};

class BenchReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// Opens nothing and reports every web address as not openable, so the pane has its required
// service but no way out of the process.
class BenchOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

class BenchLookup final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

// Makes 200 turns of a question and an answer, so the list ends with an answer, the one the
// benchmark edits.
std::vector<ChatMessage> benchConversation() {
  std::vector<ChatMessage> messages;
  for (int turn = 0; turn < 200; ++turn) {
    ChatMessage prompt;
    prompt.id = "u" + std::to_string(turn);
    prompt.role = ChatRole::user;
    prompt.content = "What did I read about topic " + std::to_string(turn) + " last week?";
    messages.push_back(prompt);
    ChatMessage answer;
    answer.id = "a" + std::to_string(turn);
    answer.role = ChatRole::assistant;
    for (int citation = 1; citation <= 10; ++citation) {
      answer.content +=
          "A **paragraph** of the answer that summarises what the notes say about the topic, "
          "with a list of points and a citation of its source [#" +
          std::to_string(citation) + "]. ";
      // The number matches the [#n] marker in the text above. Item ids do not repeat across turns:
      // turn 0 uses 1 to 10, turn 1 uses 11 to 20.
      answer.citations.push_back(
          ChatCitation{citation, turn * 10 + citation, "Note " + std::to_string(citation), std::nullopt});
    }
    while (answer.content.size() < 2000) answer.content += "More words of the answer. ";
    // The padding comes in pieces of 26 characters, so each answer ends between 2,000 and 2,025.
    messages.push_back(answer);
  }
  return messages;
}

// The services are declared before the model, adapter and pane that point to them. Work on the
// main queue moves only when the manual executor is driven, so each update runs to a known point
// within the timed loop.
void BM_ChatPaneUpdateOfTheLastAnswer(benchmark::State& state) {
  chatBenchApplication();
  bench::BenchDatabase database("folder", "notes", "Notes");
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  InMemoryPasteboard pasteboard;
  platform::UserDefaults defaults(database.root() / "chat-settings.json");
  BenchReadiness readiness;
  BenchOpening opening;
  BenchLookup lookup;
  std::shared_ptr<BenchChatModel> model;
  std::unique_ptr<ChatViewAdapter> adapter;
  std::unique_ptr<ChatViewRoot> pane;
  std::vector<ChatMessage> messages = benchConversation();
  testing_support::runJobOnMainQueue(manual, main, [&] {
    ChatModel::Collaborators collaborators;
    collaborators.engine = std::make_shared<testing_support::FakeChatEngine>();
    collaborators.database = &database.database();
    collaborators.helpDocsReadiness = &readiness;
    collaborators.notifications = &center;
    collaborators.clock = &clock;
    collaborators.mainQueue = &main;
    collaborators.backgroundExecutor = manual.executor();
    model = std::make_shared<BenchChatModel>(std::move(collaborators));
    ChatViewAdapter::Services services;
    services.database = &database.database();
    services.notifications = &center;
    services.pasteboard = &pasteboard;
    services.defaults = &defaults;
    services.clock = &clock;
    services.mainQueue = &main;
    adapter = std::make_unique<ChatViewAdapter>(model, services);
    pane = std::make_unique<ChatViewRoot>(
        *adapter,
        ChatViewRoot::Services{CitationMarkdownTextView::Services{center, opening, lookup, main.executor()},
                               clock,
                               main,
                               {},
                               nullptr});
    pane->resize(520, 800);
    pane->show();
    // The first full build of all 400 rows happens here, outside the timing.
    model->setMessages(messages);
  });
  // Lets the events left by showing the pane and filling it run now, so they do not fall into the
  // first timed round.
  QCoreApplication::processEvents();
  ChatMessage& last = messages.back();
  const std::string base = last.content;
  int round = 0;
  for (auto _ : state) {
    // Starts from the saved text each time, so the answer does not grow from round to round, while
    // the counter makes each version differ from the one before. The reference into the vector
    // stays valid because no message is added or removed.
    last.content = base + " Revised " + std::to_string(++round) + ".";
    testing_support::runJobOnMainQueue(manual, main, [&] {
      model->setMessages(messages);
      // Delivers events that Qt has put off, such as layout requests, so that the picture taken
      // next shows the updated row.
      QCoreApplication::sendPostedEvents();
      // Renders the pane into an image, which brings the drawing into the measured time although
      // no screen is attached.
      benchmark::DoNotOptimize(pane->grab());
    });
  }
  // Content builds beyond each row's first: 0 when every update edited the one row in place.
  int rebuilds = 0;
  // Every row has one build from its creation, so a row built three times adds 2.
  for (const ChatMessageRow* row : pane->rows()) rebuilds += row->contentBuilds() - 1;
  state.counters["rowRebuilds"] = rebuilds;
  // Taken down on the main queue, where they were made, from the outside in: the pane refers to
  // the adapter, and the adapter was given the model.
  testing_support::runJobOnMainQueue(manual, main, [&] {
    pane.reset();
    adapter.reset();
    model.reset();
  });
  // Runs what the teardown may have left in the queue while the database, clock and other services
  // still exist.
  manual.runUntilIdle();
}
BENCHMARK(BM_ChatPaneUpdateOfTheLastAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
