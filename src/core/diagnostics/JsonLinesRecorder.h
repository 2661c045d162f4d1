// The machinery both diagnostic recorders share: lines encoded and written in call order on the
// recorder's own serial queue, into a file opened by the first line of a run and kept open until
// the process ends. Failures never reach the producers; they become warnings in the log category
// performance.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {
namespace platform {
class SerialQueue;
class UserDefaults;
}  // namespace platform

class JsonLinesFile;

class JsonLinesRecorder {
 public:
  // Opens the run's file; throws on failure, and is asked again at the next line.
  using FileOpener = std::function<std::unique_ptr<JsonLinesFile>()>;
  // Encodes one line on the queue; may throw, which drops the line.
  using Encoder = std::function<std::string()>;

  // The opened file's path is stored under lastPathKey in defaults, which must outlive the
  // recorder. Warnings read "<componentName> failed: <description>".
  JsonLinesRecorder(std::string componentName, std::string lastPathKey, platform::UserDefaults& defaults,
                    std::unique_ptr<platform::SerialQueue> queue, FileOpener opener);
  // Lines still queued are dropped.
  ~JsonLinesRecorder();
  JsonLinesRecorder(const JsonLinesRecorder&) = delete;
  JsonLinesRecorder& operator=(const JsonLinesRecorder&) = delete;

  // Returns at once.
  void append(Encoder encode);

  platform::SerialQueue& queue() { return *queue_; }
  // The open file, read on the queue (sync from elsewhere); nothing before the first line.
  std::optional<std::filesystem::path> filePath();

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorvel
