#include "sources/extraction/HtmlParserProcess.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "platform/HelperProcess.h"
#include "platform/Resources.h"

namespace quorvel {

namespace {

// A frame longer than this is no tree of ours. A tree can be far larger than its page: the parser
// copies a formatting element's attributes at every place it opens it again.
constexpr std::uint64_t kLargestTree = std::uint64_t{8} << 30;

}  // namespace

// A waiting process and the process that started it: one forked from the program holds copies of
// its starter's sockets, which it must leave alone.
struct HtmlParserProcess::Idle {
  std::unique_ptr<platform::HelperProcess> process;
  pid_t starter;
};

HtmlParserProcess& HtmlParserProcess::shared() {
  // Never destroyed: parses on pool threads may still run at exit, and the processes end by
  // themselves when the program's sockets close.
  static HtmlParserProcess* const instance = new HtmlParserProcess(platform::helperProgramPath(kProgramName));
  return *instance;
}

HtmlParserProcess::HtmlParserProcess(std::optional<std::filesystem::path> program)
    : program_(std::move(program)) {}

HtmlParserProcess::~HtmlParserProcess() = default;

std::unique_ptr<platform::HelperProcess> HtmlParserProcess::take(bool& fresh, std::string& failure) {
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (idle.starter == ::getpid()) {
        fresh = false;
        return std::move(idle.process);
      }
      idle.process->abandon();
    }
  }
  fresh = true;
  if (!program_) {
    failure = "the HTML parser " + std::string(kProgramName) + " is missing";
    return nullptr;
  }
  return platform::HelperProcess::start(*program_, failure);
}

void HtmlParserProcess::giveBack(std::unique_ptr<platform::HelperProcess> process) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleProcesses) idle_.push_back({std::move(process), ::getpid()});
}

std::optional<HtmlTree> HtmlParserProcess::fail(Failure::Kind kind, std::string description) {
  LogWarning("HTML parse failed: " + description, LogCategory::indexing);
  std::lock_guard lock(mutex_);
  lastFailure_ = {kind, std::move(description)};
  return std::nullopt;
}

HtmlParserProcess::Failure HtmlParserProcess::lastFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

std::optional<HtmlTree> HtmlParserProcess::parse(std::string_view page) {
  if (page.size() > kMaxHtmlTreeSourceBytes) {
    return fail(Failure::Kind::tooLarge,
                "a page of " + std::to_string(page.size()) + " bytes is larger than the parser takes");
  }
  const std::uint64_t length = page.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  std::unique_ptr<platform::HelperProcess> process;
  // A waiting process that went away meanwhile (killed from outside) is no fault of this page: one
  // new process is tried before the page fails.
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::string failure;
    process = take(fresh, failure);
    if (!process) return fail(Failure::Kind::notStarted, "the HTML parser could not be started: " + failure);
    if (process->send(frameHead) && process->send(page)) break;
    const std::string ended = process->end();
    if (fresh || attempt > 0)
      return fail(Failure::Kind::notStarted, "the HTML parser ended before it took the page (" + ended + ")");
  }
  std::uint64_t treeLength = 0;
  if (!process->receive(reinterpret_cast<char*>(&treeLength), sizeof treeLength)) {
    return fail(Failure::Kind::parserEnded, "the HTML parser ended on a page of " +
                                                std::to_string(page.size()) + " bytes (" + process->end() +
                                                ")");
  }
  if (treeLength > kLargestTree) {
    return fail(Failure::Kind::unreadableAnswer, "the HTML parser answered a frame of " +
                                                     std::to_string(treeLength) + " bytes (" +
                                                     process->end() + ")");
  }
  std::string tree(static_cast<std::size_t>(treeLength), '\0');
  if (!process->receive(tree.data(), tree.size())) {
    return fail(Failure::Kind::unreadableAnswer,
                "the HTML parser ended while it answered (" + process->end() + ")");
  }
  giveBack(std::move(process));
  std::optional<HtmlTree> read = readHtmlTreeWire(std::move(tree));
  if (!read) return fail(Failure::Kind::unreadableAnswer, "the HTML parser's answer is not a tree");
  return read;
}

}  // namespace quorvel
