// Pages parsed in the HTML parser's own process (QuorvelHtmlParser, HtmlParser/HtmlParseServer.h),
// as browsers parse: gumbo ends the process it runs in on some pages (its assertions are built in),
// and a page that does so fails only its own parse, never the program. Processes are started as
// parses need them, one for each parse running at a time, kept for the pages that follow (up to
// kMaxIdleProcesses), and started anew after one ended. HtmlDocument::parse, the one way pages
// reach the parser, goes through shared(). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"

namespace quorvel {

namespace platform {
class HelperProcess;
}

class HtmlParserProcess {
 public:
  static constexpr std::string_view kProgramName = "QuorvelHtmlParser";
  // Processes kept waiting for pages; parses running at once beyond them start their own.
  static constexpr std::size_t kMaxIdleProcesses = 4;

  // The program the build or the installation ships beside the clip receiver.
  static HtmlParserProcess& shared();
  // Runs that program; a test names one of its own.
  explicit HtmlParserProcess(std::optional<std::filesystem::path> program);
  ~HtmlParserProcess();
  HtmlParserProcess(const HtmlParserProcess&) = delete;
  HtmlParserProcess& operator=(const HtmlParserProcess&) = delete;

  // The page's tree. Nothing, with a warning saying why, when the parser's process ended on the
  // page, the program is missing or cannot be started, or the page is larger than
  // kMaxHtmlTreeSourceBytes.
  std::optional<HtmlTree> parse(std::string_view page);

  // How the last parse that gave nothing failed.
  struct Failure {
    enum class Kind {
      none,
      // gumbo ended its process on the page: that page's fault, read as an unreadable page.
      parserEnded,
      // No process could be started, or it went before it took the page.
      notStarted,
      tooLarge,
      // An answer that is no tree in the compact form: a fault of the two ends.
      unreadableAnswer,
    };
    Kind kind = Kind::none;
    std::string description;
  };
  Failure lastFailure() const;

 private:
  struct Idle;

  // A waiting process, or a new one; nothing when none can be started.
  std::unique_ptr<platform::HelperProcess> take(bool& fresh, std::string& failure);
  void giveBack(std::unique_ptr<platform::HelperProcess> process);
  std::optional<HtmlTree> fail(Failure::Kind kind, std::string description);

  std::optional<std::filesystem::path> program_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  Failure lastFailure_;
};

}  // namespace quorvel
