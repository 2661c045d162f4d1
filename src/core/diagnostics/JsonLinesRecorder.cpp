/*
 * Queues line encoders and runs them one at a time on a serial queue, which opens the file when
 * the first line needs it. The queued tasks and the recorder share a State that needs no lock,
 * because only the queue touches it.
 */
#include "core/diagnostics/JsonLinesRecorder.h"

#include <exception>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/json/JsonLinesFile.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

// Touched only on the recorder's queue.
struct JsonLinesRecorder::State {
  std::string componentName;
  std::string lastPathKey;
  platform::UserDefaults& defaults;
  FileOpener opener;
  std::unique_ptr<JsonLinesFile> file;
  // A full disk would otherwise log once per line.
  bool writeFailureReported = false;

  void warn(const std::exception& error) const {
    // The performance category is not a focused one, so these warnings show only at the full log
    // level.
    LogWarning(componentName + " failed: " + error.what(), LogCategory::performance);
  }

  void ensureOpen() {
    if (file) return;
    // If the opener throws, file stays null and the next line tries again.
    file = opener();
    defaults.setString(lastPathKey, file->path().string());
  }

  void write(const Encoder& encode) {
    std::string line;
    // Opening and encoding failures are reported each time. Write failures, handled separately
    // below, are reported once until a write succeeds again.
    try {
      ensureOpen();
      if (!file) return;
      line = encode();
    } catch (const std::exception& error) {
      warn(error);
      return;
    }
    try {
      file->appendLine(line);
      writeFailureReported = false;
    } catch (const std::exception& error) {
      if (!writeFailureReported) warn(error);
      writeFailureReported = true;
    }
  }
};

JsonLinesRecorder::JsonLinesRecorder(std::string componentName, std::string lastPathKey,
                                     platform::UserDefaults& defaults,
                                     std::unique_ptr<platform::SerialQueue> queue, FileOpener opener)
    : state_(std::make_shared<State>(State{std::move(componentName), std::move(lastPathKey), defaults,
                                           std::move(opener), nullptr, false})),
      queue_(std::move(queue)) {}

JsonLinesRecorder::~JsonLinesRecorder() = default;

void JsonLinesRecorder::append(Encoder encode) {
  // The weak pointer lets tasks that outlive the recorder do nothing, while a lock already taken
  // keeps State alive until its write ends.
  queue_->post([weak = std::weak_ptr<State>(state_), encode = std::move(encode)] {
    if (auto state = weak.lock()) state->write(encode);
  });
}

std::optional<std::filesystem::path> JsonLinesRecorder::filePath() {
  return queue_->sync([this]() -> std::optional<std::filesystem::path> {
    if (!state_->file) return std::nullopt;
    return state_->file->path();
  });
}

}  // namespace quorvel
