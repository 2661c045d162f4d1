// Small helpers of the extension stager and host installer tests: files written in one call, an
// environment variable set for one test, and the log lines of one stretch of work.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/LogManager.h"
#include "platform/MainQueue.h"
#include "sources/clips/FolderPrompt.h"
#include "support/ScopedLogLevel.h"

namespace quorvel::testing_support {

inline void writeTextFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readTextFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets (or, with nothing, unsets) one variable and puts the process's value back afterwards.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* saved = std::getenv(name)) saved_ = saved;
    set(value);
  }
  ~ScopedEnvironmentVariable() { set(saved_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// The standard output of fn, split into lines; every level is printed meanwhile.
template <class F>
std::vector<std::string> logLinesOf(F&& fn) {
  ScopedLogLevel full(LogLevel::full);
  testing::internal::CaptureStdout();
  fn();
  std::istringstream text(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The lines that contain needle.
inline std::vector<std::string> linesContaining(const std::vector<std::string>& lines,
                                                const std::string& needle) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Answers each folder dialog with the next scripted step (cancelled when none is left), recording
// what was asked and whether it was asked on the main queue.
struct ScriptedFolderPrompt : FolderPrompt {
  using Step = std::function<std::optional<std::filesystem::path>(const FolderPromptRequest&)>;

  explicit ScriptedFolderPrompt(platform::MainQueue* mainQueue = nullptr) : main(mainQueue) {}

  std::optional<std::filesystem::path> runModal(const FolderPromptRequest& request) override {
    requests.push_back(request);
    askedOnMainQueue.push_back(main != nullptr && main->isCurrent());
    if (steps.empty()) return std::nullopt;
    Step step = std::move(steps.front());
    steps.pop_front();
    return step(request);
  }

  // A step that chooses the folder.
  static Step choose(std::filesystem::path folder) {
    return [folder = std::move(folder)](const FolderPromptRequest&) { return std::optional(folder); };
  }

  platform::MainQueue* main;
  std::deque<Step> steps;
  std::vector<FolderPromptRequest> requests;
  std::vector<bool> askedOnMainQueue;
};

}  // namespace quorvel::testing_support
