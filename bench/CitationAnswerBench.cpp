// A finished chat answer shown under the offscreen platform: render, citation link pass and height
// of a 2,000-character answer with ten citations and of a 50 KB answer with 200 markers, as the
// message row does on the main thread for every final answer; and the link pass alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "database/ItemNotifications.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "ui/ItemOpening.h"
#include "ui/chat/CitationLinks.h"
#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/qt/chat/CitationMarkdownTextView.h"

namespace quorvel {
namespace {

QCoreApplication& citationBenchApplication() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "citation_answer_bench";
  static char* argv[] = {name, nullptr};
  return *new QApplication(argc, argv);
}

class CitationBenchOpening final : public ItemOpening {
 public:
  void openItem(std::int64_t) override {}
  void openAddress(const Url&, std::string_view) override {}
  bool isOpenableWebAddress(const Url&) const override { return false; }
};

class CitationBenchLookup final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

// About `size` characters of Markdown paragraphs, a list and a table, with `markers` citation
// markers spread through them over `citationCount` citations.
std::string citationBenchAnswer(std::size_t size, int markers, int citationCount, int variant) {
  const std::string sentence =
      "The **source** says that the plan holds, with `code` and a [link](https://a.example). ";
  std::string text = "# Answer " + std::to_string(variant) + "\n\n";
  int written = 0;
  while (text.size() < size) {
    for (int i = 0; i < 4 && text.size() < size; ++i) text += sentence;
    if (written < markers) {
      text += "[#" + std::to_string(written % citationCount + 1) + "]";
      ++written;
    }
    text += (written % 5 == 0) ? "\n\n- item one\n- item two [#1]\n\n| a | b |\n|---|---|\n| x | y |\n\n"
                               : "\n\n";
  }
  while (written < markers) {
    text += " [#" + std::to_string(written % citationCount + 1) + "]";
    ++written;
  }
  return text;
}

std::vector<ChatCitation> citationBenchCitations(int count) {
  std::vector<ChatCitation> citations;
  for (int index = 1; index <= count; ++index)
    citations.push_back(ChatCitation{index, 1000 + index, "Item", std::nullopt});
  return citations;
}

void renderAnswer(benchmark::State& state, std::size_t size, int markers, int citationCount) {
  citationBenchApplication();
  platform::ManualExecutor manual;
  platform::NotificationCenter center;
  CitationBenchOpening opening;
  CitationBenchLookup lookup;
  CitationMarkdownTextView::Services services{center, opening, lookup, manual.executor()};
  const std::vector<ChatCitation> citations = citationBenchCitations(citationCount);
  const std::string answers[2] = {citationBenchAnswer(size, markers, citationCount, 0),
                                  citationBenchAnswer(size, markers, citationCount, 1)};
  CitationMarkdownTextView view("", {}, std::string(quorvelChatSelectItemInTimeline), services);
  view.setMaximumTextWidth(600);
  int which = 0;
  for (auto _ : state) {
    // A different answer every time: each iteration renders, links and measures.
    view.setMarkdown(answers[which], citations);
    which = 1 - which;
    benchmark::DoNotOptimize(view.height());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CitationAnswerRender2000Characters(benchmark::State& state) { renderAnswer(state, 2000, 10, 10); }
BENCHMARK(BM_CitationAnswerRender2000Characters)->Unit(benchmark::kMillisecond);

void BM_CitationAnswerRender50KB(benchmark::State& state) { renderAnswer(state, 50 * 1024, 200, 20); }
BENCHMARK(BM_CitationAnswerRender50KB)->Unit(benchmark::kMillisecond);

void BM_CitationLinkPass50KB(benchmark::State& state) {
  const std::vector<ChatCitation> citations = citationBenchCitations(20);
  const std::string text = citationBenchAnswer(50 * 1024, 200, 20, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CitationLinkPass::spans(text, citations, {}));
  }
}
BENCHMARK(BM_CitationLinkPass50KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
